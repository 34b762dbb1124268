// The managed-host, clean-up, software and post-init actors over the
// replicated state of a one-agent group, a scripted management service and
// scripted followers on 127.0.0.2 and up. Pauses run in virtual time.
#include <gtest/gtest.h>


#include "agent_state/testing/cluster_fixture.h"
#include "agent_state/testing/fake_link_probe.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "http_client/testing/fake_management_service.h"
#include "leader_actions/base_actor/testing/fake_followers.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/reconciliation_actions/managed_host_actors.h"
#include "leader_actions/reconciliation_actions/post_init_actor.h"
#include "leader_actions/reconciliation_actions/software_actors.h"
#include "raft/testing/cluster.h"

namespace merrow::reconciliation_actions {
namespace {

using agent_state::AgentInfo;
using agent_state::DesiredVms;
using agent_state::ReconciliationState;
using agent_state::Vms;
using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::kZoneA;
using agent_state::testing::kZoneB;
using agent_state::testing::VireloInstallation;
using base_actor::testing::FakeCluster;

std::string H(int n) { return raft::testing::LoopbackHost(n); }

// Tests describe the wanted state in fixture_ and copy it into the replicated state with Store().
// A later change to fixture_ has no effect on the actors until it is stored again, and what an
// actor writes to the replicated state does not flow back into fixture_.
class NewHostActorsTest : public base_actor::testing::ToolkitTest {
 protected:
  // The base set-up has to come first, because the resource manager is built from the base
  // fixture's log capture and sleeper. Sharing that sleeper lets the manager's pauses run in the
  // same virtual time as the toolkit's.
  void SetUp() override {
    ToolkitTest::SetUp();
    resources_ = std::make_shared<resource_manager::ResourceManager>(capture_.logger(), service_, sleeper_);
  }
  // Replaces the replicated state by the fixture's.
  void Store() { ToolkitTest::Store(fixture_); }
  // Runs the actor as the walk does: decision on a fresh state, then action.
  std::optional<base_actor::ActionOutput> Run(ReconciliationActor& actor) {
    // An empty optional means that the actor saw nothing to do, which differs from an output
    // carrying an error. Tests therefore assert on the optional before they look into the output.
    if (!actor.IsActionRequired(State())) return std::nullopt;
    return actor.PerformAction();
  }
  // Every managed host of the desired state but the second MySQL-server host,
  // on 127.0.0.2 to 127.0.0.6, with answering followers.
  void AllHostsButOne() {
    // The data-node hosts cover zones A and B, but the only MySQL-server host is in zone A. The
    // gap an actor finds is thus one MYSQLD host in zone B, and tests that want no gap add
    // "mysqld-1" there.
    fixture_.Host("mgmd-0", H(2), VireloInstallation::NDB_MGM, kZoneA)
        .Host("ndbd-0", H(3), VireloInstallation::NDB_NDBD, kZoneA)
        .Host("ndbd-1", H(4), VireloInstallation::NDB_NDBD, kZoneB)
        .Host("mysqld-0", H(5), VireloInstallation::MYSQLD, kZoneA)
        .Host("api-0", H(6), VireloInstallation::NDB_API, kZoneA);
    for (int n = 2; n <= 6; ++n) followers_.Start(n);
  }

  // The same object is handed to the resource manager in SetUp, so a test can script replies and
  // read recorded calls here while the actor talks to it through resources_.
  std::shared_ptr<http_client::testing::FakeManagementService> service_ =
      std::make_shared<http_client::testing::FakeManagementService>();
  std::shared_ptr<resource_manager::ResourceManager> resources_;
  ClusterFixture fixture_;
};

// The settled service reporting `vms`.
http_client::CurrentVmsReply Settled(std::optional<Vms> vms) {
  // Passing nullopt gives a settled reply without any list, which the actors treat as an error. An
  // empty Vms is a real answer, the one expected after every host has been discarded.
  return {std::move(vms), ReconciliationState::AT_DESIRED_STATE};
}

// The lists posted, in order.
std::vector<DesiredVms> Posted(http_client::testing::FakeManagementService& service) {
  std::vector<DesiredVms> out;
  // Each recorded call is a tuple of the arguments, here just the one list, hence the binding with
  // a single name. The lists are copied out, so the result stays valid when further calls are
  // recorded.
  for (const auto& [vms] : service.post_desired_vms.Calls()) out.push_back(vms);
  return out;
}

// The hosts of `posted`, with the addresses of `known` and 127.0.0.7 for a
// new one.
Vms WithAddresses(const DesiredVms& posted, const Vms& known) {
  Vms out;
  for (const agent_state::DesiredVm& d : posted) {
    agent_state::VM vm;
    // Assigns only the DesiredVm part of the VM. The fields that VM adds keep their defaults, and
    // the address is filled in below.
    static_cast<agent_state::DesiredVm&>(vm) = d;
    Vms same = known.FilterByAlias(d.VmAlias);
    vm.Ip = same.empty() ? H(7) : same[0].Ip;
    out.push_back(vm);
  }
  return out;
}

// ---- comparison of the hosts sent and reported ----

TEST(CompareVmsTest, SortedByAliasWithSortedPortsAndAbsentPortsAreNotEmpty) {
  ClusterFixture f;
  // The hosts are added against alias order on purpose: b-host is at index 0 and a-host at index
  // 1. A comparison that relied on the given order would fail the first case.
  f.ManagedVm("b-host", "10.0.0.2", VireloInstallation::NDB_MGM, kZoneA)
      .ManagedVm("a-host", "10.0.0.1", VireloInstallation::MYSQLD, kZoneB);
  const Vms hosts = *f.internal().ManagedVms;
  struct Case {
    const char* name;
    std::function<void(DesiredVms&, Vms&)> change;
    // Only a fragment that the diff text must contain, such as the name of the differing field, so
    // the cases do not depend on the full layout of the diff.
    std::string wantDiff;  // empty: equal
  };
  const Case cases[] = {
      {"another order, ports in another order",
       [](DesiredVms& d, Vms& r) {
         // Index 1 of the desired list is a-host. After the swap a-host is at index 0 of the
         // report, so both port lists belong to the same host and hold 22 and 3306 in opposite
         // orders. Equality here needs both the hosts and their ports to be sorted.
         d[1].OpenPorts = std::vector<uint16_t>{22, 3306};
         std::swap(r[0], r[1]);
         r[0].OpenPorts = std::vector<uint16_t>{3306, 22};
       },
       ""},
      {"another machine type", [](DesiredVms&, Vms& r) { r[1].VmType = "tiny"; }, ".VmType"},
      {"absent ports against none",
       [](DesiredVms& d, Vms& r) {
         // An empty port list on one side and no list at all on the other count as a difference,
         // so the comparison must not fold the two into one value.
         d[0].OpenPorts = std::vector<uint16_t>{};
         r[0].OpenPorts.reset();
       },
       ".OpenPorts"},
      {"one host missing", [](DesiredVms&, Vms& r) { r.pop_back(); }, "[1]"},
      {"both empty",
       [](DesiredVms& d, Vms& r) {
         d.clear();
         r.clear();
       },
       ""},
  };
  for (const Case& c : cases) {
    // Each case starts from fresh copies, because the change functions edit both lists in place.
    DesiredVms desired = hosts.ToDesired();
    Vms reported = hosts;
    c.change(desired, reported);
    base::Status st = CompareDesiredAndReportedVms(desired, reported);
    if (c.wantDiff.empty()) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on an ok status.
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
      continue;
    }
    ASSERT_FALSE(st.ok()) << c.name;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test. A result of 0 means that the text begins with the fixed message, and npos means that
    // it does not.
    EXPECT_EQ(st.error().Text().rfind("desired VMs are not equal to VMs received from VM manager; reason: diff "
                                      "between desired VMs and received VMs:\n",
                                      0),
              0u)
        << c.name;
    EXPECT_NE(st.error().Text().find(c.wantDiff), std::string::npos) << c.name << ": " << st.error().Text();
  }
}

// ---- RequestNewVmsActor ----

TEST_F(NewHostActorsTest, RequestPostsTheWholeListStoresTheReportAndPingsTheNewHost) {
  AllHostsButOne();
  Store();
  RequestNewVmsActor actor(2, actor_, resources_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  EXPECT_TRUE(capture_.Contains("Risking downtime for ndbds: false"));
  EXPECT_TRUE(capture_.Contains("Risking downtime for MySQLds: false"));
  // Five hosts, taken before the action so that the posted and the stored lists can be compared
  // with what existed earlier.
  const Vms before = *fixture_.internal().ManagedVms;
  service_->post_desired_vms.Always(base::Ok());
  // The reply is computed when the service is asked, since the alias of the new host is known only
  // from the posted list. This relies on the actor posting before it asks; with nothing posted,
  // back() would be called on an empty vector.
  service_->get_current_vms.Always([&]() -> base::Result<http_client::CurrentVmsReply> {
    return Settled(WithAddresses(Posted(*service_).back(), before));
  });
  // The follower for the new address has to be running before the action, because the actor pings
  // the host within PerformAction.
  FakeCluster& newHost = followers_.Start(7);
  // Pauses are left out while the configuration says unit test. Turning that off makes the wait
  // for the new host happen, in virtual time, so the 15 s checked at the end cost no real time.
  config_.SetIsUnitTest(false);
  const base::TimePoint start = clock_.Now();

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully requested required resources");
  ASSERT_EQ(Posted(*service_).size(), 1u);
  const DesiredVms posted = Posted(*service_)[0];
  ASSERT_EQ(posted.size(), 6u);
  // The five existing hosts go out unchanged and in their old order, with the new one appended.
  // The service receives the complete list and not just the addition, so a host missing from it
  // would no longer be asked for.
  EXPECT_EQ(DesiredVms(posted.begin(), posted.begin() + 5), before.ToDesired());
  EXPECT_EQ(posted[5].VireloInstallation, VireloInstallation::MYSQLD);
  EXPECT_EQ(posted[5].AvailabilityZone, kZoneB);
  EXPECT_EQ(*State().InternalState->ManagedVms, WithAddresses(posted, before));
  EXPECT_EQ(newHost.pings, 1);
  EXPECT_TRUE(State().InternalState->MerrowInfoPerIp->at(H(7)).Available);
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(15));
}

// A report that differs is stored all the same, and the actor fails without
// waiting or pinging.
TEST_F(NewHostActorsTest, RequestStoresADifferingReportAndFails) {
  AllHostsButOne();
  Store();
  RequestNewVmsActor actor(2, actor_, resources_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  Vms reported = *fixture_.internal().ManagedVms;
  // One field of the first host is enough for a mismatch, while the number of hosts and their
  // aliases still agree.
  reported[0].VmType = "tiny";
  service_->post_desired_vms.Always(base::Ok());
  service_->get_current_vms.Then(Settled(reported));
  const base::TimePoint start = clock_.Now();

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  // The user sees the text in front of "; reason:", and the developer text goes on with the diff
  // that names the field.
  EXPECT_EQ(out.GetUserMessage(), "desired VMs are not equal to VMs received from VM manager");
  EXPECT_NE(out.DeveloperError->Text().find(".VmType"), std::string::npos) << out.DeveloperError->Text();
  EXPECT_EQ(*State().InternalState->ManagedVms, reported);
  EXPECT_EQ(clock_.Now(), start);
  EXPECT_EQ(followers_.Cluster(2).pings, 0);

  // A reply without a list fails with its own message, before any comparison could take place.
  service_->get_current_vms.Then(Settled(std::nullopt));
  out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(), "the current VMs are nil");
}

// With "mysqld-1" in zone B the last gap is closed, so the decision is false. The two downtime
// lines are logged all the same, which means that their presence in the log does not show that
// hosts were requested.
TEST_F(NewHostActorsTest, NoRequestWhenEveryHostExists) {
  AllHostsButOne();
  fixture_.Host("mysqld-1", H(7), VireloInstallation::MYSQLD, kZoneB);
  Store();
  RequestNewVmsActor actor(2, actor_, resources_);
  EXPECT_FALSE(actor.IsActionRequired(State()));
  EXPECT_TRUE(capture_.Contains("Risking downtime for ndbds: false"));
  EXPECT_TRUE(capture_.Contains("Risking downtime for MySQLds: false"));
}

// Under state-transformation nothing reaches the service; the new host is
// stored with a placeholder address after a pause of 5 s (none in unit-test
// programs).
TEST_F(NewHostActorsTest, RequestUnderStateTransformation) {
  AllHostsButOne();
  Store();
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  config_.SetIsUnitTest(false);
  RequestNewVmsActor actor(2, actor_, resources_);
  const base::TimePoint start = clock_.Now();
  std::optional<base_actor::ActionOutput> out = Run(actor);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(service_->post_desired_vms.CallCount(), 0u);
  EXPECT_EQ(service_->get_current_vms.CallCount(), 0u);
  const Vms stored = *State().InternalState->ManagedVms;
  ASSERT_EQ(stored.size(), 6u);
  // The posted list never leaves the program here, so no real address can come back. Only the
  // prefix of the placeholder is checked, not what follows it.
  EXPECT_EQ(stored.back().Ip->rfind("managed-ip-", 0), 0u);
  EXPECT_EQ(clock_.Now() - start, std::chrono::seconds(5));

  config_.SetIsUnitTest(true);
  // The first run stored a sixth host, and with it the decision would be false. Writing back the
  // fixture's five hosts opens the gap again, so the second run has something to do.
  ASSERT_TRUE(manager_->SetInternalState(fixture_.internal()).ok());
  const base::TimePoint again = clock_.Now();
  ASSERT_TRUE(Run(actor));
  EXPECT_EQ(clock_.Now(), again);
}

// A host with an active slot whose agent was recorded unavailable is asked
// again before the list goes out: once it answers, nothing is left to
// request and nothing is posted. A host without slots is left out at once.
TEST_F(NewHostActorsTest, HostWithActiveSlotIsAskedAgainBeforeBeingLeftOut) {
  AllHostsButOne();
  fixture_.Host("mysqld-1", H(7), VireloInstallation::MYSQLD, kZoneB)
      .Agent(H(7), AgentSpec().Unavailable())
      .Mysqld(67, At(H(7)).Started());
  // The follower answers although the state records its agent as unavailable. The decision relies
  // on the record and finds a host missing, while the action asks the host itself and finds it
  // alive.
  FakeCluster& back = followers_.Start(7);
  Store();
  RequestNewVmsActor actor(2, actor_, resources_);
  ASSERT_TRUE(actor.IsActionRequired(State()));

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "No new VMs are required after all");
  EXPECT_EQ(back.pings, 1);
  EXPECT_TRUE(State().InternalState->MerrowInfoPerIp->at(H(7)).Available);
  EXPECT_EQ(service_->post_desired_vms.CallCount(), 0u);
  EXPECT_EQ(service_->get_current_vms.CallCount(), 0u);

  // Without an active slot there is no second look: the host is left out,
  // logged, and replaced.
  fixture_.ini().MysqldSlots[0].NodeActive = 0;
  // The action above recorded the agent as available. Storing the fixture again brings back the
  // unavailable record, now together with an inactive slot, so the second part differs from the
  // first only in that slot.
  Store();
  ASSERT_TRUE(actor.IsActionRequired(State()));
  service_->post_desired_vms.Always(base::Ok());
  // This part is about the posted list alone. The reply without a list ends the action after the
  // post, and its output is deliberately not examined.
  service_->get_current_vms.Then(Settled(std::nullopt));
  out = actor.PerformAction();
  EXPECT_EQ(back.pings, 1);
  ASSERT_EQ(Posted(*service_).size(), 1u);
  // Five hosts are kept, "mysqld-1" is dropped and one replacement is added, which makes six
  // again. The count of pings above stays at 1, so the host was not asked a second time.
  EXPECT_EQ(Posted(*service_)[0].size(), 6u);
  EXPECT_TRUE(capture_.Contains(
      "Managed host 'mysqld-1' (127.0.0.7) is left out of the desired VMs: its agent is unavailable"));
}

// ---- DiscardOldVmsActor ----

TEST_F(NewHostActorsTest, DiscardingEveryHostPostsAnEmptyList) {
  fixture_.Host("old-0", H(2), VireloInstallation::NDB_MGM, kZoneA)
      .Host("old-1", H(3), VireloInstallation::MYSQLD, kZoneA);
  // No host of this machine type is wanted by the desired state, so both hosts become redundant
  // and nothing is left to keep.
  for (agent_state::VM& vm : *fixture_.internal().ManagedVms) vm.VmType = "retired-type";
  Store();
  DiscardOldVmsActor actor(2, actor_, resources_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  service_->post_desired_vms.Always(base::Ok());
  // An empty list equals the empty list posted, so the comparison succeeds. A reply of nullopt
  // would be an error instead.
  service_->get_current_vms.Then(Settled(Vms{}));
  std::optional<base_actor::ActionOutput> out = actor.PerformAction();
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage, "Successfully discarded unnecessary resources");
  ASSERT_EQ(Posted(*service_).size(), 1u);
  EXPECT_TRUE(Posted(*service_)[0].empty());
  EXPECT_TRUE(State().InternalState->ManagedVms->empty());
  EXPECT_TRUE(capture_.Contains("Starting to discard redundant VMs now: [127.0.0.2 127.0.0.3]"));
}

TEST_F(NewHostActorsTest, DiscardKeepsTheNeededHostsAndFailsOnADifferentReport) {
  AllHostsButOne();
  fixture_.Host("spare-0", H(8), VireloInstallation::MYSQLD, kZoneB);
  // Hosts are appended in the order of the calls, so back() is the spare just added. Its machine
  // type makes it the one host that is not needed.
  fixture_.internal().ManagedVms->back().VmType = "retired-type";
  Store();
  DiscardOldVmsActor actor(2, actor_, resources_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  Vms kept = *fixture_.internal().ManagedVms;
  kept.pop_back();
  // The report lacks one host more than was posted: five hosts are sent and four come back. As
  // with requests, the report is stored although the action fails, so the state follows what the
  // service says exists.
  Vms wrong = kept;
  wrong.pop_back();
  service_->post_desired_vms.Always(base::Ok());
  service_->get_current_vms.Then(Settled(wrong));
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.GetUserMessage(), "desired VMs are not equal to VMs received from VM manager");
  ASSERT_EQ(Posted(*service_).size(), 1u);
  EXPECT_EQ(Posted(*service_)[0], kept.ToDesired());
  EXPECT_EQ(*State().InternalState->ManagedVms, wrong);
}

// A host with an active slot whose agent was recorded unavailable is asked
// again before the reduced list goes out: it answers, so it stays in the
// list, and only the retired spare is dropped.
TEST_F(NewHostActorsTest, DiscardAsksAHostWithActiveSlotAgainAndKeepsIt) {
  AllHostsButOne();
  fixture_.Host("mysqld-1", H(7), VireloInstallation::MYSQLD, kZoneB)
      .Agent(H(7), AgentSpec().Unavailable())
      .Mysqld(67, At(H(7)).Started());
  fixture_.Host("spare-0", H(8), VireloInstallation::MYSQLD, kZoneB);
  // The spare must be the last host added before this line. Otherwise back() would retire another
  // host, and the pop_back() that forms the expected list would drop the wrong one.
  fixture_.internal().ManagedVms->back().VmType = "retired-type";
  FakeCluster& back = followers_.Start(7);
  Store();
  DiscardOldVmsActor actor(2, actor_, resources_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  const Vms before = *fixture_.internal().ManagedVms;
  Vms kept = before;
  kept.pop_back();
  service_->post_desired_vms.Always(base::Ok());
  // Every alias in the reduced list is already known, so the report carries the old addresses and
  // the fallback for new hosts should not come into play.
  service_->get_current_vms.Always([&]() -> base::Result<http_client::CurrentVmsReply> {
    return Settled(WithAddresses(Posted(*service_).back(), before));
  });

  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully discarded unnecessary resources");
  // Exactly one ping shows that the answer given now, and not the stored record, kept the host in
  // the list. Without it "mysqld-1" would have been dropped along with the spare.
  EXPECT_EQ(back.pings, 1);
  EXPECT_TRUE(State().InternalState->MerrowInfoPerIp->at(H(7)).Available);
  ASSERT_EQ(Posted(*service_).size(), 1u);
  EXPECT_EQ(Posted(*service_)[0], kept.ToDesired());
  EXPECT_EQ(*State().InternalState->ManagedVms, kept);
}

// ---- CleanupStateActor ----

TEST_F(NewHostActorsTest, CleanupDropsADepartedHostFromEveryMap) {
  // This address has an agent record and map entries but no managed host and no slot, which is
  // what a host leaves behind once it has gone.
  const std::string gone = "10.9.0.1";
  fixture_.Host("mgmd-0", H(2), VireloInstallation::NDB_MGM, kZoneA).Agent(gone);
  agent_state::InternalState& in = fixture_.internal();
  in.VireloVersionInstalledPerIp = {{H(2), "8.0.35"}, {gone, "8.0.35"}};
  in.BenchConfigPerIp = agent_state::BenchConfigPerIp{{gone, agent_state::BenchConfig{}}};
  in.ApiStatePerIp = agent_state::ApiStatePerIp{{gone, agent_state::ApiState{}}, {H(2), agent_state::ApiState{}}};
  in.PostInitPerIp = {{gone, true}};
  in.MySQLdConsulStatusPerIp = {{gone, agent_state::ConsulStatus::REGISTERED}};
  in.ManagedVms->push_back(in.ManagedVms->front());
  in.ManagedVms->back().VmAlias = "mgmd-1";
  in.ManagedVms->back().Ip = H(3);
  Store();
  CleanupStateActor actor(1, actor_);
  std::optional<base_actor::ActionOutput> out = Run(actor);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage, "Successfully cleaned up internal state");
  // The state is kept in a local variable because the reference on the next line points into it
  // and would dangle if it were taken from a temporary.
  const auto s = State();
  const agent_state::InternalState& after = *s.InternalState;
  EXPECT_EQ(*after.VireloVersionInstalledPerIp, (agent_state::VireloVersionInstalledPerIp{{H(2), "8.0.35"}}));
  EXPECT_EQ(after.MerrowInfoPerIp->GetIps(), (std::vector<std::string>{H(2)}));
  EXPECT_TRUE(after.BenchConfigPerIp->empty());
  EXPECT_EQ(after.ApiStatePerIp->size(), 1u);
  EXPECT_TRUE(after.PostInitPerIp->empty());
  EXPECT_TRUE(after.MySQLdConsulStatusPerIp->empty());
  EXPECT_TRUE(s.IsStateCleanedUp());
  // Cleaning up must leave nothing for itself to do. If the decision stayed true, the actor would
  // act again on each walk.
  EXPECT_FALSE(actor.IsActionRequired(s));
}

// ---- SoftwareUpDowngradeNewVmsActor ----

// Hosts outside the config.ini: an older version is installed like a newer
// one, the desired one is left alone, a host recorded unavailable that
// answers is recorded available again, and a dead spare is skipped.
TEST_F(NewHostActorsTest, NewHostsGetTheDesiredVersionAndADeadSpareIsSkipped) {
  followers_.Start(2).vireloVersion = "8.0.30";
  followers_.Start(3);
  followers_.Start(4).vireloVersion = "8.0.40";
  FakeCluster& dead = followers_.Start(5);
  // Host 5 is recorded unavailable and also fails when asked for its version. Host 4 is recorded
  // unavailable too but answers, so the outcome of the call separates a host that is back from one
  // to skip.
  dead.versionFails = true;
  FakeCluster& used = followers_.Start(6);
  fixture_.Host("mysqld-0", H(2), VireloInstallation::MYSQLD, kZoneA)
      .Host("mysqld-1", H(3), VireloInstallation::MYSQLD, kZoneB)
      .Host("ndbd-0", H(4), VireloInstallation::NDB_NDBD, kZoneA)
      .Host("ndbd-1", H(5), VireloInstallation::NDB_NDBD, kZoneB)
      .Host("mgmd-0", H(6), VireloInstallation::NDB_MGM, kZoneA)
      .Agent(H(4), AgentSpec().Unavailable().Installed("0.9"))
      .Agent(H(5), AgentSpec().Unavailable())
      .Mgmd(65, At(H(6)));
  fixture_.desired().VireloDownloadLink = "http://downloads/virelo-8.0.35.tgz";
  Store();
  SoftwareUpDowngradeNewVmsActor actor(3, actor_);
  std::optional<base_actor::ActionOutput> out = Run(actor);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage, "Finished software up/downgrade on new VMs");
  EXPECT_EQ(followers_.Cluster(2).vireloInstalls.size(), 1u);
  EXPECT_EQ(followers_.Cluster(3).vireloInstalls.size(), 0u);
  ASSERT_EQ(followers_.Cluster(4).vireloInstalls.size(), 1u);
  EXPECT_EQ(followers_.Cluster(4).vireloInstalls[0].downloadlink(), "http://downloads/virelo-8.0.35.tgz");
  EXPECT_EQ(dead.vireloInstalls.size(), 0u);
  // Host 6 is used by a management-server slot and so is not a new host. It must not even be asked
  // for its version.
  EXPECT_EQ(used.versionCalls, 0);
  const auto s = State();
  // Only the availability changes. The installed agent version stays "0.9", so recording the host
  // as back must not reset the rest of its entry.
  EXPECT_EQ(s.InternalState->MerrowInfoPerIp->at(H(4)), (AgentInfo{true, "0.9", "1.0", 1}));
  // Versions are recorded for the three hosts that answered. The skipped host 5 and the slot's
  // host 6 get no entry.
  EXPECT_EQ(*s.InternalState->VireloVersionInstalledPerIp,
            (agent_state::VireloVersionInstalledPerIp{{H(2), "8.0.35"}, {H(3), "8.0.35"}, {H(4), "8.0.35"}}));
  EXPECT_TRUE(capture_.Contains("Skipping host '127.0.0.5'"));

  // An available host that fails still fails the actor.
  followers_.Cluster(3).versionFails = true;
  // Host 3 is recorded as available, so its failure is not excused as that of a dead spare and
  // ends the action.
  out = Run(actor);
  ASSERT_TRUE(out);
  ASSERT_TRUE(out->DeveloperError);
  EXPECT_EQ(out->GetUserMessage(), "failed to get installed Virelo versions per VM");
}

// A host outside the config.ini makes the action required even when its version is already right,
// since the version is known only after asking. The run then installs nothing but records the
// version. Once a slot uses the host, the actor is no longer interested in it.
TEST_F(NewHostActorsTest, NewHostsAtTheDesiredVersionOnlyRefreshTheMaps) {
  followers_.Start(2);
  fixture_.Host("mysqld-0", H(2), VireloInstallation::MYSQLD, kZoneA);
  Store();
  SoftwareUpDowngradeNewVmsActor actor(3, actor_);
  std::optional<base_actor::ActionOutput> out = Run(actor);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->UserMessage, "No new hosts require a software up/downgrade to the desired Virelo version (8.0.35)");
  EXPECT_EQ(State().InternalState->VireloVersionInstalledPerIp->at(H(2)), "8.0.35");
  EXPECT_EQ(followers_.Cluster(2).InstallCalls(), 0);

  fixture_.Mysqld(67, At(H(2)));
  Store();
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

// ---- InstallNewVireloActor ----

TEST_F(NewHostActorsTest, DesiredVersionGoesToEveryAvailableHostOnceTheLinkAnswers) {
  FakeCluster& a = followers_.Start(2);
  FakeCluster& b = followers_.Start(3);
  // The slot on host 2 runs 8.0.30 while 8.0.35 is wanted, which makes the action required. Host 3
  // has no slot but still gets the software. Host 4 is unavailable and has no follower here, so it
  // has to be left out for the run to succeed.
  fixture_.Mgmd(65, At(H(2)).Started().Version("8.0.30")).Agent(H(2)).Agent(H(3)).Agent(H(4), AgentSpec().Unavailable());
  fixture_.desired().VireloDownloadLink = "http://downloads/virelo-8.0.35.tgz";
  Store();
  auto probe = std::make_shared<agent_state::testing::FakeLinkProbe>();
  probe->FailWith("Could not resolve host: downloads");
  InstallNewVireloActor actor(3, actor_, probe);

  std::optional<base_actor::ActionOutput> out = Run(actor);
  ASSERT_TRUE(out && out->DeveloperError);
  EXPECT_EQ(out->DeveloperError->Text(),
            "error pinging the downloadLink 'http://downloads/virelo-8.0.35.tgz'; reason: Could not resolve host: "
            "downloads");
  // The link is tested before any host is told to download, so a bad link costs one check and
  // leaves the hosts untouched.
  EXPECT_EQ(a.InstallCalls() + b.InstallCalls(), 0);

  // The actor shares this probe object, so changing its script is enough for the next run to get
  // past the link check.
  probe->FailWith("");
  out = Run(actor);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage, "Finished downloading new Virelo version (8.0.35) on all VMs");
  EXPECT_EQ(a.vireloInstalls.size(), 1u);
  EXPECT_EQ(b.vireloInstalls.size(), 1u);
  // The slot still runs the old version until the rolling restart.
  EXPECT_TRUE(actor.IsActionRequired(State()));

  // With no agent available the action is still required and succeeds without installing anything,
  // so hosts that are away do not stop the walk here.
  fixture_.Agent(H(2), AgentSpec().Unavailable()).Agent(H(3), AgentSpec().Unavailable());
  Store();
  out = Run(actor);
  ASSERT_TRUE(out);
  EXPECT_FALSE(out->DeveloperError);
  EXPECT_EQ(a.vireloInstalls.size(), 1u);
}

// ---- PostInitActor ----

TEST_F(NewHostActorsTest, PostInitRunsOnHostsThatHaveNotJoined) {
  FakeCluster& a = followers_.Start(2);
  FakeCluster& b = followers_.Start(3);
  // Both followers answer, but host 3 is recorded as unavailable. Post-init goes by the record and
  // leaves that host for a later run.
  fixture_.Mgmd(65, At(H(2))).Mysqld(67, At(H(3))).Agent(H(2)).Agent(H(3), AgentSpec().Unavailable());
  Store();
  PostInitActor actor(1, actor_);
  EXPECT_FALSE(actor.IsActionRequired(State()));  // no head node

  fixture_.desired().BrimlakeNodeIp = "10.9.9.9";
  fixture_.desired().SearchDomain = "brim.internal";
  fixture_.desired().VireloRunning = false;
  Store();
  EXPECT_FALSE(actor.IsActionRequired(State()));  // database wanted stopped

  fixture_.desired().VireloRunning = true;
  Store();
  std::optional<base_actor::ActionOutput> out = Run(actor);
  ASSERT_TRUE(out);
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage, "Finished running post-cluster-start actions");
  EXPECT_EQ(a.postInits.size(), 1u);
  EXPECT_EQ(b.postInits.size(), 0u);  // its agent is unavailable
  EXPECT_TRUE(capture_.Contains(
      "Using head node IP '10.9.9.9' and search domain 'brim.internal', it is requested to join IPs '[127.0.0.2]' to "
      "the Brimlake cluster"));

  // The record is changed through the manager and not through Store(), which would put back the
  // fixture's state and lose the note that the first host has joined. The next run must then reach
  // the second host only.
  ASSERT_TRUE(manager_->SetAgentAvailable(H(3), true).ok());
  out = Run(actor);
  ASSERT_TRUE(out);
  EXPECT_EQ(a.postInits.size(), 1u);
  EXPECT_EQ(b.postInits.size(), 1u);
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

}  // namespace
}  // namespace merrow::reconciliation_actions
