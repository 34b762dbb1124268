// Software installation and post-init against fake followers on loopback
// addresses; pauses run in virtual time.
#include <gtest/gtest.h>

#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/testing/fake_followers.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "raft/testing/cluster.h"
#include "testing/eventually.h"

namespace merrow::base_actor {
namespace {

using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using testing::FakeCluster;

std::string HostN(int n) { return raft::testing::LoopbackHost(n); }

// Nothing listens here.
const std::string kDeadHost = HostN(99);

class NewHostToolkitTest : public testing::ToolkitTest {
 protected:
  std::map<std::string, std::string> Installed() {
    auto s = State();
    return s.InternalState->VireloVersionInstalledPerIp ? *s.InternalState->VireloVersionInstalledPerIp
                                                        : std::map<std::string, std::string>{};
  }
};

const std::string kDove = "[\U0001F54A\uFE0F Reconciliated 0%]: ";

TEST_F(NewHostToolkitTest, EmptyHostListsCallNobody) {
  ClusterFixture f;
  Store(f);
  ASSERT_TRUE(actor_->InstallNewAgentParallel({}, "http://x/a.tgz", "1.1").ok());
  ASSERT_TRUE(actor_->InstallNewVireloAll({}, "http://x/v.tgz", "8.0.36").ok());
  EXPECT_EQ(UserLogs(), (std::vector<std::string>{
                            kDove + "Installing new merrow of version 1.1 on hosts []",
                            kDove + "Finished installing new merrow on hosts []",
                            kDove + "Installing new Virelo version '8.0.36' on hosts []",
                            kDove + "Finished installing Virelo version '8.0.36' on hosts []",
                        }));
  EXPECT_TRUE(capture_.Contains("Installing Virelo on 0 hosts took"));
}

// All hosts at once: the versions of the hosts that answered are recorded,
// the request carries version and link, and an unreachable host fails the
// install, is recorded unavailable, and the timing is logged all the same.
TEST_F(NewHostToolkitTest, InstallsAtOnceRecordWhatTheHostsReport) {
  FakeCluster& a = followers_.Start(2);
  FakeCluster& b = followers_.Start(3);
  ClusterFixture f;
  f.Agent(HostN(2)).Agent(HostN(3)).Agent(kDeadHost);
  f.internal().VireloVersionInstalledPerIp = {{HostN(2), "8.0.30"}};
  Store(f);

  ASSERT_TRUE(actor_->InstallNewVireloAll({HostN(2), HostN(3)}, "http://x/v.tgz", "8.0.36").ok());
  EXPECT_EQ(Installed(), (std::map<std::string, std::string>{{HostN(2), "8.0.36"}, {HostN(3), "8.0.36"}}));
  ASSERT_EQ(a.vireloInstalls.size(), 1u);
  EXPECT_EQ(a.vireloInstalls[0].softwareversion(), "8.0.36");
  EXPECT_EQ(a.vireloInstalls[0].downloadlink(), "http://x/v.tgz");
  EXPECT_TRUE(capture_.Contains("Message from host '127.0.0.2': Successfully installed new Virelo binaries"));

  ASSERT_TRUE(actor_->InstallNewAgentParallel({HostN(2)}, "http://x/a.tgz", "1.1").ok());
  EXPECT_EQ(State().InternalState->MerrowInfoPerIp->at(HostN(2)).VersionInstalled, "1.1");
  EXPECT_EQ(b.agentInstalls.size(), 0u);

  base::Status st = actor_->InstallNewVireloAll({HostN(2), kDeadHost}, "http://x/v.tgz", "8.0.37");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to install new Virelo; reason: error executing parallel func on ip "
                                    "127.0.0.99; reason: failed to dial gRPC connection",
                                    0),
            0u)
      << st.error().Text();
  EXPECT_FALSE(State().InternalState->MerrowInfoPerIp->at(kDeadHost).Available);
  EXPECT_FALSE(capture_.Contains("Finished installing Virelo version '8.0.37'"));
  EXPECT_TRUE(capture_.Contains("Installing Virelo on 2 hosts took"));

  st = actor_->InstallNewAgentParallel({kDeadHost}, "http://x/a.tgz", "1.2");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind(
                "failed to install new merrow; reason: error executing parallel func on ip 127.0.0.99; reason: ", 0),
            0u)
      << st.error().Text();
}

// A fan-out that ends at the first failure leaves the slower hosts running:
// one that succeeds afterwards still records its version.
TEST_F(NewHostToolkitTest, LateSuccessOfAFailedFanOutIsRecorded) {
  FakeCluster& slow = followers_.Start(2);
  slow.holdInstalls = true;
  followers_.Start(3).installError = "download failed";
  ClusterFixture f;
  f.Agent(HostN(2)).Agent(HostN(3));
  Store(f);

  base::Status st = actor_->InstallNewVireloAll({HostN(2), HostN(3)}, "http://x/v.tgz", "8.0.36");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to install new Virelo; reason: error executing parallel func on ip 127.0.0.3; reason: rpc error: "
            "code = Unknown desc = download failed");
  EXPECT_TRUE(Installed().empty());
  slow.Release();
  EXPECT_TRUE(merrow::testing::Eventually([&] { return Installed().contains(HostN(2)); }));
  EXPECT_EQ(Installed(), (std::map<std::string, std::string>{{HostN(2), "8.0.36"}}));
}

// In the container test mode the hosts install one after another and the
// first failure ends the walk; detached hosts install at once all the same.
TEST_F(NewHostToolkitTest, ContainerModeInstallsHostByHost) {
  FakeCluster& first = followers_.Start(2);
  FakeCluster& second = followers_.Start(3);
  FakeCluster& third = followers_.Start(4);
  second.installError = "tarball unreadable";
  ClusterFixture f;
  f.Agent(HostN(2)).Agent(HostN(3)).Agent(HostN(4));
  Store(f);
  config_.Set(configuration::DOCKER_TEST, true);

  base::Status st = actor_->InstallNewVireloAll({HostN(2), HostN(3), HostN(4)}, "http://x/v.tgz", "8.0.36");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(),
            "failed to install new Virelo on host '127.0.0.3'; reason: rpc error: code = Unknown desc = tarball "
            "unreadable");
  EXPECT_EQ(Installed(), (std::map<std::string, std::string>{{HostN(2), "8.0.36"}}));
  EXPECT_EQ(third.InstallCalls(), 0);
  EXPECT_TRUE(capture_.Contains("Installing Virelo on 3 hosts took"));

  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  st = actor_->InstallNewVireloAll({HostN(2), HostN(3), HostN(4)}, "http://x/v.tgz", "8.0.37");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to install new Virelo; reason: error executing parallel func on ip "
                                    "127.0.0.3",
                                    0),
            0u);
  EXPECT_TRUE(merrow::testing::Eventually([&] { return third.InstallCalls() == 1 && first.InstallCalls() == 2; }));
}

TEST_F(NewHostToolkitTest, StateTransformationRecordsWithoutCalls) {
  FakeCluster& host = followers_.Start(2);
  ClusterFixture f;
  f.Agent(HostN(2));
  Store(f);
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  ASSERT_TRUE(actor_->InstallNewVireloAll({HostN(2), HostN(7)}, "http://x/v.tgz", "8.0.36").ok());
  ASSERT_TRUE(actor_->InstallNewAgentParallel({HostN(2)}, "http://x/a.tgz", "1.1").ok());
  EXPECT_EQ(Installed(), (std::map<std::string, std::string>{{HostN(2), "8.0.36"}, {HostN(7), "8.0.36"}}));
  EXPECT_EQ(State().InternalState->MerrowInfoPerIp->at(HostN(2)).VersionInstalled, "1.1");
  EXPECT_EQ(host.InstallCalls(), 0);
}

// ---- second looks ----

// Hosts are pinged 5 s apart until they answer or the time is up; an answer
// records the host available, and a host that never answers is left out.
TEST_F(NewHostToolkitTest, PingAgainUntilAnsweredOrTheTimeIsUp) {
  FakeCluster& mute = followers_.Start(2);
  mute.pingFails = true;
  FakeCluster& back = followers_.Start(3);
  ClusterFixture f;
  f.Agent(HostN(2), agent_state::testing::AgentSpec().Unavailable())
      .Agent(HostN(3), agent_state::testing::AgentSpec().Unavailable());
  Store(f);
  EXPECT_EQ(actor_->PingAgain({HostN(2), HostN(3)}, std::chrono::seconds(12)), (std::vector<std::string>{HostN(3)}));
  EXPECT_EQ(mute.pings, 4);  // at 0, 5, 10 and 15 s
  EXPECT_EQ(back.pings, 1);
  EXPECT_TRUE(State().InternalState->MerrowInfoPerIp->at(HostN(3)).Available);
  EXPECT_TRUE(capture_.Contains("Host '127.0.0.2' recorded unavailable did not answer again"));

  EXPECT_TRUE(actor_->PingAgain({kDeadHost}, std::chrono::seconds(0)).empty());
  EXPECT_FALSE(State().InternalState->MerrowInfoPerIp->at(kDeadHost).Available);

  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  EXPECT_TRUE(actor_->PingAgain({HostN(3)}, std::chrono::seconds(12)).empty());
  EXPECT_EQ(back.pings, 1);
}

// ---- post-init ----

class PostInitToolkitTest : public NewHostToolkitTest {
 protected:
  // Three hosts of the config.ini that have not run post-init; the platform's
  // head node named.
  void StoreThreeHosts() {
    for (int n : {2, 3, 4}) followers_.Start(n);
    fixture_.Mgmd(65, At(HostN(2))).Ndbd(1, At(HostN(3)).Group(0)).Mysqld(67, At(HostN(4)));
    fixture_.Agent(HostN(2)).Agent(HostN(3)).Agent(HostN(4));
    fixture_.desired().BrimlakeNodeIp = "10.9.9.9";
    fixture_.desired().SearchDomain = "brim.internal";
    Store(fixture_);
    order_ = State().GetIpsToRunPostInit();
    ASSERT_EQ(order_.size(), 3u);
  }
  FakeCluster& Nth(size_t i) { return followers_.Cluster(std::stoi(order_[i].substr(order_[i].rfind('.') + 1))); }
  std::map<std::string, bool> Joined() {
    auto s = State();
    return s.InternalState->PostInitPerIp ? *s.InternalState->PostInitPerIp : std::map<std::string, bool>{};
  }

  ClusterFixture fixture_;
  std::vector<std::string> order_;
};

TEST_F(PostInitToolkitTest, HostsJoinOneAfterAnotherAndTheFirstFailureEndsTheWalk) {
  StoreThreeHosts();
  Nth(1).postInitError = "join script failed";
  const base::TimePoint start = clock_.Now();
  base::Status st = actor_->PostInitNewNodesToBrimlakeCluster();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "rpc error: code = Unknown desc = join script failed");
  EXPECT_EQ(Joined(), (std::map<std::string, bool>{{order_[0], true}}));
  EXPECT_EQ(Nth(2).postInits.size(), 0u);
  ASSERT_EQ(Nth(0).postInits.size(), 1u);
  EXPECT_EQ(Nth(0).postInits[0].brimlakenodeip(), "10.9.9.9");
  EXPECT_EQ(Nth(0).postInits[0].searchdomain(), "brim.internal");
  // One pause, after the host that succeeded.
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(3));
  EXPECT_EQ(State().CurrentUserLog, kDove + base::Sprintf("Requesting hosts %v to run Brimlake post-init", order_));

  // The next run asks only the hosts still listed, and pauses after each.
  Nth(1).postInitError.clear();
  ASSERT_TRUE(actor_->PostInitNewNodesToBrimlakeCluster().ok());
  EXPECT_EQ(Nth(0).postInits.size(), 1u);
  EXPECT_EQ(Joined().size(), 3u);
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(9));
  // The MySQL server's host is registered with Consul as it joins.
  EXPECT_EQ(State().InternalState->MySQLdConsulStatusPerIp->at(HostN(4)), agent_state::ConsulStatus::REGISTERED);

  // Nothing left: no message, no call, no pause.
  const auto logs = UserLogs().size();
  ASSERT_TRUE(actor_->PostInitNewNodesToBrimlakeCluster().ok());
  EXPECT_EQ(UserLogs().size(), logs);
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(9));
}

TEST_F(PostInitToolkitTest, TestModesAndAnEmptyHeadNode) {
  StoreThreeHosts();
  const base::TimePoint start = clock_.Now();
  ASSERT_TRUE(actor_->BrimlakePostInit(base::Context::Background(), HostN(2), "", "brim.internal").ok());
  EXPECT_TRUE(Joined().empty());
  EXPECT_EQ(Nth(0).postInits.size(), 0u);

  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  ASSERT_TRUE(actor_->PostInitNewNodesToBrimlakeCluster().ok());
  EXPECT_EQ(Joined().size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Nth(i).postInits.size(), 0u);
  EXPECT_EQ(clock_.Now(), start);
}

}  // namespace
}  // namespace merrow::base_actor
