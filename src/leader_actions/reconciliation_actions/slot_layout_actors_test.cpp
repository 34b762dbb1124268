// The slot layout actors: their decisions on plans made from fixed states,
// and walks of the seven against fake followers on loopback addresses whose
// management servers answer from the node model following the stored
// configuration. Waits run in virtual time.
#include <gtest/gtest.h>

#include <map>
#include <memory>

#include "agent_state/testing/cluster_fixture.h"
#include "leader_actions/base_actor/testing/node_model.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/reconciliation_actions/slot_layout_actors.h"

namespace merrow::reconciliation_actions::slot_layout_actors_test {
namespace {

using agent_state::VireloNode;
using agent_state::VireloNodeType;
using agent_state::VireloSlotStatus;
using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::SlotSpec;
using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using K = SlotLayoutKind;

constexpr K kWalkOrder[] = {K::ChangeIdleSlotsMgmds, K::ChangeActiveSlotsMgmds, K::DeactivateSlotsMgmds,
                            K::DeactivateDisconnectedSlots, K::ChangeIdleSlots, K::ChangeActiveSlots,
                            K::DeactivateSlots};

std::string LayoutHost(int n) { return base_actor::testing::ToolkitTest::Host(n); }

// The data node `nodeId` runs with the configuration of the stored config.ini.
void RecordNdbdState(ClusterFixture& f, int64_t nodeId) {
  agent_state::NdbdState state;
  state.VireloState.MgmConnectionString = f.ini().GetMgmConnectionString();
  state.NdbdDefault = f.ini().NdbdSlotsDefault;
  if (!f.internal().NdbdStatePerNodeId) f.internal().NdbdStatePerNodeId.emplace();
  (*f.internal().NdbdStatePerNodeId)[nodeId] = state;
}

// Every node externally managed on loopback hosts: management server 65 on
// .2 (66 spare), data nodes 1 on .4 and 2 on .5 (3 spare; one node group),
// MySQL servers 67 and 68 on .6, 69 and 70 on .8, API 195 spare; all
// started, agents on .2 to .9. The desired state asks for exactly this.
ClusterFixture LoopbackCluster() {
  ClusterFixture f;
  auto& d = f.desired();
  d.NumManagedMgmdVms = 0;
  d.NumManagedMysqldVms = 0;
  d.NumManagedApiVms = 0;
  d.ExternallyManagedNodes = agent_state::VireloNodes{
      VireloNode{0, LayoutHost(2), 1186, VireloNodeType::NDB_MGM, 0},
      VireloNode{0, LayoutHost(4), 11860, VireloNodeType::NDB_NDBD, 0},
      VireloNode{0, LayoutHost(5), 11860, VireloNodeType::NDB_NDBD, 0},
      VireloNode{0, LayoutHost(6), 3306, VireloNodeType::MYSQLD, 0},
      VireloNode{0, LayoutHost(8), 3306, VireloNodeType::MYSQLD, 0}};
  f.Mgmd(65, At(LayoutHost(2)).Port(1186).Started()).Mgmd(66, SlotSpec().Port(1186).Inactive());
  f.Ndbd(1, At(LayoutHost(4)).Group(0).Port(11860).Started());
  f.Ndbd(2, At(LayoutHost(5)).Group(0).Port(11860).Started());
  f.Ndbd(3, SlotSpec().Group(0).Port(11860).Inactive());
  f.Mysqld(67, At(LayoutHost(6)).Port(3306).Started()).Mysqld(68, At(LayoutHost(6)).Port(3306).Started());
  f.Mysqld(69, At(LayoutHost(8)).Port(3306).Started()).Mysqld(70, At(LayoutHost(8)).Port(3306).Started());
  f.Api(195, SlotSpec().Inactive());
  for (int n = 2; n <= 9; ++n) f.Agent(LayoutHost(n));
  RecordNdbdState(f, 1);
  RecordNdbdState(f, 2);
  return f;
}

// The desired external node `i` of the loopback cluster moves to host .n.
void MoveNode(ClusterFixture& f, size_t i, int n) { (*f.desired().ExternallyManagedNodes)[i].Ip = LayoutHost(n); }

SlotChange Change(int64_t id, std::optional<int> host, std::optional<int64_t> active) {
  return SlotChange{id, host ? std::optional<std::string>(LayoutHost(*host)) : std::nullopt, active};
}

class SlotLayoutActorTest : public base_actor::testing::ToolkitTest {
 public:
  std::vector<std::shared_ptr<SlotLayoutActor>> Seven() {
    std::vector<std::shared_ptr<SlotLayoutActor>> out;
    for (K kind : kWalkOrder) out.push_back(std::make_shared<SlotLayoutActor>(kind, 1, actor_));
    return out;
  }
  // The changes of each actor whose check answers yes on `state`.
  std::map<std::string, SlotChanges> Decisions(const agent_state::PublicState& state) {
    std::map<std::string, SlotChanges> out;
    for (const auto& a : Seven()) {
      if (a->IsActionRequired(state)) out[a->GetActorName()] = a->Changes();
    }
    return out;
  }

  // Starts the followers on .2 to .8, lets the management servers answer
  // from the model following the stored configuration, and stores `f`.
  void Run(ClusterFixture& f) {
    for (int n = 2; n <= 8; ++n) Follower(n);
    model_.AddSlots(f.internal());
    model_.Follow([this] { return Internal().ConfigIni; });
    for (int n = 2; n <= 8; ++n) model_.Serve(n);
    Store(f);
  }
  WalkResult Walk() {
    ActorList list;
    for (const auto& a : Seven()) list.push_back(a);
    InterruptQueue interrupt(1);
    return RunAllActions(capture_.logger(), list, interrupt);
  }
  std::pair<std::string, int64_t> Stored(int64_t nodeId) {
    config_virelo::SlotPtr slot = Slot(nodeId);
    return slot ? std::pair{slot->GetHostname(), slot->GetNodeActive()} : std::pair{std::string("?"), int64_t{-1}};
  }
  int LogCount(const std::string& line) {
    int n = 0;
    for (const std::string& l : capture_.Lines()) n += l.ends_with(line) ? 1 : 0;
    return n;
  }

  base_actor::testing::NodeModel model_{followers_};
};

// Each actor keeps its kind of change and its group of node types from a
// fresh plan; only ChangeIdleSlotsActor plans with the temporary nodes.
TEST_F(SlotLayoutActorTest, ChecksKeepTheirKindOfChanges) {
  struct Case {
    const char* name;
    std::function<ClusterFixture()> state;
    std::map<std::string, SlotChanges> want;
  };
  const Case cases[] = {
      {"at the desired layout", [] { return LoopbackCluster(); }, {}},
      {"a MySQL-server host moves",
       [] {
         ClusterFixture f = LoopbackCluster();
         MoveNode(f, 3, 7);
         return f;
       },
       {{"ChangeActiveSlotsActor", {Change(67, 7, {}), Change(68, 7, {})}}}},
      {"a data node moves",
       [] {
         ClusterFixture f = LoopbackCluster();
         MoveNode(f, 2, 7);
         return f;
       },
       {{"ChangeIdleSlotsActor", {Change(3, 7, 1)}}, {"DeactivateSlotsActor", {Change(2, {}, 0)}}}},
      {"the management server moves to a spare slot",
       [] {
         ClusterFixture f = LoopbackCluster();
         MoveNode(f, 0, 3);
         return f;
       },
       {{"ChangeIdleSlotsMgmdsActor", {Change(66, 3, 1)}}, {"DeactivateSlotsMgmdsActor", {Change(65, {}, 0)}}}},
      {"the management server moves without a spare slot",
       [] {
         ClusterFixture f = LoopbackCluster();
         MoveNode(f, 0, 3);
         f.ini().MgmdSlots.resize(1);
         return f;
       },
       {{"ChangeActiveSlotsMgmdsActor", {Change(65, 3, {})}}}},
      // A restart that would take the only started replica down: a
      // temporary data node activates the idle slot on its host.
      {"temporary data node",
       [] {
         ClusterFixture f = ClusterFixture::Running();
         f.desired().ActiveReplicationFactor = 1;
         f.desired().VireloRunningSince = 2;
         f.Live(2, VireloSlotStatus::NOT_CONNECTED);
         f.ini().NdbdSlots[1].NodeActive = 0;
         f.Host("ndbd-2", "10.0.0.13", agent_state::testing::VireloInstallation::NDB_NDBD,
                agent_state::testing::kZoneB);
         return f;
       },
       {{"ChangeIdleSlotsActor", {SlotChange{2, std::nullopt, 1}}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Decisions(c.state().state()), c.want);
  }
}

// None of the seven acts on a stopped cluster or without a started
// management server on an available host, whatever the plan or the
// disconnected slots say.
TEST_F(SlotLayoutActorTest, NoneActsWhenStoppedOrWithoutAUsableManagementServer) {
  struct Case {
    const char* name;
    std::function<void(ClusterFixture&)> change;
    int noMgmdLogs;  // each of the seven logs why, in one of two wordings
  };
  const Case cases[] = {
      {"no data node started",
       [](ClusterFixture& f) {
         f.Live(1, VireloSlotStatus::NOT_CONNECTED).Live(2, VireloSlotStatus::NOT_CONNECTED);
       },
       0},
      {"the management server not started", [](ClusterFixture& f) { f.Live(65, VireloSlotStatus::NOT_CONNECTED); },
       1},
      {"the management server's agent unavailable",
       [](ClusterFixture& f) { f.Agent(LayoutHost(2), AgentSpec().Unavailable()); }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture f = LoopbackCluster();
    MoveNode(f, 2, 7);
    f.Live(69, VireloSlotStatus::NOT_CONNECTED);
    c.change(f);
    const int before = LogCount("no useable mgmds available, so we cannot use the mgm client");
    const int beforeDisconnected = LogCount("No useable MGMds available, so we cannot use the MGM client");
    EXPECT_EQ(Decisions(f.state()), (std::map<std::string, SlotChanges>{}));
    EXPECT_EQ(LogCount("no useable mgmds available, so we cannot use the mgm client") - before, 6 * c.noMgmdLogs);
    EXPECT_EQ(LogCount("No useable MGMds available, so we cannot use the MGM client") - beforeDisconnected,
              c.noMgmdLogs);
  }
}

// The active slots reported gone are deactivated, API slots, slots without
// host and inactive slots aside, a management server among them; the
// deactivated data node's recorded state goes.
TEST_F(SlotLayoutActorTest, DisconnectedActiveSlotsAreDeactivated) {
  ClusterFixture f = LoopbackCluster();
  f.ini().MgmdSlots[1].SetHostname(LayoutHost(3));
  f.ini().MgmdSlots[1].SetNodeActive(1);
  f.Live(66, VireloSlotStatus::STARTED).Live(65, VireloSlotStatus::NOT_CONNECTED);
  f.Live(2, VireloSlotStatus::NOT_CONNECTED);
  f.Api(196, At(LayoutHost(9))).Live(196, VireloSlotStatus::NOT_CONNECTED);  // an API slot
  f.Mysqld(71, SlotSpec()).Live(71, VireloSlotStatus::NOT_FOUND);            // active, without host
  f.Live(3, VireloSlotStatus::NOT_CONNECTED);                                 // inactive
  Run(f);

  SlotLayoutActor actor(K::DeactivateDisconnectedSlots, 1, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  EXPECT_EQ(actor.Changes(), (SlotChanges{Change(65, {}, 0), Change(2, {}, 0)}));
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully deactivated all active disconnected slots");
  EXPECT_EQ(Stored(65), (std::pair<std::string, int64_t>{LayoutHost(2), 0}));
  EXPECT_EQ(Stored(2), (std::pair<std::string, int64_t>{LayoutHost(5), 0}));
  EXPECT_EQ(Stored(196), (std::pair<std::string, int64_t>{LayoutHost(9), 1}));
  EXPECT_EQ(Mgmd(2).stops, 0) << "a management server ends with its deactivation";
  EXPECT_TRUE(Mgmd(2).nodeChanges.empty()) << "65 is not its own management client";
  EXPECT_EQ(Mgmd(3).nodeChanges.size(), 2u);
  EXPECT_EQ(Internal().NdbdStatePerNodeId->count(2), 0u);
  EXPECT_EQ(Internal().NdbdStatePerNodeId->count(1), 1u);
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

// Walks of the seven: each actor decides on a fresh plan, so one walk
// carries a layout change through to the end; a second walk finds nothing
// to do.
class SlotLayoutWalkTest : public SlotLayoutActorTest {
 public:
  void WalkThrough(const std::function<void(ClusterFixture&)>& change, const std::vector<std::string>& acted) {
    ClusterFixture f = LoopbackCluster();
    change(f);
    Run(f);
    WalkResult walk = Walk();
    ASSERT_TRUE(walk.status.ok()) << walk.status.error().Text();
    EXPECT_EQ(walk.acted, acted);
    WalkResult again = Walk();
    EXPECT_TRUE(again.status.ok()) << again.status.error().Text();
    EXPECT_TRUE(again.acted.empty()) << again.acted.size();
  }
};

TEST_F(SlotLayoutWalkTest, DataNodeMovesToANewHost) {
  WalkThrough([](ClusterFixture& f) { MoveNode(f, 2, 7); }, {"ChangeIdleSlotsActor", "DeactivateSlotsActor"});
  EXPECT_EQ(Stored(3), (std::pair<std::string, int64_t>{LayoutHost(7), 1}));
  EXPECT_EQ(Stored(2), (std::pair<std::string, int64_t>{LayoutHost(5), 0}));
  ASSERT_EQ(Ndbd(7).starts.size(), 1u);
  EXPECT_TRUE(Ndbd(7).starts[0].initial());
  EXPECT_EQ(Ndbd(5).stops, 1);
  EXPECT_EQ(Live(3)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(Live(2)->Status, VireloSlotStatus::NOT_CONNECTED);
  EXPECT_EQ(Internal().NdbdStatePerNodeId->count(2), 0u) << "the deactivated data node's state";
  EXPECT_EQ(Internal().NdbdStatePerNodeId->count(3), 1u) << "the started data node's state";
}

// The management-server activation at its walk position and the data-node
// deactivation at its own, each on its own plan: data node 3 runs on .7 as
// a third replica, the desired state has a second management server on .3
// and two replicas.
TEST_F(SlotLayoutWalkTest, ManagementServerActivatedAndDataNodeDeactivatedInOneWalk) {
  WalkThrough(
      [](ClusterFixture& f) {
        f.ini().NdbdSlots[2].SetHostname(LayoutHost(7));
        f.ini().NdbdSlots[2].SetNodeActive(1);
        f.Live(3, VireloSlotStatus::STARTED);
        RecordNdbdState(f, 3);
        f.desired().ExternallyManagedNodes->push_back(VireloNode{0, LayoutHost(3), 1186, VireloNodeType::NDB_MGM, 0});
      },
      {"ChangeIdleSlotsMgmdsActor", "DeactivateSlotsActor"});
  EXPECT_EQ(Stored(66), (std::pair<std::string, int64_t>{LayoutHost(3), 1}));
  ASSERT_EQ(Mgmd(3).starts.size(), 1u);
  EXPECT_TRUE(Mgmd(3).starts[0].initial());
  EXPECT_EQ(Stored(3), (std::pair<std::string, int64_t>{LayoutHost(7), 0}));
  EXPECT_EQ(Ndbd(7).stops, 1);
  EXPECT_EQ(Internal().NdbdStatePerNodeId->count(3), 0u);
}

// MySQL servers only: the data-node state entry is written with no node
// id, and nothing is removed.
TEST_F(SlotLayoutWalkTest, MysqlServerHostGivenUp) {
  WalkThrough([](ClusterFixture& f) { f.desired().ExternallyManagedNodes->pop_back(); }, {"DeactivateSlotsActor"});
  EXPECT_EQ(Stored(69), (std::pair<std::string, int64_t>{LayoutHost(8), 0}));
  EXPECT_EQ(Stored(70), (std::pair<std::string, int64_t>{LayoutHost(8), 0}));
  EXPECT_EQ(Mysqld(8).stops.size(), 1u);
  EXPECT_EQ(Internal().NdbdStatePerNodeId->size(), 2u);
}

// A move that fails on a follower ends the walk with the failure as the
// developer error; the slot stays where the last completed command left it.
TEST_F(SlotLayoutActorTest, MoveFailingOnAFollowerEndsTheWalk) {
  ClusterFixture f = LoopbackCluster();
  MoveNode(f, 3, 7);
  Run(f);
  Mgmd(2).changeFails = [](const ::fa_v1::ChangeNodeParams& p) { return p.command() == ::fa_v1::ChangeNodeParams::Activate; };
  WalkResult walk = Walk();
  ASSERT_FALSE(walk.status.ok());
  EXPECT_EQ(walk.status.error().Text(),
            "reconciliation actor ChangeActiveSlotsActor failed; reason: rpc error: code = Unknown desc = failed "
            "applying single node change");
  EXPECT_EQ(walk.acted, std::vector<std::string>{"ChangeActiveSlotsActor"});
  EXPECT_EQ(Stored(67), (std::pair<std::string, int64_t>{LayoutHost(7), 0}));
  EXPECT_EQ(State().DeveloperErrorMessage.value_or(""),
            "rpc error: code = Unknown desc = failed applying single node change");
}

// A plan that cannot be made (here: it would take every MySQL server down)
// is kept by the first planning actor's check and returned by its action,
// before any change; the walk ends there.
TEST_F(SlotLayoutActorTest, PlanFailureEndsTheWalkBeforeAnyChange) {
  ClusterFixture f = LoopbackCluster();
  f.desired().ExternallyManagedNodes->pop_back();
  f.ini().MysqldSlots.resize(2);
  MoveNode(f, 3, 7);
  Run(f);
  std::map<std::string, SlotChanges> decided = Decisions(State());
  EXPECT_EQ(decided.size(), 6u);
  EXPECT_EQ(decided.count("DeactivateDisconnectedSlotsActor"), 0u);

  WalkResult walk = Walk();
  ASSERT_FALSE(walk.status.ok());
  EXPECT_TRUE(walk.status.error().Text().starts_with(
      "reconciliation actor ChangeIdleSlotsMgmdsActor failed; reason: the slot changes require mysqlds to go down "
      "intermediately"))
      << walk.status.error().Text();
  EXPECT_EQ(walk.acted, std::vector<std::string>{"ChangeIdleSlotsMgmdsActor"});
  EXPECT_EQ(followers_.Calls(), std::vector<std::string>{});
  EXPECT_FALSE(capture_.Contains("Starting to change and activate idle MGMd slots..."));
}

}  // namespace
}  // namespace merrow::reconciliation_actions::slot_layout_actors_test
