// MySQL server start, readiness, stop and Consul registration against
// scripted hosts on loopback addresses; readiness pauses run in virtual time.
#include <gtest/gtest.h>

#include "leader_actions/base_actor/testing/toolkit_fixture.h"

namespace merrow::base_actor {
namespace {

using namespace std::chrono_literals;
using agent_state::ConsulStatus;
using agent_state::VireloSlotLiveInfo;
using agent_state::VireloSlotStatus;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;

constexpr auto kAlive = ::fa_v1::CheckMysqldStatusReply::ServiceAlive;
constexpr auto kReady = ::fa_v1::CheckMysqldStatusReply::ServiceReady;
constexpr auto kNotRunning = ::fa_v1::CheckMysqldStatusReply::ServiceNotRunning;

class MysqldOpsTest : public testing::ToolkitTest {
 public:
  // Management server 65 on 127.0.0.2; MySQL servers 67, 68, 69 on
  // 127.0.0.3 (68 inactive elsewhere would not count) and 70 on 127.0.0.4.
  void StoreCluster(const std::string& headNode = "", bool postInit = false) {
    ClusterFixture f;
    f.Mgmd(65, At(Host(2)).Started())
        .Mysqld(67, At(Host(3)))
        .Mysqld(68, At(Host(3)))
        .Mysqld(69, At(Host(3)))
        .Mysqld(70, At(Host(4)))
        .Mysqld(71, At(Host(3)).Inactive());
    for (int n : {2, 3, 4}) f.Agent(Host(n));
    f.internal().VireloVersionInstalledPerIp = agent_state::VireloVersionInstalledPerIp{{Host(3), "8.0.99"}};
    if (postInit) f.internal().PostInitPerIp = agent_state::PostInitPerIp{{Host(3), true}};
    if (!headNode.empty()) {
      f.desired().BrimlakeNodeIp = headNode;
      f.desired().SearchDomain = "example.internal";
    }
    Store(f);
  }
  std::optional<ConsulStatus> Consul(const std::string& ip) {
    agent_state::InternalState in = Internal();
    if (!in.MySQLdConsulStatusPerIp || !in.MySQLdConsulStatusPerIp->count(ip)) return std::nullopt;
    return in.MySQLdConsulStatusPerIp->at(ip);
  }
};

// One start for all active slots of the host; alive, alive, ready: STARTING
// twice with 2 s pauses, then running since and STARTED at the installed
// version for every slot of the host; no Consul call without a head node.
TEST_F(MysqldOpsTest, StartWaitsUntilReadyOverOneConnection) {
  Follower(3);
  Mysqld(3).readiness = {kAlive, kAlive, kReady};
  StoreCluster();

  base::Status st = actor_->StartAndWaitForMysqld(base::Context::Background(), Host(3), State());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  ASSERT_EQ(Mysqld(3).starts.size(), 1u);
  const ::fa_v1::MySQLdStartParams& p = Mysqld(3).starts[0];
  EXPECT_TRUE(p.initial());
  EXPECT_EQ(std::vector<int32_t>(p.nodeids().begin(), p.nodeids().end()), (std::vector<int32_t>{67, 68, 69}));
  EXPECT_EQ(p.mgmconnectionstring(), Internal().ConfigIni->GetMgmConnectionString());
  EXPECT_EQ(Mysqld(3).checks, 3);
  EXPECT_EQ(sleeper_.calls(), 2);
  EXPECT_EQ(sleeper_.total(), 4s);
  for (int64_t id : {67, 68, 69}) {
    EXPECT_EQ(Live(id), (VireloSlotLiveInfo{VireloSlotStatus::STARTED, "8.0.99"})) << id;
    EXPECT_EQ(Internal().VireloRunningSincePerSlot->at(id), 10u) << id;
  }
  EXPECT_FALSE(Live(70).has_value());
  EXPECT_TRUE(Internal().ApiStatePerIp->count(Host(3)));
  EXPECT_EQ(Mysqld(3).reregistrations, 0);
  int alive = 0;
  for (const std::string& line : capture_.Lines()) {
    if (line.find("MySQLd on host '127.0.0.3' is alive, but not ready yet. Waiting...") != std::string::npos) ++alive;
  }
  EXPECT_EQ(alive, 2);
  // One dial for the start, one for the whole wait.
  const std::vector<std::string> calls = followers_.Calls();
  EXPECT_EQ(calls.front(), Host(3) + " Mysqld.Start");
}

// A failed or never-ending readiness wait records NOT_FOUND for the host's
// slots. Without a deadline of its caller the wait gives up after 1200 s.
TEST_F(MysqldOpsTest, ReadinessFailuresAndTheBoundWithoutDeadline) {
  struct Case {
    const char* name;
    std::vector<fa_v1::CheckMysqldStatusReplyServiceStatus> readiness;
    std::string wantReason;
    base::Duration waited;
  };
  const Case cases[] = {
      {"not running", {kAlive, kNotRunning}, "received unexpected status from MySQLd: ServiceNotRunning", 2s},
      {"alive for ever",
       {kAlive},
       "error polling for MySQLd readiness on host '127.0.0.3'; reason: rpc error: code = DeadlineExceeded desc = "
       "context deadline exceeded",
       1200s},
  };
  Follower(3);
  StoreCluster();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Mysqld(3).readiness = c.readiness;
    Mysqld(3).checks = 0;
    const base::TimePoint start = clock_.Now();
    base::Status st = actor_->StartAndWaitForMysqld(base::Context::Background(), Host(3), State());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), "failed waiting for MySQLd on host '127.0.0.3' to start; reason: " + c.wantReason);
    EXPECT_EQ(clock_.Now() - start, c.waited);
    for (int64_t id : {67, 68, 69}) EXPECT_EQ(Live(id)->Status, VireloSlotStatus::NOT_FOUND) << id;
  }
  EXPECT_EQ(Mysqld(3).checks, 600) << "one served check every 2 s";
}

TEST_F(MysqldOpsTest, StartReregistersWhenTheHeadNodeIsSet) {
  struct Case {
    fa_v1::ConsulStatus reported;
    std::optional<ConsulStatus> want;
    const char* wantError;  // "" for success
  };
  const Case cases[] = {
      {::fa_v1::Registered, ConsulStatus::REGISTERED, ""},
      {::fa_v1::Deregistered, ConsulStatus::DEREGISTERED,
       "consul status of MySQLd on host '127.0.0.3' is still 'Deregistered' after having requested a re-register"},
      {::fa_v1::NeverRegistered, std::nullopt, ""},
  };
  Follower(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(fa_v1::ToString(c.reported));
    StoreCluster("10.1.1.1");
    Mysqld(3).reregistered = c.reported;
    base::Status st = actor_->StartAndWaitForMysqld(base::Context::Background(), Host(3), State());
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.wantError);
    EXPECT_EQ(Consul(Host(3)), c.want);
  }
  EXPECT_EQ(Mysqld(3).reregistrations, 3);
}

// Every stop deregisters first; a server still registered is not stopped.
TEST_F(MysqldOpsTest, StopDeregistersFirst) {
  struct Case {
    fa_v1::ConsulStatus reported;
    std::optional<ConsulStatus> want;
    bool stopped;
    const char* wantError;
  };
  const Case cases[] = {
      {::fa_v1::Deregistered, ConsulStatus::DEREGISTERED, true, ""},
      {::fa_v1::NeverRegistered, std::nullopt, true, ""},
      {::fa_v1::Registered, ConsulStatus::REGISTERED, false,
       "the MySQLd on host '127.0.0.3' is still registered with Consul"},
  };
  Follower(3);
  for (const Case& c : cases) {
    SCOPED_TRACE(fa_v1::ToString(c.reported));
    StoreCluster();
    Mysqld(3).deregistered = c.reported;
    Mysqld(3).stops.clear();
    base::Status st = actor_->StopMySQLd(base::Context::Background(), *Slot(67), true);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.wantError);
    EXPECT_EQ(Consul(Host(3)), c.want);
    EXPECT_EQ(Mysqld(3).stops, c.stopped ? std::vector<bool>{true} : std::vector<bool>{});
  }
  EXPECT_TRUE(capture_.Contains("MySQLd on host '127.0.0.3' was never registered with Consul."));
}

TEST_F(MysqldOpsTest, StateTransformationTestCallsNoHost) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  for (bool postInit : {false, true}) {
    SCOPED_TRACE(postInit);
    StoreCluster("10.1.1.1", postInit);  // nothing listens on the hosts
    ASSERT_TRUE(actor_->StartAndWaitForMysqld(base::Context::Background(), Host(3), State()).ok());
    EXPECT_EQ(Live(67), (VireloSlotLiveInfo{VireloSlotStatus::STARTED, "8.0.99"}));
    EXPECT_TRUE(Internal().ApiStatePerIp->count(Host(3)));
    EXPECT_EQ(Consul(Host(3)), postInit ? std::optional(ConsulStatus::REGISTERED) : std::nullopt);
    ASSERT_TRUE(actor_->StopMySQLd(base::Context::Background(), *Slot(67), false).ok());
    EXPECT_EQ(Consul(Host(3)), postInit ? std::optional(ConsulStatus::DEREGISTERED) : std::nullopt);
  }
}

}  // namespace
}  // namespace merrow::base_actor
