// The cluster start and stop actors against scripted hosts on loopback
// addresses; pauses and waits run in virtual time.
#include <gtest/gtest.h>

#include "follower_actions/fa_v1/errors.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/reconciliation_actions/start_stop_actors.h"

namespace merrow::reconciliation_actions {
namespace {

using namespace std::chrono_literals;
using agent_state::VireloSlotLiveInfo;
using agent_state::VireloSlotStatus;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::kZoneA;
using agent_state::testing::kZoneB;
using agent_state::testing::VireloInstallation;
using base_actor::testing::LiveInfo;

class StartStopActorsTest : public base_actor::testing::ToolkitTest {
 public:
  void SetUp() override {
    ToolkitTest::SetUp();
    start_ = std::make_shared<StartInitialActor>(2, actor_);
    stop_ = std::make_shared<StopClusterActor>(1, actor_);
  }

  // Hosts for a first start: management servers on 127.0.0.2 and .3, data
  // nodes on .4 and .5, MySQL servers on .6 and (unless `mysqldWithoutIp`,
  // then on an external host without address yet) .7, API nodes on .8.
  ClusterFixture FirstStart(bool mysqldWithoutIp = false) {
    for (int n = 2; n <= 8; ++n) Follower(n);
    ClusterFixture f;
    f.desired().NumManagedMgmdVms = 2;
    f.Host("mgmd-0", Host(2), VireloInstallation::NDB_MGM, kZoneA)
        .Host("mgmd-1", Host(3), VireloInstallation::NDB_MGM, kZoneB)
        .Host("ndbd-0", Host(4), VireloInstallation::NDB_NDBD, kZoneA)
        .Host("ndbd-1", Host(5), VireloInstallation::NDB_NDBD, kZoneB)
        .Host("mysqld-0", Host(6), VireloInstallation::MYSQLD, kZoneA)
        .Host("api-0", Host(8), VireloInstallation::NDB_API, kZoneA);
    if (mysqldWithoutIp) {
      // An external MySQL server whose address is not known yet.
      f.desired().NumManagedMysqldVms = 1;
      agent_state::VireloNode external;
      external.VireloType = config_virelo::VireloNodeType::MYSQLD;
      external.Port = 3306;
      f.desired().ExternallyManagedNodes = agent_state::VireloNodes{external};
    } else {
      f.Host("mysqld-1", Host(7), VireloInstallation::MYSQLD, kZoneB);
    }
    return f;
  }
  // Scripts the first management server to report every active slot of the
  // first configuration started, but `missing`.
  void ReportStarted(std::vector<int64_t> missing = {}) {
    base::Result<agent_state::IniFile> ini = State().CreateInitialInifile();
    ASSERT_TRUE(ini.ok()) << ini.error().Text();
    auto& all = *Mgmd(2).reply.mutable_liveinfopernodeid();
    for (const config_virelo::SlotPtr& slot : ini->GetAllSlots().FilterByActive()) {
      if (std::find(missing.begin(), missing.end(), slot->GetNodeId()) == missing.end()) {
        all[static_cast<int32_t>(slot->GetNodeId())] = LiveInfo(::fa_v1::Started);
      }
    }
  }
  std::vector<std::string> CallsOf(const std::string& method) {
    std::vector<std::string> out;
    for (const std::string& c : followers_.Calls()) {
      if (c.ends_with(" " + method)) out.push_back(c.substr(0, c.find(' ')));
    }
    return out;
  }

  std::shared_ptr<StartInitialActor> start_;
  std::shared_ptr<StopClusterActor> stop_;
};

TEST_F(StartStopActorsTest, StartActsOnlyWithoutConfiguration) {
  ClusterFixture f = ClusterFixture::Running();
  EXPECT_FALSE(start_->IsActionRequired(f.state()));
  f.internal().ConfigIni.reset();
  EXPECT_TRUE(start_->IsActionRequired(f.state()));
  f.desired().VireloRunning = false;
  EXPECT_FALSE(start_->IsActionRequired(f.state()));
  EXPECT_EQ(start_->GetActorName(), "StartInitialActor");
  EXPECT_EQ(start_->GetTimeWeight(), 2);
}

// The management servers one after the other, the first with an initial
// start, all before any data node; the configuration recorded before the
// data nodes start; every MySQL server started and ready.
TEST_F(StartStopActorsTest, InitialStartStartsEveryNodeInOrder) {
  ClusterFixture f = FirstStart();
  Store(f);
  ReportStarted();

  base_actor::ActionOutput out = start_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully started the Virelo cluster");
  ASSERT_EQ(Mgmd(2).starts.size(), 1u);
  ASSERT_EQ(Mgmd(3).starts.size(), 1u);
  EXPECT_TRUE(Mgmd(2).starts[0].initial());
  EXPECT_FALSE(Mgmd(3).starts[0].initial());
  EXPECT_EQ(Mgmd(2).starts[0].nodeid(), 65);
  EXPECT_EQ(Mgmd(3).starts[0].nodeid(), 66);
  const std::vector<std::string> calls = followers_.Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0], Host(2) + " Mgmd.Start");
  EXPECT_EQ(calls[1], Host(3) + " Mgmd.Start");
  EXPECT_EQ(CallsOf("Ndbd.Start").size(), 2u);
  for (int n : {4, 5}) {
    ASSERT_EQ(Ndbd(n).starts.size(), 1u);
    EXPECT_TRUE(Ndbd(n).starts[0].initial());
  }
  EXPECT_EQ(CallsOf("Mysqld.Start").size(), 2u);
  EXPECT_TRUE(CallsOf("Mgmd.SaveConfigIni").empty());
  const agent_state::InternalState in = Internal();
  ASSERT_TRUE(in.ConfigIni);
  EXPECT_EQ(*in.ConfigIni, *State().CreateInitialInifile());
  EXPECT_TRUE(in.IsVireloRunning());
}

TEST_F(StartStopActorsTest, FailedSecondManagementServerLeavesNoConfiguration) {
  ClusterFixture f = FirstStart();
  Store(f);
  Mgmd(3).startFails = true;

  base_actor::ActionOutput out = start_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to start MGMds; reason: error executing parallel func on ip 127.0.0.3; reason: rpc error: code = "
            "Unknown desc = mgmd unit failed");
  EXPECT_EQ(out.GetUserMessage(), "failed to start MGMds");
  EXPECT_FALSE(Internal().ConfigIni);
  EXPECT_TRUE(CallsOf("Ndbd.Start").empty());
  EXPECT_TRUE(start_->IsActionRequired(State()));
}

// A slot that has not started after the start: ignored with two warnings
// when its host is not known yet, the action's failure when it is.
TEST_F(StartStopActorsTest, FinalCheckIgnoresSlotsWithoutHost) {
  ClusterFixture f = FirstStart(true);
  Store(f);
  base::Result<agent_state::IniFile> ini = State().CreateInitialInifile();
  ASSERT_TRUE(ini.ok()) << ini.error().Text();
  std::vector<int64_t> withoutHost;
  for (const auto& slot : ini->GetAllSlots().FilterByActive().FilterByIp("")) withoutHost.push_back(slot->GetNodeId());
  ASSERT_FALSE(withoutHost.empty());
  ReportStarted(withoutHost);

  base_actor::ActionOutput out = start_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_TRUE(capture_.Contains(base::Sprintf("The active slots with ids %v have not started yet;", withoutHost)));
  EXPECT_TRUE(capture_.Contains("All active slots that have not started yet have IPs that are not known to us"));
}

TEST_F(StartStopActorsTest, FinalCheckFailsForSlotsWithKnownHosts) {
  ClusterFixture f = FirstStart();
  Store(f);
  const int64_t mysqld =
      State().CreateInitialInifile()->MysqldSlots.ToIntf().FilterByIp(Host(6)).front()->GetNodeId();
  ReportStarted({mysqld});

  base_actor::ActionOutput out = start_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            base::Sprintf("the active slots with known IPs and ids [%d] have not started yet;", mysqld));
  EXPECT_TRUE(Internal().ConfigIni) << "the configuration stays";
  EXPECT_FALSE(start_->IsActionRequired(State()));
}

// A running cluster wanted stopped: every MySQL server deregistered and
// stopped, then one shutdown through the started management server, then
// every slot not connected, with the 35 s and 90 s pauses.
TEST_F(StartStopActorsTest, StopShutsTheClusterDown) {
  for (int n : {2, 3, 4}) Follower(n);
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Started())
      .Ndbd(1, At(Host(2)).Group(0).Started())
      .Mysqld(67, At(Host(3)).Started())
      .Mysqld(68, At(Host(3)).Started())
      .Mysqld(69, At(Host(4)).Started())
      .Mysqld(70, At(Host(4)).Inactive())
      .Api(195, At(Host(2)).Started());
  for (int n : {2, 3, 4}) f.Agent(Host(n));
  f.desired().VireloRunning = false;
  Store(f);
  ASSERT_TRUE(stop_->IsActionRequired(State()));

  base_actor::ActionOutput out = stop_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully shutdown Virelo cluster");
  EXPECT_EQ(Mysqld(3).stops, std::vector<bool>{false});
  EXPECT_EQ(Mysqld(4).stops, std::vector<bool>{false});
  EXPECT_EQ(Mgmd(2).shutdowns, std::vector<bool>{false});
  const std::vector<std::string> calls = followers_.Calls();
  ASSERT_EQ(calls.size(), 5u);
  EXPECT_EQ(calls.back(), Host(2) + " Mgmd.ShutdownCluster");
  EXPECT_EQ(sleeper_.total(), 125s);
  for (int64_t id : {65, 1, 67, 68, 69, 195}) {
    EXPECT_EQ(Live(id), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""})) << id;
  }
  EXPECT_FALSE(stop_->IsActionRequired(State()));
}

// A shutdown through a management client that reaches no management server
// (the cluster was shut down before without the record, or its management
// servers died): every data node and then every management server is
// stopped on its own host, and the slots are recorded as after a shutdown,
// so the stop is not asked for again. Any other failed shutdown stops and
// records nothing more.
TEST_F(StartStopActorsTest, StopWhenNoManagementServerAnswersStopsTheNodesOnTheirHosts) {
  for (int n = 2; n <= 6; ++n) Follower(n);
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Started())
      .Mgmd(66, At(Host(3)).Started())
      .Ndbd(1, At(Host(4)).Group(0).Started())
      .Ndbd(2, At(Host(5)).Group(0).Started())
      .Mysqld(67, At(Host(6)).Started())
      .Api(195, At(Host(6)).Started());
  for (int n = 2; n <= 6; ++n) f.Agent(Host(n));
  f.desired().VireloRunning = false;

  Store(f);
  Mgmd(2).shutdownFails = true;
  base_actor::ActionOutput out = stop_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to shutdown Virelo cluster; reason: rpc error: code = Unknown desc = mgm client failed to shut "
            "down");
  EXPECT_EQ(followers_.Calls().back(), Host(2) + " Mgmd.ShutdownCluster");
  EXPECT_EQ(Live(1)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(sleeper_.calls(), 0);

  Store(f);
  const size_t before = followers_.Calls().size();
  Mgmd(2).shutdownError = fa_v1::NoManagementServer(
      "failed to shutting down Virelo cluster via mgm client; reason: failed exec command mgm-client -e shutdown; "
      "output: Unable to connect with connect string: nodeid=0,127.0.0.2:1186");
  out = stop_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully shutdown Virelo cluster");
  const std::vector<std::string> calls = followers_.Calls();
  EXPECT_EQ(std::vector<std::string>(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end()),
            (std::vector<std::string>{Host(6) + " Mysqld.DeregisterMySQLdConsul", Host(6) + " Mysqld.Stop",
                                      Host(2) + " Mgmd.ShutdownCluster", Host(4) + " Ndbd.Stop",
                                      Host(5) + " Ndbd.Stop", Host(2) + " Mgmd.Stop", Host(3) + " Mgmd.Stop"}));
  for (int64_t id : {65, 66, 1, 2, 67, 195}) {
    EXPECT_EQ(Live(id), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""})) << id;
  }
  EXPECT_EQ(sleeper_.total(), 125s);
  EXPECT_FALSE(stop_->IsActionRequired(State()));
}

// A MySQL-server host whose agent is recorded unavailable is skipped with a
// warning, so that the others are stopped and the shutdown is reached.
TEST_F(StartStopActorsTest, StopSkipsTheMysqlServerOfAnUnavailableHost) {
  Follower(2);
  Follower(3);
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Started())
      .Ndbd(1, At(Host(2)).Group(0).Started())
      .Mysqld(67, At(Host(3)).Started())
      .Mysqld(69, At(Host(4)).Started());
  f.Agent(Host(2)).Agent(Host(3)).Agent(Host(4), agent_state::testing::AgentSpec().Unavailable());
  f.desired().VireloRunning = false;
  Store(f);

  base_actor::ActionOutput out = stop_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(Mysqld(3).stops, std::vector<bool>{false});
  EXPECT_EQ(Mgmd(2).shutdowns, std::vector<bool>{false});
  EXPECT_TRUE(capture_.Contains("Not stopping the MySQLd on host '127.0.0.4': its agent is unavailable"));
  EXPECT_EQ(Live(69), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""}));
  EXPECT_FALSE(stop_->IsActionRequired(State()));
}

TEST_F(StartStopActorsTest, StopWithoutStartedManagementServerStopsOnlyTheMysqlServers) {
  Follower(3);
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Status(VireloSlotStatus::NOT_CONNECTED))
      .Ndbd(1, At(Host(2)).Group(0).Started())
      .Mysqld(67, At(Host(3)).Started());
  f.Agent(Host(2)).Agent(Host(3));
  f.desired().VireloRunning = false;
  Store(f);
  const agent_state::InternalState before = Internal();

  base_actor::ActionOutput out = stop_->PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to shutdown Virelo cluster; reason: no pingable MGMd IPs, so cannot stop cluster");
  EXPECT_EQ(Mysqld(3).stops.size(), 1u);
  EXPECT_EQ(Internal().SlotLiveInfoPerNodeId, before.SlotLiveInfoPerNodeId);
  EXPECT_EQ(sleeper_.calls(), 0);
}

TEST_F(StartStopActorsTest, DetachedStopTakesNoPause) {
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  Follower(2);
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Started()).Ndbd(1, At(Host(2)).Group(0).Started()).Live(7, VireloSlotStatus::STARTING);
  f.Agent(Host(2));
  f.desired().VireloRunning = false;
  Store(f);
  EXPECT_EQ(stop_->GetActorName(), "StopClusterActor");

  base_actor::ActionOutput out = stop_->PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(sleeper_.calls(), 0);
  for (int64_t id : {65, 1, 7}) {
    EXPECT_EQ(Live(id), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""})) << id;
  }
}

}  // namespace
}  // namespace merrow::reconciliation_actions
