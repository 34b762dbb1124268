// One observation pass with the four real actors over the replicated state of
// a one-agent group, a scripted management service and a scripted follower
// on 127.0.0.2.
#include <gtest/gtest.h>

#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"
#include "http_client/testing/fake_management_service.h"
#include "leader_actions/base_actor/testing/fake_followers.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/observation_actions/observation_actors.h"
#include "raft/testing/cluster.h"

namespace merrow::observation_actions {
namespace {

using agent_state::VireloSlotStatus;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::VireloInstallation;
using base_actor::testing::LiveInfo;

class ObservationPassTest : public base_actor::testing::ToolkitTest {
 protected:
  ObservationPassTest() : ToolkitTest(false) {}
  void SetUp() override {
    ToolkitTest::SetUp();
    auto resources = std::make_shared<resource_manager::ResourceManager>(capture_.logger(), service_, sleeper_);
    actors_ = InitialiseObservationActors(actor_, resources);
  }
  // The actors let the toolkit go before the fixture waits for its tasks.
  ~ObservationPassTest() override { actors_.clear(); }
  void Store(std::optional<agent_state::ReconciliationState> rs) { ToolkitTest::Store(fixture_, rs); }

  std::shared_ptr<http_client::testing::FakeManagementService> service_ =
      std::make_shared<http_client::testing::FakeManagementService>();
  ClusterFixture fixture_;
  ActorList actors_;
  InterruptQueue interrupt_{1};
};

TEST_F(ObservationPassTest, PassOverHealthyHostsRefreshesTheState) {
  base_actor::testing::FakeCluster& host = followers_.Start(2);
  host.vireloVersion = "8.0.36";
  (*followers_.Mgmd(2).reply.mutable_liveinfopernodeid())[65] = LiveInfo(::fa_v1::Started);
  // The management service knows the host; the state does not yet.
  ClusterFixture reported;
  reported.ManagedVm("mgmd-0", Host(2), VireloInstallation::NDB_MGM, agent_state::testing::kZoneA);
  service_->get_current_vms.Always(
      http_client::CurrentVmsReply{reported.internal().ManagedVms, agent_state::ReconciliationState::AT_DESIRED_STATE});
  fixture_.Mgmd(65, At(Host(2)));
  fixture_.internal().VireloVersionInstalledPerIp = {{Host(9), "8.0.30"}};
  Store(std::nullopt);

  PassResult r = RunAllActions(capture_.logger(), actors_, interrupt_);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Text();
  EXPECT_FALSE(r.interrupted);

  const auto s = State();
  EXPECT_EQ(s.InternalState->ManagedVms, reported.internal().ManagedVms);
  EXPECT_EQ(s.InternalState->MerrowInfoPerIp->at(Host(2)), (agent_state::AgentInfo{true, "1.0", "1.0", 1}));
  // The host that was not asked keeps its entry.
  EXPECT_EQ(*s.InternalState->VireloVersionInstalledPerIp,
            (agent_state::VireloVersionInstalledPerIp{{Host(2), "8.0.36"}, {Host(9), "8.0.30"}}));
  EXPECT_EQ(s.InternalState->SlotLiveInfoPerNodeId->AsMap(),
            (std::map<int64_t, agent_state::VireloSlotLiveInfo>{{65, {VireloSlotStatus::STARTED, "8.0.35"}}}));
  const std::string eyes = "[\U0001F440 Observed ";
  EXPECT_EQ(UserLogs(), (std::vector<std::string>{
                            eyes + "0%]: Beginning to sync the VM manager",
                            eyes + "0%]: Successfully polled current VMs",
                            eyes + "30%]: Beginning to ping merrows from the internal & desired state",
                            eyes + "30%]: Starting to poll agent info on hosts [127.0.0.2]",
                            eyes + "30%]: Successfully pinged all merrows from internal & desired state",
                            eyes + "60%]: Beginning to query the installed Virelo versions on all available hosts",
                            eyes + "60%]: Starting to fetch installed Virelo versions",
                            eyes + "60%]: Successfully checked the installed Virelo version on all available hosts",
                            eyes + "90%]: Beginning to check for Virelo slot states",
                            eyes + "90%]: Checking all slot states now",
                            eyes + "90%]: Successfully checked slot states",
                            eyes + "100%]: Successfully ran through all observational actions",
                        }));
}

// At rest with the database not wanted running: no slot check, a bare
// prefix; with no available host nobody is asked for a version and the
// stored versions stay.
TEST_F(ObservationPassTest, NoSlotCheckWhileRestingWithTheDatabaseStopped) {
  followers_.Start(2);
  service_->get_current_vms.Always(
      http_client::CurrentVmsReply{agent_state::Vms{}, agent_state::ReconciliationState::AT_DESIRED_STATE});
  fixture_.desired().VireloRunning = false;
  fixture_.Mgmd(65, At(Host(2))).Agent(Host(2), agent_state::testing::AgentSpec().Unavailable());
  fixture_.internal().VireloVersionInstalledPerIp = {{Host(2), "8.0.30"}};
  followers_.Cluster(2).agentFailures = -1;
  Store(agent_state::ReconciliationState::AT_DESIRED_STATE);

  PassResult r = RunAllActions(capture_.logger(), actors_, interrupt_);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Text();
  const auto s = State();
  EXPECT_EQ(*s.InternalState->VireloVersionInstalledPerIp, (agent_state::VireloVersionInstalledPerIp{{Host(2), "8.0.30"}}));
  EXPECT_EQ(followers_.Cluster(2).versionCalls, 0);
  EXPECT_EQ(followers_.Mgmd(2).calls.load(), 0);
  auto logs = UserLogs();
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2], "[\U0001F440 Observed 90%]: ");
  EXPECT_EQ(logs.back(), "[\U0001F440 Observed 100%]: Successfully ran through all observational actions");
}

// The first failing actor ends the pass; its user log shows the outermost
// failed step, its developer log the whole chain.
TEST_F(ObservationPassTest, FailuresEndThePass) {
  followers_.Start(2).versionFails = true;
  fixture_.Agent(Host(2));
  service_->get_current_vms.Always(
      http_client::CurrentVmsReply{std::nullopt, agent_state::ReconciliationState::AT_DESIRED_STATE});
  Store(std::nullopt);
  PassResult r = RunAllActions(capture_.logger(), actors_, interrupt_);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Text(),
            "observational actor SyncVmManagerActor failed; reason: failed polling current VMs; reason: the VM "
            "manager reported no list of current VMs");
  EXPECT_EQ(State().CurrentUserLog, "[\U0001F440 Observed 0%]: failed polling current VMs");
  EXPECT_EQ(followers_.Cluster(2).agentCalls, 0);

  service_->get_current_vms.Always(
      http_client::CurrentVmsReply{agent_state::Vms{}, agent_state::ReconciliationState::AT_DESIRED_STATE});
  r = RunAllActions(capture_.logger(), actors_, interrupt_);
  ASSERT_FALSE(r.status.ok());
  const std::string chain =
      "failed to get installed Virelo versions per VM; reason: error executing parallel func on ip 127.0.0.2; "
      "reason: rpc error: code = Unknown desc = database link unusable";
  EXPECT_EQ(r.status.error().Text(), "observational actor GetInstalledVireloVersionActor failed; reason: " + chain);
  const auto s = State();
  EXPECT_EQ(s.CurrentUserLog, "[\U0001F440 Observed 60%]: failed to get installed Virelo versions per VM");
  EXPECT_EQ(s.DeveloperErrorMessage, chain);
}

}  // namespace
}  // namespace merrow::observation_actions
