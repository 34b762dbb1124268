// Slot start, stop and wait against scripted hosts on loopback addresses;
// the waits' pauses and limits run in virtual time.
#include <gtest/gtest.h>

#include "base/json.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"

namespace merrow::base_actor {
namespace {

using namespace std::chrono_literals;
using agent_state::VireloSlotLiveInfo;
using agent_state::VireloSlotStatus;
using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;

class SlotStartStopTest : public testing::ToolkitTest {
 public:
  // Management server 65 on 127.0.0.2, data node 1 on 127.0.0.3, MySQL
  // server 67 on 127.0.0.4, API 195 on 127.0.0.5; all agents available.
  void StoreCluster(std::optional<VireloSlotStatus> ndbdLive = std::nullopt) {
    ClusterFixture f;
    agent_state::testing::SlotSpec ndbd = At(Host(3)).Group(0);
    if (ndbdLive) ndbd.Status(*ndbdLive);
    f.Mgmd(65, At(Host(2)).Started()).Ndbd(1, ndbd).Mysqld(67, At(Host(4))).Api(195, At(Host(5)));
    for (int n : {2, 3, 4, 5}) f.Agent(Host(n));
    f.internal().VireloVersionInstalledPerIp = agent_state::VireloVersionInstalledPerIp{{Host(3), "8.0.99"}};
    Store(f);
  }
  agent_state::IniFile Ini() { return *Internal().ConfigIni; }
  std::optional<agent_state::LogicalClock> Since(int64_t nodeId) {
    agent_state::InternalState in = Internal();
    if (!in.VireloRunningSincePerSlot || !in.VireloRunningSincePerSlot->count(nodeId)) return std::nullopt;
    return in.VireloRunningSincePerSlot->at(nodeId);
  }
};

TEST_F(SlotStartStopTest, ApiAndMysqlSlotsNeedNoCallHere) {
  StoreCluster();
  const agent_state::InternalState before = Internal();
  base::Status st = actor_->StartSlot(*Slot(67), false, Ini());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "node type mysqld for node id 67 is not supported");

  config_virelo::SlotPtr api = Slot(195);
  EXPECT_TRUE(actor_->StartSlot(*api, true, Ini()).ok());
  EXPECT_TRUE(actor_->StopSlot(*api).ok());
  EXPECT_TRUE(actor_->StartAndWaitForSlot(Host(2), *api, true, Ini()).ok());
  EXPECT_TRUE(actor_->StopAndWaitForSlot(*api, Host(2)).ok());
  EXPECT_TRUE(actor_->WaitStart(base::Context::Background(), Host(2), *api).ok());
  EXPECT_TRUE(followers_.Calls().empty());
  const agent_state::InternalState after = Internal();
  EXPECT_EQ(after.SlotLiveInfoPerNodeId, before.SlotLiveInfoPerNodeId);
  EXPECT_EQ(after.VireloRunningSincePerSlot, before.VireloRunningSincePerSlot);
}

// A data node reported starting three times and then started: STARTING
// each time (stored before the next poll), then running since the desired
// Id and STARTED at the reported version, with three 3 s pauses.
TEST_F(SlotStartStopTest, DataNodeStartWaitsUntilStarted) {
  Follower(2);
  Follower(3);
  const std::vector<fa_v1::SlotStatus> answers = {::fa_v1::Starting, ::fa_v1::Starting, ::fa_v1::Starting,
                                                  ::fa_v1::Started};
  // What the state held for node 1 when each poll came: "<status> <version>".
  std::vector<std::string> storedAtPoll;
  Mgmd(2).statusOf = [&](int32_t) -> base::Result<std::optional<fa_v1::SlotStatus>> {
    const std::optional<VireloSlotLiveInfo> live = Live(1);
    storedAtPoll.push_back(live ? agent_state::ToString(live->Status) + " " + live->RunningVireloVersion : "none");
    return std::optional<fa_v1::SlotStatus>(answers[std::min(storedAtPoll.size(), answers.size()) - 1]);
  };
  Mgmd(2).statusVersion = "8.0.36";
  StoreCluster(VireloSlotStatus::NOT_CONNECTED);

  base::Status st = actor_->StartAndWaitForSlot(Host(2), *Slot(1), true, Ini());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(Ndbd(3).starts.size(), 1u);
  EXPECT_EQ(Ndbd(3).starts[0].mgmconnectionstring(), Ini().GetMgmConnectionString());
  EXPECT_EQ(Ndbd(3).starts[0].nodeid(), 1);
  EXPECT_TRUE(Ndbd(3).starts[0].initial());
  EXPECT_EQ(Mgmd(2).statusNodeIds, (std::vector<int32_t>{1, 1, 1, 1}));
  ASSERT_EQ(storedAtPoll.size(), 4u);
  EXPECT_TRUE(storedAtPoll[0].starts_with("NOT_CONNECTED")) << storedAtPoll[0];
  EXPECT_EQ(std::vector<std::string>(storedAtPoll.begin() + 1, storedAtPoll.end()),
            std::vector<std::string>(3, "STARTING 8.0.36"));
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::STARTED, "8.0.36"}));
  EXPECT_EQ(Since(1), 10u);
  EXPECT_TRUE(Internal().NdbdStatePerNodeId->count(1)) << "the data node's configuration state";
  EXPECT_EQ(sleeper_.calls(), 3);
  EXPECT_EQ(sleeper_.total(), 9s);
  EXPECT_EQ(followers_.Calls().front(), Host(3) + " Ndbd.Start");
}

// A data node found in its start phases (a start the walk did not make) is
// waited for while it starts, unknown answers included: it ends started
// (STARTED at the reported version; its running-since clock stays) or not
// connected (the start failed: NOT_CONNECTED, for a restart to follow).
TEST_F(SlotStartStopTest, WaitWhileStartingEndsWithTheStart) {
  struct Case {
    const char* name;
    std::vector<std::optional<fa_v1::SlotStatus>> reported;
    bool started;
    VireloSlotLiveInfo live;
  };
  const Case cases[] = {
      {"start finishes", {::fa_v1::Starting, std::nullopt, ::fa_v1::Started}, true,
       {VireloSlotStatus::STARTED, "8.0.36"}},
      {"start fails", {::fa_v1::Starting, ::fa_v1::NotConnected}, false, {VireloSlotStatus::NOT_CONNECTED, ""}},
  };
  Follower(2);
  Mgmd(2).statusVersion = "8.0.36";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StoreCluster(VireloSlotStatus::STARTING);
    Mgmd(2).nodeStatus = c.reported;
    Mgmd(2).statusNodeIds.clear();
    base::Result<bool> started = actor_->WaitWhileStarting(base::Context::Background(), Host(2), *Slot(1));
    ASSERT_TRUE(started.ok()) << started.error().Text();
    EXPECT_EQ(*started, c.started);
    EXPECT_EQ(Live(1), c.live);
    EXPECT_EQ(Since(1), std::nullopt);
    EXPECT_EQ(Mgmd(2).statusNodeIds.size(), c.reported.size());
  }
}

// A slot that never shows up: the wait ends only through the status call
// made once its limit has passed (4 h for a data node, 300 s for a
// management server started through StartAndWaitForSlot, 40 min for a
// stop), after one call every 3 s.
TEST_F(SlotStartStopTest, WaitsEndAtTheirLimitsThroughTheFailingStatusCall) {
  struct Case {
    const char* name;
    std::function<base::Status(BaseActor&, SlotStartStopTest&)> run;
    fa_v1::SlotStatus reported;
    base::Duration limit;
    const char* wantPrefix;
  };
  const Case cases[] = {
      {"data-node start", [](BaseActor& a, SlotStartStopTest& t) {
         return a.WaitStart(base::Context::Background(), t.Host(2), *t.Slot(1));
       }, ::fa_v1::NotConnected, 4h, ""},
      {"management-server start", [](BaseActor& a, SlotStartStopTest& t) {
         return a.StartAndWaitForSlot(t.Host(2), *t.Slot(65), false, t.Ini());
       }, ::fa_v1::NotConnected, 300s,
       "failed waiting for ndb_mgm slot with node id 65 at ip 127.0.0.2 to start; reason: "},
      {"stop", [](BaseActor& a, SlotStartStopTest& t) { return a.WaitStop(t.Host(2), *t.Slot(1)); },
       ::fa_v1::Started, 40min, ""},
  };
  Follower(2);
  StoreCluster();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mgmd(2).nodeStatus = {c.reported};
    Mgmd(2).statusNodeIds.clear();
    const base::TimePoint start = clock_.Now();
    base::Status st = c.run(*actor_, *this);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(),
              std::string(c.wantPrefix) + "rpc error: code = DeadlineExceeded desc = context deadline exceeded");
    EXPECT_EQ(clock_.Now() - start, c.limit);
    EXPECT_EQ(Mgmd(2).statusNodeIds.size(), static_cast<size_t>(c.limit / 3s)) << "one served call every 3 s";
  }
  EXPECT_TRUE(capture_.Contains("Getting unexpected slot status 3.. let's hope this gets better"));
  EXPECT_TRUE(capture_.Contains("Node id 1 has slot status Started, which is not useable yet"));
}

// A stop skipped for an unavailable agent still waits on the management
// server, through statuses that are not usable yet (a reply without live
// information among them), until the node is reported not connected.
TEST_F(SlotStartStopTest, StopOfUnreachableHostStillWaitsForDisconnection) {
  Follower(2);
  Follower(3);
  Mgmd(2).nodeStatus = {::fa_v1::Started, std::nullopt, ::fa_v1::NotConnected};
  ClusterFixture f;
  f.Mgmd(65, At(Host(2)).Started()).Ndbd(1, At(Host(3)).Group(0).Started());
  f.Agent(Host(2)).Agent(Host(3), AgentSpec().Unavailable());
  Store(f);

  base::Status st = actor_->StopAndWaitForSlot(*Slot(1), Host(2));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(Ndbd(3).stops, 0);
  EXPECT_FALSE(capture_.Contains("stopping ndb_ndbd slot with node id 1"));
  EXPECT_EQ(Mgmd(2).statusNodeIds.size(), 3u);
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""}));
  EXPECT_TRUE(capture_.Contains("Node id 1 has slot status Unknown, which is not useable yet"));
}

TEST_F(SlotStartStopTest, StopsReachTheirHostsAndNotFoundEndsAWait) {
  Follower(2);
  Follower(3);
  Follower(4);
  StoreCluster(VireloSlotStatus::STARTED);
  Mgmd(2).nodeStatus = {::fa_v1::NotFound};
  Mgmd(2).statusVersion = "";

  base::Status st = actor_->StopAndWaitForSlot(*Slot(1), Host(2));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed waiting for ndb_ndbd slot with node id 1 at ip 127.0.0.3 to stop; reason: node id 1 has "
            "unexpectedly not been found");
  EXPECT_EQ(Ndbd(3).stops, 1);
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::NOT_FOUND, ""}));

  // The management server's own stop, and a MySQL server's: deregistered
  // first, then stopped with failures not ignored.
  ASSERT_TRUE(actor_->StopSlot(*Slot(65)).ok());
  EXPECT_EQ(Mgmd(2).stops, 1);
  ASSERT_TRUE(actor_->StopSlot(*Slot(67)).ok());
  EXPECT_EQ(Mysqld(4).stops, std::vector<bool>{false});
  const std::vector<std::string> calls = followers_.Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()),
            (std::vector<std::string>{Host(4) + " Mysqld.DeregisterMySQLdConsul", Host(4) + " Mysqld.Stop"}));

  Ndbd(3).stopFails = true;
  st = actor_->StopSlot(*Slot(1));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed stopping ndb_ndbd slot with node id 1 at ip 127.0.0.3; reason: rpc error: code = Unknown desc = "
            "ndbd unit failed to stop");
}

TEST_F(SlotStartStopTest, ManagementServerStartSendsTheConfiguration) {
  Follower(2);
  StoreCluster();
  ASSERT_TRUE(actor_->StartSlot(*Slot(65), true, Ini()).ok());
  ASSERT_EQ(Mgmd(2).starts.size(), 1u);
  EXPECT_EQ(Mgmd(2).starts[0].configini(), base::json::Encode(Ini()));
  EXPECT_EQ(Mgmd(2).starts[0].nodeid(), 65);
  EXPECT_TRUE(Mgmd(2).starts[0].initial());
  EXPECT_EQ(Live(65), (VireloSlotLiveInfo{VireloSlotStatus::STARTED, agent_state::testing::kVireloVersion}))
      << "a management-server start records nothing";

  Mgmd(2).startFails = true;
  base::Status st = actor_->StartSlot(*Slot(65), false, Ini());
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed starting ndb_mgm slot with node id 65 at ip 127.0.0.2; reason: rpc error: code = Unknown desc = "
            "mgmd unit failed");
}

TEST_F(SlotStartStopTest, StateTransformationTestCallsNoHost) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  StoreCluster();  // nothing listens on the hosts
  EXPECT_TRUE(actor_->StartMgmd(base::Context::Background(), Host(2), 65, Ini(), true).ok());
  EXPECT_TRUE(actor_->StopMgmd(base::Context::Background(), *Slot(65)).ok());
  EXPECT_TRUE(actor_->StopNdbd(base::Context::Background(), *Slot(1)).ok());
  EXPECT_FALSE(Live(1).has_value());
  ASSERT_TRUE(actor_->StartNdbd(base::Context::Background(), Host(3), 1, Ini().GetMgmConnectionString(), true).ok());
  EXPECT_TRUE(Internal().NdbdStatePerNodeId->count(1));
  ASSERT_TRUE(actor_->WaitStart(base::Context::Background(), Host(2), *Slot(1)).ok());
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::STARTED, "8.0.99"})) << "the installed version";
  EXPECT_EQ(Since(1), 10u);
  ASSERT_TRUE(actor_->WaitStop(Host(2), *Slot(1)).ok());
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""}));
  EXPECT_EQ(sleeper_.calls(), 0);
}

// Detached: each wait makes one real status call, whatever it reports, and
// records the expected outcome.
TEST_F(SlotStartStopTest, DetachedWaitsMakeOneStatusCall) {
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  Follower(2);
  Mgmd(2).nodeStatus = {::fa_v1::NotConnected};
  StoreCluster();
  ASSERT_TRUE(actor_->WaitStart(base::Context::Background(), Host(2), *Slot(1)).ok());
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::STARTED, "8.0.99"}));
  EXPECT_EQ(Since(1), 10u);
  Mgmd(2).nodeStatus = {::fa_v1::Started};
  ASSERT_TRUE(actor_->WaitStop(Host(2), *Slot(1)).ok());
  EXPECT_EQ(Live(1), (VireloSlotLiveInfo{VireloSlotStatus::NOT_CONNECTED, ""}));
  EXPECT_EQ(Mgmd(2).statusNodeIds.size(), 2u);
  EXPECT_EQ(sleeper_.calls(), 0);
}

}  // namespace
}  // namespace merrow::base_actor
