// Slot layout changes against scripted hosts on loopback addresses. The
// management servers answer from the node model following the stored
// configuration, so that the stop and start waits see what the commands
// did.
#include <gtest/gtest.h>

#include <memory>

#include "leader_actions/base_actor/testing/node_model.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "proto/fa_v1.pb.h"

namespace merrow::base_actor {
namespace {

using agent_state::VireloSlotStatus;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using config_virelo::VireloNodeType;
using Command = ::fa_v1::ChangeNodeParams;

constexpr const char* kHeadNode = "10.99.0.1";

SlotChange Move(int64_t id, const std::string& to) { return SlotChange{id, to, std::nullopt}; }
SlotChange Activate(int64_t id, std::optional<std::string> to = std::nullopt) { return SlotChange{id, to, 1}; }
SlotChange Deactivate(int64_t id, std::optional<std::string> to = std::nullopt) { return SlotChange{id, to, 0}; }

class SlotLayoutTest : public testing::ToolkitTest {
 public:
  // Management servers 65 on .2 and 66 on .3; data nodes 1 on .4 and 2 on
  // .5 (node group 0), 3 idle without host; MySQL servers 67 and 68 on .6,
  // 69 and 70 idle without host; API 195 on .8, 196 idle. Every active slot
  // runs (66 only when `mgmd66Started`); agents on .2 to .9 answer.
  void StoreCluster(bool mgmd66Started = true, const std::string& headNode = "") {
    if (!followers_started_) {
      for (int n = 2; n <= 9; ++n) Follower(n);
      followers_started_ = true;
    }
    ClusterFixture f;
    agent_state::testing::SlotSpec m66 = At(Host(3));
    if (mgmd66Started) m66.Started();
    f.Mgmd(65, At(Host(2)).Started()).Mgmd(66, m66);
    f.Ndbd(1, At(Host(4)).Group(0).Started()).Ndbd(2, At(Host(5)).Group(0).Started());
    f.Ndbd(3, agent_state::testing::SlotSpec().Group(0).Inactive());
    f.Mysqld(67, At(Host(6)).Started()).Mysqld(68, At(Host(6)).Started());
    f.Mysqld(69, agent_state::testing::SlotSpec().Inactive()).Mysqld(70, agent_state::testing::SlotSpec().Inactive());
    f.Api(195, At(Host(8))).Api(196, agent_state::testing::SlotSpec().Inactive());
    for (int n = 2; n <= 9; ++n) f.Agent(Host(n));
    f.desired().BrimlakeNodeIp = headNode;
    if (!headNode.empty()) f.desired().SearchDomain = "cluster.example";
    // Every host has joined the platform already, so that only the hosts a
    // test moves slots to are asked.
    f.internal().PostInitPerIp.emplace();
    for (int n = 2; n <= 9; ++n) (*f.internal().PostInitPerIp)[Host(n)] = true;
    Store(f);
    model_ = std::make_unique<testing::NodeModel>(followers_);
    model_->AddSlots(f.internal());
    model_->Follow([this] { return Internal().ConfigIni; });
    for (int n : {2, 3, 7, 9}) model_->Serve(n);
  }

  // The calls served, without the status polls, saves and readiness checks.
  std::vector<std::string> Actions() {
    std::vector<std::string> out;
    for (const std::string& call : followers_.Calls()) {
      if (call.ends_with(".GetNodeStatus") || call.ends_with(".SaveConfigIni") || call.ends_with(".CheckStatus")) {
        continue;
      }
      out.push_back(call);
    }
    return out;
  }
  // The hosts that answered status polls, each once, in order.
  std::vector<std::string> PolledHosts() {
    std::vector<std::string> out;
    for (const std::string& call : followers_.Calls()) {
      if (!call.ends_with(" Mgmd.GetNodeStatus")) continue;
      const std::string host = call.substr(0, call.find(' '));
      if (std::find(out.begin(), out.end(), host) == out.end()) out.push_back(host);
    }
    return out;
  }
  // "<node id> <command>[ <ip>]" of every node command the host received.
  std::vector<std::string> Commands(int n) {
    std::vector<std::string> out;
    for (const ::fa_v1::ChangeNodeParams& p : Mgmd(n).nodeChanges) {
      std::string text = std::to_string(p.nodeid()) + " " + Command::commandKind_Name(p.command());
      if (!p.changeipto().empty()) text += " " + p.changeipto();
      out.push_back(text);
    }
    return out;
  }
  // Host and active flag of a slot in the stored configuration.
  std::pair<std::string, int64_t> Stored(int64_t nodeId) {
    config_virelo::SlotPtr slot = Slot(nodeId);
    return slot ? std::pair{slot->GetHostname(), slot->GetNodeActive()} : std::pair{std::string("?"), int64_t{-1}};
  }
  std::string C(int n, const char* call) { return Host(n) + " " + call; }

  std::unique_ptr<testing::NodeModel> model_;
  bool followers_started_ = false;
};

// Two MySQL-server slots of one host move to one new host: the old host's
// server is stopped once, before the first slot; each slot is deactivated,
// re-addressed and activated with a save after each command; the new host's
// server starts once, after the second slot, and the host then joins the
// platform once.
TEST_F(SlotLayoutTest, TwoMysqlSlotsOfOneHostMoveTogether) {
  StoreCluster(true, kHeadNode);
  base::Status st = actor_->ChangeActiveSlots(SlotChanges{Move(68, Host(7)), Move(67, Host(7))});
  ASSERT_TRUE(st.ok()) << st.error().Text();

  EXPECT_EQ(Actions(),
            (std::vector<std::string>{
                C(6, "Mysqld.DeregisterMySQLdConsul"), C(6, "Mysqld.Stop"), C(2, "Mgmd.ChangeNode"),
                C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"),
                C(2, "Mgmd.ChangeNode"), C(7, "Mysqld.Start"), C(7, "Mysqld.ReregisterMySQLdConsul")}));
  EXPECT_EQ(Commands(2), (std::vector<std::string>{"68 Deactivate", "68 ChangeIp 127.0.0.7", "68 Activate",
                                                   "67 Deactivate", "67 ChangeIp 127.0.0.7", "67 Activate"}));
  EXPECT_EQ(Mgmd(2).savedConfigs.size(), 6u);
  EXPECT_EQ(Mgmd(3).savedConfigs.size(), 6u);
  ASSERT_EQ(Mysqld(7).starts.size(), 1u);
  EXPECT_EQ(std::vector<int32_t>(Mysqld(7).starts[0].nodeids().begin(), Mysqld(7).starts[0].nodeids().end()),
            (std::vector<int32_t>{67, 68}));
  ASSERT_EQ(followers_.Cluster(7).postInits.size(), 1u);
  EXPECT_EQ(followers_.Cluster(7).postInits[0].brimlakenodeip(), kHeadNode);
  EXPECT_EQ(Stored(67), (std::pair<std::string, int64_t>{Host(7), 1}));
  EXPECT_EQ(Stored(68), (std::pair<std::string, int64_t>{Host(7), 1}));
  EXPECT_EQ(Live(67)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(PolledHosts(), std::vector<std::string>{Host(2)});
}

// The management server heading the started list moves: every call for it
// (the three commands, the disconnection wait and the start wait) goes to
// the other started management server; the slot itself is not stopped but
// ends with its deactivation, which takes a moment: it is re-addressed only
// once the other server reports it disconnected. It starts afresh on its new
// host.
TEST_F(SlotLayoutTest, MovingTheHeadOfTheStartedListUsesTheOtherManagementServer) {
  StoreCluster(true, kHeadNode);
  // The first poll about 65 still finds it connected.
  auto model = Mgmd(3).statusOf;
  bool lingered = false;
  Mgmd(3).statusOf = [&lingered, model](int32_t nodeId) -> base::Result<std::optional<fa_v1::SlotStatus>> {
    if (nodeId != 65 || lingered) return model(nodeId);
    lingered = true;
    return std::optional<fa_v1::SlotStatus>(::fa_v1::Started);
  };
  base::Status st = actor_->ChangeActiveSlots(SlotChanges{Move(65, Host(7))});
  ASSERT_TRUE(st.ok()) << st.error().Text();

  EXPECT_TRUE(Mgmd(2).nodeChanges.empty());
  EXPECT_EQ(Commands(3), (std::vector<std::string>{"65 Deactivate", "65 ChangeIp 127.0.0.7", "65 Activate"}));
  EXPECT_EQ(Mgmd(2).stops, 0);
  EXPECT_EQ(PolledHosts(), std::vector<std::string>{Host(3)});
  std::vector<std::string> calls;
  for (const std::string& call : followers_.Calls()) {
    if (!call.ends_with(".SaveConfigIni")) calls.push_back(call);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{C(3, "Mgmd.ChangeNode"), C(3, "Mgmd.GetNodeStatus"),
                                             C(3, "Mgmd.GetNodeStatus"), C(3, "Mgmd.ChangeNode"),
                                             C(3, "Mgmd.ChangeNode"), C(7, "Mgmd.Start"), C(3, "Mgmd.GetNodeStatus")}));
  EXPECT_EQ(Mgmd(3).statusNodeIds, (std::vector<int32_t>{65, 65, 65}));
  ASSERT_EQ(Mgmd(7).starts.size(), 1u);
  EXPECT_TRUE(Mgmd(7).starts[0].initial());
  EXPECT_EQ(Mgmd(7).starts[0].nodeid(), 65);
  EXPECT_EQ(followers_.Cluster(7).postInits.size(), 1u);
  EXPECT_EQ(Stored(65), (std::pair<std::string, int64_t>{Host(7), 1}));
  EXPECT_EQ(Live(65)->Status, VireloSlotStatus::STARTED);
  // A save goes to the management servers of the configuration before the
  // command: 65's old host receives the deactivation's; its new host
  // receives the configuration with its start.
  EXPECT_EQ(Mgmd(2).savedConfigs.size(), 1u);
  EXPECT_EQ(Mgmd(3).savedConfigs.size(), 3u);
  EXPECT_EQ(Mgmd(7).savedConfigs.size(), 0u);
}

// Both management servers move in one operation: the second goes through
// the first one's new host, where this operation has started it and seen it
// started, never through the first one's old host, whose server its
// deactivation ended.
TEST_F(SlotLayoutTest, BothManagementServersMoveInOneOperation) {
  StoreCluster();
  base::Status st = actor_->ChangeActiveSlots(SlotChanges{Move(65, Host(7)), Move(66, Host(9))});
  ASSERT_TRUE(st.ok()) << st.error().Text();

  EXPECT_TRUE(Mgmd(2).nodeChanges.empty());
  EXPECT_EQ(Commands(3), (std::vector<std::string>{"65 Deactivate", "65 ChangeIp 127.0.0.7", "65 Activate"}));
  EXPECT_EQ(Commands(7), (std::vector<std::string>{"66 Deactivate", "66 ChangeIp 127.0.0.9", "66 Activate"}));
  EXPECT_EQ(PolledHosts(), (std::vector<std::string>{Host(3), Host(7)}));
  for (int n : {7, 9}) ASSERT_EQ(Mgmd(n).starts.size(), 1u) << n;
  EXPECT_EQ(Mgmd(7).starts[0].nodeid(), 65);
  EXPECT_EQ(Mgmd(9).starts[0].nodeid(), 66);
  EXPECT_EQ(Stored(65), (std::pair<std::string, int64_t>{Host(7), 1}));
  EXPECT_EQ(Stored(66), (std::pair<std::string, int64_t>{Host(9), 1}));
  EXPECT_EQ(Live(65)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(Live(66)->Status, VireloSlotStatus::STARTED);
}

// An API slot moves: only the three commands, no stop, start or wait, and
// the new host joins the platform.
TEST_F(SlotLayoutTest, ApiSlotMovesWithoutStopOrStart) {
  StoreCluster(true, kHeadNode);
  base::Status st = actor_->ChangeActiveSlots(SlotChanges{Move(195, Host(9))});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Actions(), (std::vector<std::string>{C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"),
                                                 C(2, "Mgmd.ChangeNode")}));
  EXPECT_EQ(followers_.Cluster(9).postInits.size(), 1u);
  EXPECT_TRUE(PolledHosts().empty());
  EXPECT_EQ(Stored(195), (std::pair<std::string, int64_t>{Host(9), 1}));
}

// A data node moves, and the re-addressing fails after the deactivation:
// the stored configuration shows the slot inactive on its old host, and the
// failure is returned.
TEST_F(SlotLayoutTest, FailedChangeIpAfterDeactivateLeavesTheSlotInactiveOnItsOldHost) {
  StoreCluster();
  Mgmd(2).changeFails = [](const ::fa_v1::ChangeNodeParams& p) { return p.command() == Command::ChangeIp; };
  base::Status st = actor_->ChangeActiveSlots(SlotChanges{Move(1, Host(7))});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rpc error: code = Unknown desc = failed applying single node change");
  EXPECT_EQ(Ndbd(4).stops, 1);
  EXPECT_EQ(Commands(2), (std::vector<std::string>{"1 Deactivate", "1 ChangeIp 127.0.0.7"}));
  EXPECT_EQ(Stored(1), (std::pair<std::string, int64_t>{Host(4), 0}));
  EXPECT_EQ(Live(1)->Status, VireloSlotStatus::NOT_CONNECTED);
  EXPECT_TRUE(Ndbd(7).starts.empty());
}

// Idle slots are re-addressed and activated through the first started
// management server; a host's node starts once its last slot of that type
// has arrived; an activation without IP for a slot without host is only
// sent and saved.
TEST_F(SlotLayoutTest, IdleSlotsAreActivatedAndStartedOncePerHost) {
  StoreCluster();
  base::Status st =
      actor_->ChangeIdleSlots(SlotChanges{Activate(70, Host(9)), Activate(196), Activate(3, Host(7)), Activate(69, Host(9))});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Commands(2), (std::vector<std::string>{"3 ChangeIp 127.0.0.7", "3 Activate", "70 ChangeIp 127.0.0.9",
                                                   "70 Activate", "69 ChangeIp 127.0.0.9", "69 Activate",
                                                   "196 Activate"}));
  EXPECT_EQ(Actions(), (std::vector<std::string>{C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"), C(7, "Ndbd.Start"),
                                                 C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"),
                                                 C(2, "Mgmd.ChangeNode"), C(2, "Mgmd.ChangeNode"), C(9, "Mysqld.Start"),
                                                 C(2, "Mgmd.ChangeNode")}));
  EXPECT_EQ(Mgmd(2).savedConfigs.size(), 7u);
  ASSERT_EQ(Ndbd(7).starts.size(), 1u);
  EXPECT_TRUE(Ndbd(7).starts[0].initial());
  EXPECT_EQ(Live(3)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(Stored(196), (std::pair<std::string, int64_t>{"", 1}));
  EXPECT_EQ(Stored(69), (std::pair<std::string, int64_t>{Host(9), 1}));
  EXPECT_TRUE(capture_.Contains("slotsLeftToBeStarted: map[ndb_ndbd:map[127.0.0.7:1] mysqld:map[127.0.0.9:2] "
                                "ndb_api:map[:1]]"));
}

// Deactivations: a management server is not stopped, its deactivation is
// awaited through the other one; a data node is stopped and awaited, then
// deactivated and, as the change carries an IP, re-addressed, each saved,
// and not started again.
TEST_F(SlotLayoutTest, DeactivationsStopDataNodesAndAwaitManagementServers) {
  StoreCluster();
  base::Status st = actor_->DeactivateSlots(SlotChanges{Deactivate(2, Host(9)), Deactivate(66)});
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Commands(2), (std::vector<std::string>{"66 Deactivate", "2 Deactivate", "2 ChangeIp 127.0.0.9"}));
  EXPECT_EQ(Actions(), (std::vector<std::string>{C(2, "Mgmd.ChangeNode"), C(5, "Ndbd.Stop"), C(2, "Mgmd.ChangeNode"),
                                                 C(2, "Mgmd.ChangeNode")}));
  EXPECT_EQ(PolledHosts(), std::vector<std::string>{Host(2)});
  EXPECT_EQ(Mgmd(2).savedConfigs.size(), 3u);
  EXPECT_EQ(Stored(66), (std::pair<std::string, int64_t>{Host(3), 0}));
  EXPECT_EQ(Stored(2), (std::pair<std::string, int64_t>{Host(9), 0}));
  EXPECT_EQ(Live(66)->Status, VireloSlotStatus::NOT_CONNECTED);
  EXPECT_EQ(Live(2)->Status, VireloSlotStatus::NOT_CONNECTED);
}

// What ends an operation before any call: no started management server,
// the only started one asked to move or to be deactivated (also when the
// operation has deactivated the other one before), a node id without slot,
// a planned change without the field its command needs.
TEST_F(SlotLayoutTest, RefusalsBeforeAnyCall) {
  struct Case {
    const char* name;
    bool mgmd66Started;
    std::function<base::Status(BaseActor&)> run;
    const char* want;
  };
  const std::string onlyMgmd =
      "no started MGMd other than the one of node id 65 on host '127.0.0.2' is available to change it through";
  const Case cases[] = {
      {"the only started management server moves", false,
       [](BaseActor& a) { return a.ChangeActiveSlots(SlotChanges{Move(1, Host(7)), Move(65, Host(7))}); },
       onlyMgmd.c_str()},
      {"the only started management server is deactivated", false,
       [](BaseActor& a) { return a.DeactivateSlots(SlotChanges{Deactivate(1), Deactivate(65)}); }, onlyMgmd.c_str()},
      {"both started management servers are deactivated", true,
       [](BaseActor& a) { return a.DeactivateSlots(SlotChanges{Deactivate(65), Deactivate(66)}); },
       "no started MGMd other than the one of node id 66 on host '127.0.0.3' is available to change it through"},
      {"no node id 77", true, [](BaseActor& a) { return a.ChangeIdleSlots(SlotChanges{Activate(3), Activate(77)}); },
       "node id 77 of slot change {\"nodeId\":77,\"changeIpTo\":null,\"changeNodeActiveTo\":1} has no slot in the "
       "stored config.ini"},
      {"a move without IP", true, [](BaseActor& a) { return a.ChangeActiveSlots(SlotChanges{SlotChange{1, {}, {}}}); },
       "ChangeIpTo cannot be nil for a ChangeIP command"},
      {"a deactivation without flag", true,
       [](BaseActor& a) { return a.DeactivateSlots(SlotChanges{SlotChange{1, Host(9), {}}}); },
       "ChangeNodeActiveTo cannot be nil for an activation/deactivation command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCluster(c.mgmd66Started);
    const size_t calls = followers_.Calls().size();
    base::Status st = c.run(*actor_);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(followers_.Calls().size(), calls);
  }

  // Nobody started: the management servers are down.
  ClusterFixture f;
  f.Mgmd(65, At(Host(2))).Ndbd(1, At(Host(4)).Group(0).Started()).Ndbd(3, agent_state::testing::SlotSpec().Inactive());
  f.Agent(Host(2)).Agent(Host(4));
  Store(f);
  base::Status st = actor_->ChangeIdleSlots(SlotChanges{Activate(3)});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "there is no started MGMd on an available host whose MGM client could change slots");
}

// A single command: refused without its field or for any other command;
// under state-transformation test mode saved and recorded without a call.
TEST_F(SlotLayoutTest, ApplyAndSaveSlotChangeChecksTheCommand) {
  StoreCluster();
  struct Case {
    SlotChange change;
    ::fa_v1::ChangeNodeParams_commandKind command;
    const char* want;
  };
  const Case cases[] = {
      {SlotChange{67, Host(7), {}}, Command::Activate,
       "ChangeNodeActiveTo cannot be nil for an activation/deactivation command"},
      {SlotChange{67, Host(7), {}}, Command::Deactivate,
       "ChangeNodeActiveTo cannot be nil for an activation/deactivation command"},
      {SlotChange{67, {}, 0}, Command::ChangeIp, "ChangeIpTo cannot be nil for a ChangeIP command"},
      {SlotChange{67, Host(7), 0}, Command::Unknown, "ChangeNodeParams Unknown is not permitted"},
  };
  for (const Case& c : cases) {
    base::Status st = actor_->ApplyAndSaveSlotChange(Host(2), c.change, c.command);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
  }
  EXPECT_EQ(followers_.Calls(), std::vector<std::string>{});

  // Only the field of the command is applied.
  ASSERT_TRUE(actor_->ApplyAndSaveSlotChange(Host(2), SlotChange{69, Host(7), 1}, Command::Activate).ok());
  EXPECT_EQ(Stored(69), (std::pair<std::string, int64_t>{"", 1}));
  EXPECT_EQ(Commands(2), std::vector<std::string>{"69 Activate"});

  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  const size_t calls = followers_.Calls().size();
  ASSERT_TRUE(actor_->ApplyAndSaveSlotChange(Host(2), SlotChange{69, Host(7), 1}, Command::ChangeIp).ok());
  EXPECT_EQ(Stored(69), (std::pair<std::string, int64_t>{Host(7), 1}));
  EXPECT_EQ(followers_.Calls().size(), calls);
}

}  // namespace
}  // namespace merrow::base_actor
