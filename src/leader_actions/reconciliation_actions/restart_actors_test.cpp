// The restart actors against fake followers on loopback addresses whose
// management servers answer from a model of the nodes. Pauses and waits run
// in virtual time.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/node_model.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/reconciliation_actions/restart_actors.h"

namespace merrow::reconciliation_actions {
namespace {

using namespace std::chrono_literals;
using agent_state::VireloSlotStatus;
using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using Calls = std::vector<std::string>;

constexpr VireloSlotStatus kStopped = VireloSlotStatus::NOT_CONNECTED;

// Management servers on 2 and 3, data nodes on 4 and 5 (one node group), a
// MySQL server with two slots on 6, API nodes on 7.
const std::string kMgmA = "127.0.0.2", kMgmB = "127.0.0.3", kData1 = "127.0.0.4", kData2 = "127.0.0.5",
                  kSql = "127.0.0.6", kApi = "127.0.0.7";

// Outside test mode, so that the disconnected-slot restart probes its hosts.
class RestartActorTest : public base_actor::testing::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    config_.SetIsUnitTest(false);
  }

  // The whole cluster, every slot with `status` (none: no live information).
  static ClusterFixture Cluster(std::optional<VireloSlotStatus> status = VireloSlotStatus::STARTED) {
    auto at = [&](const std::string& h) {
      agent_state::testing::SlotSpec s = At(h).RunningSince(1);
      if (status) s.Status(*status);
      return s;
    };
    ClusterFixture f;
    f.Mgmd(65, at(kMgmA).Port(1186)).Mgmd(66, at(kMgmB).Port(1186));
    f.Ndbd(1, at(kData1).Group(0)).Ndbd(2, at(kData2).Group(0));
    f.Mysqld(67, at(kSql)).Mysqld(68, at(kSql)).Api(195, at(kApi));
    for (const std::string& h : {kMgmA, kMgmB, kData1, kData2, kSql, kApi}) f.Agent(h);
    return f;
  }

  // Starts the followers on the hosts numbered `up` (the others do not
  // answer), lets their management servers answer from the node model of
  // `f`, and stores `f`.
  void Run(ClusterFixture& f, std::initializer_list<int> up = {2, 3, 4, 5, 6, 7}) {
    model_.AddSlots(f.internal());
    for (int n : up) {
      Follower(n);
      model_.Serve(n);
    }
    Store(f);
  }

  void MemoryChange(bool detached);
  void RollingRestart(const std::function<void(ClusterFixture&)>& change, bool detached, const Calls& calls,
                      base::Duration paused);

  base_actor::testing::NodeModel model_{followers_};
};

// ---- RestartDisconnectedSlotsActor ----

TEST_F(RestartActorTest, DisconnectedSlotsRestartOncePerTypeAndHostAndSkipASilentManagedHost) {
  ClusterFixture f = Cluster();
  f.Live(2, kStopped).Live(67, kStopped).Live(68, kStopped);
  Run(f, {2, 3, 4, 6, 7});  // the second data node's host does not answer
  RestartDisconnectedSlotsActor actor(2, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully restarted all disconnected slots");
  EXPECT_EQ(followers_.Calls(),
            (Calls{kSql + " Mysqld.DeregisterMySQLdConsul", kSql + " Mysqld.Stop", kMgmA + " Mgmd.GetNodeStatus",
                   kSql + " Mysqld.Start", kSql + " Mysqld.CheckStatus"}));
  EXPECT_TRUE(capture_.Contains("Already restarted a slot with type mysqld at ip " + kSql));
  EXPECT_TRUE(capture_.Contains("Host '" + kData2 + "' seems to be down - we cannot restart slots then"));
  EXPECT_FALSE(State().InternalState->MerrowInfoPerIp->at(kData2).Available);
  EXPECT_EQ(Live(67)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(Live(68)->Status, VireloSlotStatus::STARTED);
}

TEST_F(RestartActorTest, DisconnectedSlotOnASilentExternallyManagedHostFails) {
  ClusterFixture f = Cluster();
  f.Live(2, kStopped).Live(67, kStopped);
  f.desired().ExternallyManagedNodes->push_back(
      agent_state::VireloNode{0, kData2, 11860, config_virelo::VireloNodeType::NDB_NDBD, 0});
  // Outside test mode a desired state naming a silent external node is not
  // taken at all.
  config_.SetIsUnitTest(true);
  Run(f, {2, 3, 4, 6, 7});
  config_.SetIsUnitTest(false);
  RestartDisconnectedSlotsActor actor(2, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_TRUE(out.DeveloperError->Text().starts_with("the unavailable host '" + kData2 +
                                                     "' is an externally managed node; reason: "))
      << out.DeveloperError->Text();
  // Data nodes come before MySQL servers: nothing was restarted.
  EXPECT_EQ(followers_.Calls(), Calls{});
}

// A cluster that was stopped whole and is wanted running again: the first
// management server comes back without another to ask, and every later slot
// is confirmed through it. The database comes back only in a system restart,
// which needs a data node of every node group starting together: every data
// node is started before any is waited for.
TEST_F(RestartActorTest, DisconnectedSlotsBringAStoppedClusterOfTwoNodeGroupsBack) {
  ClusterFixture f = Cluster(kStopped);
  f.ini().NdbdSlots[1].NodeGroup = 1;
  Run(f);
  model_.NeedEveryNodeGroup();
  RestartDisconnectedSlotsActor actor(2, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  const std::string a = kMgmA + " Mgmd.GetNodeStatus";
  EXPECT_EQ(followers_.Calls(),
            (Calls{kMgmA + " Mgmd.Stop", kMgmA + " Mgmd.Start", a,                    // itself, after 45 s pauses
                   kMgmB + " Mgmd.Stop", a, kMgmB + " Mgmd.Start", a,                 // through the first
                   kData1 + " Ndbd.Stop", a, kData1 + " Ndbd.Start",                  //
                   kData2 + " Ndbd.Stop", a, kData2 + " Ndbd.Start",                  //
                   a, a,                                                              // both started
                   kSql + " Mysqld.DeregisterMySQLdConsul", kSql + " Mysqld.Stop", a,  // once for both slots
                   kSql + " Mysqld.Start", kSql + " Mysqld.CheckStatus"}));
  EXPECT_EQ(sleeper_.total(), 90s);
  for (int64_t id : {65, 66, 1, 2, 67, 68}) EXPECT_EQ(Live(id)->Status, VireloSlotStatus::STARTED) << id;
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

// The data nodes to fix once the management servers run, on a database that
// needs a data node of every node group for a system restart.
struct DataNodeCase {
  const char* name;
  std::function<void(ClusterFixture&)> cluster;  // changes the running cluster of one node group
  std::map<int32_t, int> starting;  // node id -> status questions it still answers Starting
  Calls calls;                      // after the management servers' phase, which has nothing to do
};

void PrintTo(const DataNodeCase& c, std::ostream* os) { *os << c.name; }

class DataNodesToFixTest : public RestartActorTest, public ::testing::WithParamInterface<DataNodeCase> {};

TEST_P(DataNodesToFixTest, Restart) {
  const DataNodeCase& c = GetParam();
  ClusterFixture f = Cluster();
  c.cluster(f);
  Run(f);
  model_.NeedEveryNodeGroup();
  for (const auto& [id, asks] : c.starting) model_.StartingFor(id, asks);
  RestartDisconnectedSlotsActor actor(2, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(followers_.Calls(), c.calls);
  for (int64_t id : {1, 2}) EXPECT_EQ(Live(id)->Status, VireloSlotStatus::STARTED) << id;
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

const std::string kAsk = kMgmA + " Mgmd.GetNodeStatus";
void SecondNodeGroup(ClusterFixture& f) { f.ini().NdbdSlots[1].NodeGroup = 1; }

INSTANTIATE_TEST_SUITE_P(
    Cases, DataNodesToFixTest,
    ::testing::Values(
        // Nothing runs: both are started, then both waited for.
        DataNodeCase{"SystemRestart",
                     [](ClusterFixture& f) {
                       SecondNodeGroup(f);
                       f.Live(1, kStopped).Live(2, kStopped);
                     },
                     {},
                     {kData1 + " Ndbd.Stop", kAsk, kData1 + " Ndbd.Start", kData2 + " Ndbd.Stop", kAsk,
                      kData2 + " Ndbd.Start", kAsk, kAsk}},
        // The first data node already waits in its start phases for the
        // other node group: it is left to start, the other one is started.
        DataNodeCase{"SystemRestartWithANodeStillStarting",
                     [](ClusterFixture& f) {
                       SecondNodeGroup(f);
                       f.Live(1, VireloSlotStatus::STARTING).Live(2, kStopped);
                     },
                     {{1, 0}},
                     {kData2 + " Ndbd.Stop", kAsk, kData2 + " Ndbd.Start", kAsk, kAsk}},
        // The database runs: the stopped node is restarted on its own.
        DataNodeCase{"RunningClusterRestartsOneAtATime", [](ClusterFixture& f) { f.Live(2, kStopped); }, {},
                     {kData2 + " Ndbd.Stop", kAsk, kData2 + " Ndbd.Start", kAsk}},
        // A node found in its start phases (its start begun by a former
        // leader) is waited for, not restarted.
        DataNodeCase{"RunningClusterWaitsForANodeStillStarting",
                     [](ClusterFixture& f) { f.Live(2, VireloSlotStatus::STARTING); }, {{2, 2}},
                     {kAsk, kAsk, kAsk}}),
    [](const ::testing::TestParamInfo<DataNodeCase>& info) { return std::string(info.param.name); });

// ---- RestartMgmdsActor ----

TEST_F(RestartActorTest, MgmdRestartIsRequiredForAVersionOrMemoryChangeOfARunningCluster) {
  struct Case {
    const char* name;
    bool dataNodesRunning;
    std::string mgmdVersion;
    std::optional<std::string> desiredMemory;
    bool want;
  };
  const Case cases[] = {
      {"at the desired state", true, agent_state::testing::kVireloVersion, std::nullopt, false},
      {"another version", true, "8.0.34", std::nullopt, true},
      {"another memory setting", true, agent_state::testing::kVireloVersion, "4G", true},
      {"not running", false, "8.0.34", "4G", false},
  };
  for (const Case& c : cases) {
    ClusterFixture f = Cluster();
    f.Live(65, VireloSlotStatus::STARTED, c.mgmdVersion);
    if (!c.dataNodesRunning) f.Live(1, kStopped).Live(2, kStopped);
    f.desired().TotalMemoryConfig = c.desiredMemory;
    RestartMgmdsActor actor(1, actor_);
    EXPECT_EQ(actor.IsActionRequired(f.state()), c.want) << c.name;
  }
}

// Every management server is stopped, then each is started afresh with the
// config.ini carrying the new setting, which is then recorded; 10 s pauses
// after the stops and after the starts, none in detached mode.
void RestartActorTest::MemoryChange(bool detached) {
  ClusterFixture f = Cluster();
  f.desired().TotalMemoryConfig = "6G";
  Run(f);
  config_.Set(configuration::DETACHED_FROM_VIRELO, detached);
  RestartMgmdsActor actor(1, actor_);

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished restarting all active MGMds");
  EXPECT_EQ(followers_.Calls(),
            (Calls{kMgmA + " Mgmd.Stop", kMgmB + " Mgmd.Stop", kMgmA + " Mgmd.Start", kMgmB + " Mgmd.Start"}));
  for (int n : {2, 3}) {
    ASSERT_EQ(Mgmd(n).starts.size(), 1u);
    EXPECT_TRUE(Mgmd(n).starts[0].initial());
    EXPECT_NE(Mgmd(n).starts[0].configini().find("\"TotalMemoryConfig\":\"6G\""), std::string::npos);
  }
  EXPECT_EQ(Internal().ConfigIni->NdbdSlotsDefault.TotalMemoryConfig, "6G");
  EXPECT_EQ(sleeper_.total(), detached ? 0s : 20s);
}

TEST_F(RestartActorTest, MgmdRestartCarriesANewMemorySetting) { MemoryChange(false); }
TEST_F(RestartActorTest, MgmdRestartCarriesANewMemorySettingWithoutPausesWhenDetached) { MemoryChange(true); }

// Every start is tried after a failed one, so that no management server is
// left stopped for want of trying; the first failure is the result and the
// new config.ini is not recorded.
TEST_F(RestartActorTest, MgmdRestartTriesEveryStartAfterAFailedOne) {
  ClusterFixture f = Cluster();
  f.desired().TotalMemoryConfig = "6G";
  const std::optional<std::string> before = f.ini().NdbdSlotsDefault.TotalMemoryConfig;
  Run(f);
  Mgmd(2).startFails = true;
  RestartMgmdsActor actor(1, actor_);

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_TRUE(out.DeveloperError->Text().starts_with("failed starting MGMd with hostname '" + kMgmA +
                                                     "'; reason: failed starting ndb_mgm slot with node id 65"))
      << out.DeveloperError->Text();
  EXPECT_EQ(followers_.Calls(),
            (Calls{kMgmA + " Mgmd.Stop", kMgmB + " Mgmd.Stop", kMgmA + " Mgmd.Start", kMgmB + " Mgmd.Start"}));
  EXPECT_EQ(Internal().ConfigIni->NdbdSlotsDefault.TotalMemoryConfig, before);
}

// A management-server host that does not answer, whether its agent is
// recorded unavailable or not, ends the restart before anything is stopped:
// the other management servers keep running, nothing pauses and the new
// config.ini is not recorded.
TEST_F(RestartActorTest, MgmdRestartWithASilentHostStopsNothing) {
  for (bool recordedUnavailable : {true, false}) {
    SCOPED_TRACE(recordedUnavailable ? "recorded unavailable" : "recorded available");
    ClusterFixture f = Cluster();
    f.desired().TotalMemoryConfig = "6G";
    if (recordedUnavailable) f.Agent(kMgmB, AgentSpec().Unavailable());
    const std::optional<std::string> before = f.ini().NdbdSlotsDefault.TotalMemoryConfig;
    if (recordedUnavailable) {
      Run(f, {2, 4, 5, 6, 7});
    } else {
      Store(f);  // the same hosts answer
    }
    const size_t calls = followers_.Calls().size();
    RestartMgmdsActor actor(1, actor_);

    base_actor::ActionOutput out = actor.PerformAction();
    ASSERT_TRUE(out.DeveloperError);
    EXPECT_TRUE(out.DeveloperError->Text().starts_with("failed starting MGMd with hostname '" + kMgmB +
                                                       "'; reason: "))
        << out.DeveloperError->Text();
    EXPECT_EQ(followers_.Calls().size(), calls) << "nothing stopped or started";
    EXPECT_EQ(sleeper_.calls(), 0);
    EXPECT_EQ(Internal().ConfigIni->NdbdSlotsDefault.TotalMemoryConfig, before);
    EXPECT_FALSE(Internal().MerrowInfoPerIp->at(kMgmB).Available);
  }
}

TEST_F(RestartActorTest, MgmdRestartWithoutAStoredConfigIniStopsNothing) {
  ClusterFixture f;
  f.Live(1, VireloSlotStatus::STARTED).Agent(kMgmA);
  f.desired().TotalMemoryConfig = "6G";
  Run(f, {2});
  RestartMgmdsActor actor(1, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(), "cannot restart the MGMds: there is no config.ini in the internal state");
  EXPECT_EQ(followers_.Calls(), Calls{});
}

// ---- RollingRestartActor ----

// The slots after the management servers, one per type and host, each
// confirmed through the first management server.
Calls RestOfRollingRestart() {
  const std::string a = kMgmA + " Mgmd.GetNodeStatus";
  return {kData1 + " Ndbd.Stop", a, kData1 + " Ndbd.Start", a,
          kData2 + " Ndbd.Stop", a, kData2 + " Ndbd.Start", a,
          kSql + " Mysqld.DeregisterMySQLdConsul", kSql + " Mysqld.Stop", a,  // once for both slots
          kSql + " Mysqld.Start", kSql + " Mysqld.CheckStatus"};            // no call for the API slot
}

// A running cluster whose management servers have run since the desired
// clock and the others not; `change` changes it further.
void RestartActorTest::RollingRestart(const std::function<void(ClusterFixture&)>& change, bool detached,
                                      const Calls& calls, base::Duration paused) {
  ClusterFixture f = Cluster();
  f.desired().VireloRunningSince = 5;
  for (int64_t id : {65, 66}) (*f.internal().VireloRunningSincePerSlot)[id] = 5;
  change(f);
  Run(f);
  config_.Set(configuration::DETACHED_FROM_VIRELO, detached);
  RollingRestartActor actor(5, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished rolling restart of the cluster");
  EXPECT_EQ(followers_.Calls(), calls);
  EXPECT_EQ(sleeper_.total(), paused);
  EXPECT_TRUE(capture_.Contains("Running a rolling restart for Virelo took "));
}

// The management servers run as desired: their phase is skipped, but not
// the pause after it.
TEST_F(RestartActorTest, RollingRestartSkipsManagementServersAtTheirDesiredStateButStillPauses) {
  RollingRestart([](ClusterFixture&) {}, false, RestOfRollingRestart(), 10s);
}

Calls NewVersionRollingRestart() {
  const std::string a = kMgmA + " Mgmd.GetNodeStatus", b = kMgmB + " Mgmd.GetNodeStatus";
  Calls all = {kMgmA + " Mgmd.Stop", b, kMgmA + " Mgmd.Start", b, kMgmB + " Mgmd.Stop", a, kMgmB + " Mgmd.Start", a};
  const Calls rest = RestOfRollingRestart();
  all.insert(all.end(), rest.begin(), rest.end());
  return all;
}

TEST_F(RestartActorTest, RollingRestartForANewVersionBeginsWithTheManagementServers) {
  RollingRestart([](ClusterFixture& f) { f.desired().VireloVersion = "8.0.36"; }, false, NewVersionRollingRestart(),
                 10s);
}

TEST_F(RestartActorTest, RollingRestartDetachedTakesNoPause) {
  RollingRestart([](ClusterFixture& f) { f.desired().VireloVersion = "8.0.36"; }, true, NewVersionRollingRestart(),
                 0s);
}

TEST_F(RestartActorTest, RollingRestartNamesTheFailedTypeAndHostAndGoesNoFurther) {
  ClusterFixture f = Cluster();
  f.desired().VireloVersion = "8.0.36";
  Run(f);
  Ndbd(5).startFails = true;
  RollingRestartActor actor(5, actor_);

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_TRUE(out.DeveloperError->Text().starts_with("failed executing a rolling restart on node type ndb_ndbd with "
                                                     "ip " + kData2 + "; reason: failed starting ndb_ndbd slot"))
      << out.DeveloperError->Text();
  EXPECT_EQ(followers_.Calls().back(), kData2 + " Ndbd.Start");
}

// The management servers' restart ends by asking what runs now, so that the
// rolling restart of the same walk finds them at the new version and leaves
// them alone; on the walk's earlier observation it restarted them a second
// time (with a single management server, blindly: nobody else can confirm).
TEST_F(RestartActorTest, RollingRestartAfterTheMgmdRestartLeavesTheManagementServersAlone) {
  ClusterFixture f = Cluster();
  f.desired().VireloVersion = "8.0.36";
  Run(f);
  for (int32_t id : {65, 66, 1, 2, 67, 68}) {
    fa_v1::SlotLiveInfo info;
    info.set_status(::fa_v1::Started);
    info.set_runningvireloversion(id == 65 || id == 66 ? "8.0.36" : agent_state::testing::kVireloVersion);
    (*Mgmd(2).reply.mutable_liveinfopernodeid())[id] = info;
  }
  RestartMgmdsActor mgmds(1, actor_);
  ASSERT_TRUE(mgmds.IsActionRequired(State()));
  base_actor::ActionOutput out = mgmds.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_FALSE(mgmds.IsActionRequired(State()));
  EXPECT_EQ(Live(65)->RunningVireloVersion, "8.0.36");

  RollingRestartActor rolling(5, actor_);
  ASSERT_TRUE(rolling.IsActionRequired(State()));
  out = rolling.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  Calls want = {kMgmA + " Mgmd.Stop", kMgmB + " Mgmd.Stop", kMgmA + " Mgmd.Start", kMgmB + " Mgmd.Start"};
  const Calls rest = RestOfRollingRestart();
  want.insert(want.end(), rest.begin(), rest.end());
  EXPECT_EQ(followers_.Calls(), want);
  EXPECT_EQ(sleeper_.total(), 30s);  // 10 s twice for the management servers, 10 s after their phase
}

}  // namespace
}  // namespace merrow::reconciliation_actions
