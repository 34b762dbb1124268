// The Consul and benchmark actors against scripted MySQL-server and API
// followers on loopback addresses (127.0.0.2 and up, on the port of the
// one-agent group that holds the replicated state).
#include <gtest/gtest.h>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/reconciliation_actions/benchmark_actors.h"
#include "leader_actions/reconciliation_actions/consul_actors.h"
#include "raft/testing/cluster.h"
#include "state_manager/testing/group.h"

namespace merrow::reconciliation_actions {
namespace {

using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using Ips = std::vector<std::string>;

// MySQL servers on .2 (started) and .3, API hosts .4 and .5, the management
// server on .6; every host's agent available; .7 a deployment host without
// slots. Every host runs the scripted follower services.
class SideServiceActorTest : public base_actor::testing::ToolkitTest {
 protected:
  // The lookup lambda reads discovered_ when it is called, so a test may fill the list after SetUp
  // has run, or change it between two runs of the same actor. It is assigned ahead of
  // ToolkitTest::SetUp so that it is in place for whatever that call builds.
  void SetUp() override {
    actorResolve_ = [this](const std::string&) -> base::Result<Ips> { return discovered_; };
    ToolkitTest::SetUp();
    for (int n = 2; n <= 7; ++n) Follower(n);
    // Slots 67 and 68 share .2 and slots 195 and 197 share .4, so the results expected below also
    // check that a host with two slots is named or called once. Slot 69 is configured but not
    // started: the benchmark files still list .3, while the grant prefers the started server on
    // .2.
    f_.Mgmd(65, At(Host(6)).Port(1186).Started())
        .Mysqld(67, At(Host(2)).Started())
        .Mysqld(68, At(Host(2)).Started())
        .Mysqld(69, At(Host(3)))
        .Api(195, At(Host(4)))
        .Api(196, At(Host(5)))
        .Api(197, At(Host(4)));
    for (int n = 2; n <= 7; ++n) f_.Agent(Host(n));
    f_.desired().NumTotalMysqldSlots = 10;
    f_.desired().NumTotalApiSlots = 16;
    f_.desired().NumMysqldSlotsPerVm = 2;
    f_.desired().GrantUserPrivilegesApiBenchmarking = true;
    f_.desired().Id = 10;
  }

  // Derives the password from the API key configured at the moment of the call, through the same
  // function that the pinned test checks. A helper that returns a value cannot use ASSERT_TRUE, so
  // a failed derivation is reported with EXPECT_TRUE and the test goes on.
  std::string Password() {
    base::Result<std::string> pw = BenchmarkUserPassword();
    EXPECT_TRUE(pw.ok());
    return pw.ok() ? *pw : "";
  }
  void ExpectNoLogLineShows(const std::string& secret) {
    // An empty string is found at position 0 of any line, so an empty secret would fail once per
    // captured line and hide the real cause. The assertion ends this helper alone, not the test
    // that called it.
    ASSERT_FALSE(secret.empty());
    for (const std::string& line : capture_.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  // Edits to f_ stay local until Store(f_) writes them to the replicated state that State() and
  // PerformAction read. A test of IsActionRequired alone can pass f_.state() and needs no Store.
  ClusterFixture f_;
  Ips discovered_;
};

// The derivation is fixed by its code: every leader, of any build, must send
// the password that the MySQL server was given when the user was created
// (an existing user keeps its password).
TEST(BenchmarkUserPassword, IsPinnedForAKey) {
  configuration::ScopedOverride config;
  const std::string before = configuration::GetString(configuration::API_KEY);
  config.Set(configuration::API_KEY, "quillet-api-key-0001");
  base::Result<std::string> pw = BenchmarkUserPassword();
  // The key goes back before the first assertion, because a failing ASSERT_TRUE returns at once
  // and would skip a restore placed after it.
  config.Set(configuration::API_KEY, before);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(*pw, "4?2*419.2400@*!?$5==");
}

// ---- GrantBenchmarkingPrivilegesActor ----

TEST_F(SideServiceActorTest, GrantIsRequiredOnlyWhileAskedForAndNotYetRecorded) {
  GrantBenchmarkingPrivilegesActor actor(1, actor_);
  struct Case {
    bool desired;
    bool granted;
    bool want;
  };
  for (const Case& c : {Case{true, false, true}, Case{true, true, false}, Case{false, false, false}}) {
    f_.desired().GrantUserPrivilegesApiBenchmarking = c.desired;
    f_.internal().UserPrivilegesApiBenchmarkingGranted = c.granted;
    EXPECT_EQ(actor.IsActionRequired(f_.state()), c.want) << c.desired << c.granted;
  }
}

TEST_F(SideServiceActorTest, GrantCreatesTheUserOnTheFirstMySQLServerAndRecordsIt) {
  // Discovery names .3 first, yet the user must land on .2: a MySQL server recorded as started
  // takes precedence over the lookup.
  discovered_ = {Host(3), Host(2)};
  Store(f_);
  GrantBenchmarkingPrivilegesActor actor(1, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished granting user api benchmarking privileges");
  ASSERT_EQ(Mysqld(2).users.size(), 1u);
  EXPECT_EQ(Mysqld(2).users[0].username(), "mysql");
  EXPECT_EQ(Mysqld(2).users[0].password(), Password());
  EXPECT_TRUE(Mysqld(3).users.empty());
  EXPECT_TRUE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
  EXPECT_FALSE(actor.IsActionRequired(State()));
  EXPECT_TRUE(capture_.Contains("Received message from host '127.0.0.2': Created new user mysql"));
  ExpectNoLogLineShows(Password());
}

// Without a started MySQL server the user goes to the first one that
// service discovery names (of this deployment); with none at all the grant
// fails and stays unrecorded.
TEST_F(SideServiceActorTest, GrantFallsBackOnServiceDiscoveryAndFailsWithoutAnyMySQLServer) {
  // Both servers on .2 drop back to STARTING and slot 69 on .3 was not started in SetUp, which
  // leaves no started server and forces the lookup.
  f_.Live(67, agent_state::VireloSlotStatus::STARTING).Live(68, agent_state::VireloSlotStatus::STARTING);
  Store(f_);
  GrantBenchmarkingPrivilegesActor actor(1, actor_);

  // This address belongs to no host of the fixture, so it is filtered out and the action fails
  // although the lookup returned something.
  discovered_ = {"203.0.113.9"};
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "we don't have any mysqld ips available to grant benchmarking access; also did not find any via service "
            "discovery");
  EXPECT_FALSE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);

  // The foreign address still comes first, so success shows that it is skipped rather than tried.
  // The same actor runs again without a new Store: it asks discovery afresh, and the earlier
  // failure leaves nothing behind that blocks the grant.
  discovered_ = {"203.0.113.9", Host(3)};
  out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(Mysqld(3).users.size(), 1u);
  EXPECT_TRUE(Mysqld(2).users.empty());
  EXPECT_TRUE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
}

TEST_F(SideServiceActorTest, AFailedUserCreationLeavesTheGrantUnrecorded) {
  // Scripted errors are keyed by the name of the call. The text comes back wrapped three times: by
  // the RPC status, by the parallel call that adds the host, and by the actor that names the user.
  Mysqld(2).errors["CreateUser"] = "failed to add MySQL user mysql; reason: exit status 1";
  Store(f_);
  GrantBenchmarkingPrivilegesActor actor(1, actor_);
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to add new MySQL user mysql; reason: error executing parallel func on ip 127.0.0.2; reason: "
            "rpc error: code = Unknown desc = failed to add MySQL user mysql; reason: exit status 1");
  EXPECT_FALSE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
  ExpectNoLogLineShows(Password());
}

// ---- ConfigureBenchFilesActor ----

TEST_F(SideServiceActorTest, BenchFilesNameTheClusterOnEveryApiHostWithTheUsersPassword) {
  Store(f_);
  ConfigureBenchFilesActor actor(1, actor_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished templating all benchmarking files");
  for (int n : {4, 5}) {
    // Host .4 carries API slots 195 and 197 but must receive a single request: the calls go out
    // per host, not per slot.
    ASSERT_EQ(Api(n).configs.size(), 1u) << n;
    const ::fa_v1::ApiBenchmarkConfigParams& c = Api(n).configs[0];
    // Management servers are sent as host and port, here with the 1186 set in SetUp, while MySQL
    // servers are sent as bare hosts.
    EXPECT_EQ(Ips(c.mgmdips().begin(), c.mgmdips().end()), Ips{Host(6) + ":1186"});
    EXPECT_EQ(Ips(c.mysqldips().begin(), c.mysqldips().end()), (Ips{Host(2), Host(3)}));
    EXPECT_EQ(c.mysqluser(), "mysql");
    EXPECT_EQ(c.mysqlpassword(), Password());
    EXPECT_EQ(c.mysqldslotspervm(), 2u);
  }
  const agent_state::BenchConfig want{Ips{Host(2), Host(3)}, Ips{Host(6) + ":1186"}};
  EXPECT_EQ(*State().InternalState->BenchConfigPerIp, (agent_state::BenchConfigPerIp{{Host(4), want}, {Host(5), want}}));
  EXPECT_FALSE(actor.IsActionRequired(State()));
  ExpectNoLogLineShows(Password());
}

TEST_F(SideServiceActorTest, AFailedApiHostLeavesTheRecordedConfigurationAlone) {
  // The error is scripted for .5 alone. Host .4 has none, yet no entry may be kept for it either,
  // so the action stays due as a whole.
  Api(5).errors["BenchmarkConfiguration"] = "could not write the sysbench file";
  Store(f_);
  ConfigureBenchFilesActor actor(1, actor_);
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to configure benchmarks at API nodes; reason: error executing parallel func on ip 127.0.0.5; "
            "reason: rpc error: code = Unknown desc = could not write the sysbench file");
  // Either form of nothing recorded is accepted here: a map that is absent, or one that is present
  // and empty.
  EXPECT_FALSE(State().InternalState->BenchConfigPerIp.has_value() &&
               !State().InternalState->BenchConfigPerIp->empty());
  EXPECT_TRUE(actor.IsActionRequired(State()));
}

// Under the state-transformation test nobody is called and the outcomes are
// recorded all the same.
TEST_F(SideServiceActorTest, StateTransformationTestRecordsWithoutCalls) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  Store(f_);
  GrantBenchmarkingPrivilegesActor grant(1, actor_);
  ConfigureBenchFilesActor bench(1, actor_);
  EXPECT_FALSE(grant.PerformAction().DeveloperError);
  EXPECT_FALSE(bench.PerformAction().DeveloperError);
  EXPECT_TRUE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
  // Two entries, for .4 and .5: the three API slots sit on two hosts.
  EXPECT_EQ(State().InternalState->BenchConfigPerIp->size(), 2u);
  for (int n = 2; n <= 7; ++n) {
    EXPECT_TRUE(Mysqld(n).users.empty());
    EXPECT_TRUE(Api(n).configs.empty());
  }
}

// ---- ReregisterWithConsulActor and DeregisterWithConsulActor ----

// .2 serves MySQL and is recorded DEREGISTERED, .3 serves MySQL and is
// REGISTERED, .7 serves none and is still REGISTERED.
class ConsulActorTest : public SideServiceActorTest {
 protected:
  void SetUp() override {
    SideServiceActorTest::SetUp();
    // The assignment replaces the whole map, so .4, .5 and .6 have no status at all. Host .3 is
    // the control that neither actor may touch.
    f_.internal().MySQLdConsulStatusPerIp = agent_state::ConsulStatusPerIp{
        {Host(2), agent_state::ConsulStatus::DEREGISTERED},
        {Host(3), agent_state::ConsulStatus::REGISTERED},
        {Host(7), agent_state::ConsulStatus::REGISTERED}};
    f_.desired().BrimlakeNodeIp = "10.1.0.1";
    f_.desired().SearchDomain = "quillet.internal";
  }
  std::optional<agent_state::ConsulStatus> Recorded(int n) {
    // The map is copied so that the iterator does not depend on a state returned by value. A host
    // without an entry gives nullopt, which differs from each recorded status; the map itself must
    // be present.
    const agent_state::ConsulStatusPerIp all = *State().InternalState->MySQLdConsulStatusPerIp;
    auto it = all.find(Host(n));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(ConsulActorTest, RequiredOnlyWithAHeadNodeAndDeregistrationAlsoWhileStopped) {
  ReregisterWithConsulActor reregister(1, actor_);
  DeregisterWithConsulActor deregister(1, actor_);
  struct Case {
    const char* name;
    std::string headNode;
    bool running;
    bool wantReregister;
    bool wantDeregister;
  };
  const Case cases[] = {
      {"no head node: neither acts", "", true, false, false},
      {"running with a head node: both", "10.1.0.1", true, true, true},
      {"stopped: only the withdrawal", "10.1.0.1", false, false, true},
  };
  for (const Case& c : cases) {
    f_.desired().BrimlakeNodeIp = c.headNode;
    f_.desired().VireloRunning = c.running;
    EXPECT_EQ(reregister.IsActionRequired(f_.state()), c.wantReregister) << c.name;
    EXPECT_EQ(deregister.IsActionRequired(f_.state()), c.wantDeregister) << c.name;
  }
  // Host .3 appears in neither list, since it serves MySQL and is already registered.
  EXPECT_TRUE(capture_.Contains("The following MySQLd IPs need to re-register with Consul: [127.0.0.2]"));
  EXPECT_TRUE(capture_.Contains("The following MySQLd IPs need to de-register with Consul: [127.0.0.7]"));
}

TEST_F(ConsulActorTest, ReregistrationAsksTheDeregisteredHostsAndRecordsTheAnswer) {
  Store(f_);
  ReregisterWithConsulActor actor(1, actor_);
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully re-registered MySQLds with Consul");
  // One request although .2 has two MySQL servers: registration goes by host.
  EXPECT_EQ(Mysqld(2).reregistrations, 1);
  EXPECT_EQ(Mysqld(3).reregistrations, 0);
  EXPECT_EQ(Recorded(2), agent_state::ConsulStatus::REGISTERED);
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

// A host whose Consul does not run answers NeverRegistered: no failure,
// nothing recorded, and the next walk asks again.
TEST_F(ConsulActorTest, NeverRegisteredSucceedsAndIsAskedAgain) {
  Mysqld(2).reregistered = ::fa_v1::NeverRegistered;
  Store(f_);
  ReregisterWithConsulActor actor(1, actor_);
  // Each walk must find the action due again, because the answer leaves DEREGISTERED in place; the
  // total of 2 below is one request per walk.
  for (int walk = 1; walk <= 2; ++walk) {
    ASSERT_TRUE(actor.IsActionRequired(State())) << walk;
    base_actor::ActionOutput out = actor.PerformAction();
    ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
    EXPECT_EQ(Recorded(2), agent_state::ConsulStatus::DEREGISTERED);
  }
  EXPECT_EQ(Mysqld(2).reregistrations, 2);
}

TEST_F(ConsulActorTest, DeregistrationWithdrawsHostsWithoutMySQLServerAndReportsOneStillRegistered) {
  Store(f_);
  DeregisterWithConsulActor actor(1, actor_);
  // No IsActionRequired precedes this call, so PerformAction has to work out the hosts from the
  // stored state by itself.
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully de-registered MySQLds with Consul");
  EXPECT_EQ(Mysqld(7).deregistrations, 1);
  EXPECT_EQ(Mysqld(3).deregistrations, 0);
  EXPECT_EQ(Recorded(7), agent_state::ConsulStatus::DEREGISTERED);
  EXPECT_FALSE(actor.IsActionRequired(State()));

  // Puts .7 back to registered so that the same actor has work again. The request then succeeds as
  // a call but answers that the host is still registered, which the actor must treat as a failure.
  ASSERT_TRUE(manager_->SetMySQLdConsulStatus(Host(7), agent_state::ConsulStatus::REGISTERED).ok());
  Mysqld(7).deregistered = ::fa_v1::Registered;
  out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to de-register MySQLds with Consul; reason: error executing parallel func on ip 127.0.0.7; "
            "reason: failed to de-register MySQLd on host '127.0.0.7' with Consul; reason: the MySQLd on host "
            "'127.0.0.7' is still registered with Consul");
  EXPECT_EQ(Recorded(7), agent_state::ConsulStatus::REGISTERED);
}

}  // namespace
}  // namespace merrow::reconciliation_actions
