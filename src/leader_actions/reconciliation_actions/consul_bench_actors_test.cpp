// The Consul and benchmark actors against scripted MySQL-server and API
// followers on loopback addresses (127.0.0.2 and up, on the port of the
// one-agent group that holds the replicated state).
#include <gtest/gtest.h>

#include <mutex>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/server.h"
#include "leader_actions/base_actor/testing/parts.h"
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

std::string Host(int n) { return raft::testing::LoopbackHost(n); }

// The Mysqld service of a host: the user creations and Consul requests it
// was asked for, and the Consul statuses it answers.
class FakeMysqld final : public fa_v1::UnimplementedMysqldServer {
 public:
  base::Result<::fa_v1::GenericReply> CreateUser(const base::ContextPtr&,
                                                 const ::fa_v1::CreateMysqlUserParams& req) override {
    std::lock_guard l(mu);
    users.push_back(req);
    if (!fail.empty()) return base::Error(fail);
    ::fa_v1::GenericReply r;
    r.set_message(base::Sprintf("Created new user %s and granted privileges", req.username()));
    return r;
  }

  base::Result<::fa_v1::ReregisterMySQLdConsulReply> ReregisterMySQLdConsul(const base::ContextPtr&,
                                                                           const ::fa_v1::Empty&) override {
    std::lock_guard l(mu);
    ++registrations;
    ::fa_v1::ReregisterMySQLdConsulReply r;
    r.set_consulstatus(reregisterAnswer);
    return r;
  }
  base::Result<::fa_v1::DeregisterMySQLdConsulReply> DeregisterMySQLdConsul(const base::ContextPtr&,
                                                                           const ::fa_v1::Empty&) override {
    std::lock_guard l(mu);
    ++deregistrations;
    ::fa_v1::DeregisterMySQLdConsulReply r;
    r.set_consulstatus(deregisterAnswer);
    return r;
  }

  std::mutex mu;
  std::vector<::fa_v1::CreateMysqlUserParams> users;
  std::string fail;  // set: every user creation fails with this text
  int registrations = 0;
  int deregistrations = 0;
  ::fa_v1::consulStatus reregisterAnswer = ::fa_v1::Registered;
  ::fa_v1::consulStatus deregisterAnswer = ::fa_v1::Deregistered;
};

// The Api service of a host: the benchmark configurations it was sent.
class FakeApi final : public fa_v1::UnimplementedApiServer {
 public:
  base::Result<::fa_v1::GenericReply> BenchmarkConfiguration(const base::ContextPtr&,
                                                             const ::fa_v1::ApiBenchmarkConfigParams& req) override {
    std::lock_guard l(mu);
    configs.push_back(req);
    if (!fail.empty()) return base::Error(fail);
    ::fa_v1::GenericReply r;
    r.set_message("Successfully configured benchmark files");
    return r;
  }

  std::mutex mu;
  std::vector<::fa_v1::ApiBenchmarkConfigParams> configs;
  std::string fail;
};

// A follower host with both services.
struct FakeHost {
  std::shared_ptr<FakeMysqld> mysqld = std::make_shared<FakeMysqld>();
  std::shared_ptr<FakeApi> api = std::make_shared<FakeApi>();
  std::unique_ptr<raft::testing::TestServer> server;
};

// MySQL servers on .2 (started) and .3, API hosts .4 and .5, the management
// server on .6; every host's agent available; .7 a deployment host without
// slots.
class SideServiceActorTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    ASSERT_TRUE(group_.Start(1).ok());
    manager_ = std::shared_ptr<state_manager::StateManager>(&group_.Manager(1), [](state_manager::StateManager*) {});
    base_actor::BaseActor::Parts parts =
        base_actor::testing::TestParts(capture_.logger(), manager_, true, base::RealClock(), base::RealSleeper());
    parts.resolve = [this](const std::string&) -> base::Result<Ips> { return discovered_; };
    base_ = std::make_shared<base_actor::BaseActor>(std::move(parts));
    for (int n = 2; n <= 7; ++n) StartHost(n);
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
  void TearDown() override {
    for (auto& [n, h] : hosts_) h.server->Stop();
  }
  // No task of an action outlives the group.
  ~SideServiceActorTest() override {
    for (auto& [n, h] : hosts_) h.server->Stop();
    EXPECT_TRUE(base_actor::testing::AwaitTasksEnded(base_)) << "a task of an action still runs at the end of the test";
  }

  void StartHost(int n) {
    FakeHost& h = hosts_[n];
    const int port = std::stoi(configuration::GetString(configuration::GRPC_LISTEN_PORT));
    auto server = raft::testing::TestServer::Start(base::Logger::NewNop(), Host(n), port,
                                                   [&](grpctools::GrpcServer& s) -> base::Status {
                                                     MERROW_RETURN_IF_ERROR(fa_v1::RegisterMysqldServer(s, h.mysqld));
                                                     return fa_v1::RegisterApiServer(s, h.api);
                                                   });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    h.server = std::move(*server);
  }

  void Store() {
    base::Status st = manager_->SetNewDesiredState(f_.desired());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    st = manager_->SetInternalState(f_.internal());
    ASSERT_TRUE(st.ok()) << st.error().Text();
  }
  agent_state::PublicState State() {
    auto s = manager_->GetState();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : agent_state::PublicState{};
  }
  std::string Password() {
    base::Result<std::string> pw = BenchmarkUserPassword();
    EXPECT_TRUE(pw.ok());
    return pw.ok() ? *pw : "";
  }
  void ExpectNoLogLineShows(const std::string& secret) {
    ASSERT_FALSE(secret.empty());
    for (const std::string& line : capture_.Lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }

  base::LogCapture capture_{base::LogLevel::Debug};
  state_manager::testing::Group group_;
  std::shared_ptr<state_manager::StateManager> manager_;
  std::shared_ptr<base_actor::BaseActor> base_;
  std::map<int, FakeHost> hosts_;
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
  config.Set(configuration::API_KEY, before);
  ASSERT_TRUE(pw.ok());
  EXPECT_EQ(*pw, "4?2*419.2400@*!?$5==");
}

// ---- GrantBenchmarkingPrivilegesActor ----

TEST_F(SideServiceActorTest, GrantIsRequiredOnlyWhileAskedForAndNotYetRecorded) {
  GrantBenchmarkingPrivilegesActor actor(1, base_);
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
  discovered_ = {Host(3), Host(2)};
  Store();
  GrantBenchmarkingPrivilegesActor actor(1, base_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished granting user api benchmarking privileges");
  ASSERT_EQ(hosts_[2].mysqld->users.size(), 1u);
  EXPECT_EQ(hosts_[2].mysqld->users[0].username(), "mysql");
  EXPECT_EQ(hosts_[2].mysqld->users[0].password(), Password());
  EXPECT_TRUE(hosts_[3].mysqld->users.empty());
  EXPECT_TRUE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
  EXPECT_FALSE(actor.IsActionRequired(State()));
  EXPECT_TRUE(capture_.Contains("Received message from host '127.0.0.2': Created new user mysql"));
  ExpectNoLogLineShows(Password());
}

// Without a started MySQL server the user goes to the first one that
// service discovery names (of this deployment); with none at all the grant
// fails and stays unrecorded.
TEST_F(SideServiceActorTest, GrantFallsBackOnServiceDiscoveryAndFailsWithoutAnyMySQLServer) {
  f_.Live(67, agent_state::VireloSlotStatus::STARTING).Live(68, agent_state::VireloSlotStatus::STARTING);
  Store();
  GrantBenchmarkingPrivilegesActor actor(1, base_);

  discovered_ = {"203.0.113.9"};
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "we don't have any mysqld ips available to grant benchmarking access; also did not find any via service "
            "discovery");
  EXPECT_FALSE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);

  discovered_ = {"203.0.113.9", Host(3)};
  out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(hosts_[3].mysqld->users.size(), 1u);
  EXPECT_TRUE(hosts_[2].mysqld->users.empty());
  EXPECT_TRUE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
}

TEST_F(SideServiceActorTest, AFailedUserCreationLeavesTheGrantUnrecorded) {
  hosts_[2].mysqld->fail = "failed to add MySQL user mysql; reason: exit status 1";
  Store();
  GrantBenchmarkingPrivilegesActor actor(1, base_);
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
  Store();
  ConfigureBenchFilesActor actor(1, base_);
  ASSERT_TRUE(actor.IsActionRequired(State()));
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Finished templating all benchmarking files");
  for (int n : {4, 5}) {
    ASSERT_EQ(hosts_[n].api->configs.size(), 1u) << n;
    const ::fa_v1::ApiBenchmarkConfigParams& c = hosts_[n].api->configs[0];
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
  hosts_[5].api->fail = "could not write the sysbench file";
  Store();
  ConfigureBenchFilesActor actor(1, base_);
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_TRUE(out.DeveloperError);
  EXPECT_EQ(out.DeveloperError->Text(),
            "failed to configure benchmarks at API nodes; reason: error executing parallel func on ip 127.0.0.5; "
            "reason: rpc error: code = Unknown desc = could not write the sysbench file");
  EXPECT_FALSE(State().InternalState->BenchConfigPerIp.has_value() &&
               !State().InternalState->BenchConfigPerIp->empty());
  EXPECT_TRUE(actor.IsActionRequired(State()));
}

// Under the state-transformation test nobody is called and the outcomes are
// recorded all the same.
TEST_F(SideServiceActorTest, StateTransformationTestRecordsWithoutCalls) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  Store();
  GrantBenchmarkingPrivilegesActor grant(1, base_);
  ConfigureBenchFilesActor bench(1, base_);
  EXPECT_FALSE(grant.PerformAction().DeveloperError);
  EXPECT_FALSE(bench.PerformAction().DeveloperError);
  EXPECT_TRUE(State().InternalState->UserPrivilegesApiBenchmarkingGranted);
  EXPECT_EQ(State().InternalState->BenchConfigPerIp->size(), 2u);
  for (auto& [n, h] : hosts_) {
    EXPECT_TRUE(h.mysqld->users.empty());
    EXPECT_TRUE(h.api->configs.empty());
  }
}

// ---- ReregisterWithConsulActor and DeregisterWithConsulActor ----

// .2 serves MySQL and is recorded DEREGISTERED, .3 serves MySQL and is
// REGISTERED, .7 serves none and is still REGISTERED.
class ConsulActorTest : public SideServiceActorTest {
 protected:
  void SetUp() override {
    SideServiceActorTest::SetUp();
    f_.internal().MySQLdConsulStatusPerIp = agent_state::ConsulStatusPerIp{
        {Host(2), agent_state::ConsulStatus::DEREGISTERED},
        {Host(3), agent_state::ConsulStatus::REGISTERED},
        {Host(7), agent_state::ConsulStatus::REGISTERED}};
    f_.desired().BrimlakeNodeIp = "10.1.0.1";
    f_.desired().SearchDomain = "quillet.internal";
  }
  std::optional<agent_state::ConsulStatus> Recorded(int n) {
    const agent_state::ConsulStatusPerIp all = *State().InternalState->MySQLdConsulStatusPerIp;
    auto it = all.find(Host(n));
    if (it == all.end()) return std::nullopt;
    return it->second;
  }
};

TEST_F(ConsulActorTest, RequiredOnlyWithAHeadNodeAndDeregistrationAlsoWhileStopped) {
  ReregisterWithConsulActor reregister(1, base_);
  DeregisterWithConsulActor deregister(1, base_);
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
  EXPECT_TRUE(capture_.Contains("The following MySQLd IPs need to re-register with Consul: [127.0.0.2]"));
  EXPECT_TRUE(capture_.Contains("The following MySQLd IPs need to de-register with Consul: [127.0.0.7]"));
}

TEST_F(ConsulActorTest, ReregistrationAsksTheDeregisteredHostsAndRecordsTheAnswer) {
  Store();
  ReregisterWithConsulActor actor(1, base_);
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully re-registered MySQLds with Consul");
  EXPECT_EQ(hosts_[2].mysqld->registrations, 1);
  EXPECT_EQ(hosts_[3].mysqld->registrations, 0);
  EXPECT_EQ(Recorded(2), agent_state::ConsulStatus::REGISTERED);
  EXPECT_FALSE(actor.IsActionRequired(State()));
}

// A host whose Consul does not run answers NeverRegistered: no failure,
// nothing recorded, and the next walk asks again.
TEST_F(ConsulActorTest, NeverRegisteredSucceedsAndIsAskedAgain) {
  hosts_[2].mysqld->reregisterAnswer = ::fa_v1::NeverRegistered;
  Store();
  ReregisterWithConsulActor actor(1, base_);
  for (int walk = 1; walk <= 2; ++walk) {
    ASSERT_TRUE(actor.IsActionRequired(State())) << walk;
    base_actor::ActionOutput out = actor.PerformAction();
    ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
    EXPECT_EQ(Recorded(2), agent_state::ConsulStatus::DEREGISTERED);
  }
  EXPECT_EQ(hosts_[2].mysqld->registrations, 2);
}

TEST_F(ConsulActorTest, DeregistrationWithdrawsHostsWithoutMySQLServerAndReportsOneStillRegistered) {
  Store();
  DeregisterWithConsulActor actor(1, base_);
  base_actor::ActionOutput out = actor.PerformAction();
  ASSERT_FALSE(out.DeveloperError) << out.DeveloperError->Text();
  EXPECT_EQ(out.UserMessage, "Successfully de-registered MySQLds with Consul");
  EXPECT_EQ(hosts_[7].mysqld->deregistrations, 1);
  EXPECT_EQ(hosts_[3].mysqld->deregistrations, 0);
  EXPECT_EQ(Recorded(7), agent_state::ConsulStatus::DEREGISTERED);
  EXPECT_FALSE(actor.IsActionRequired(State()));

  ASSERT_TRUE(manager_->SetMySQLdConsulStatus(Host(7), agent_state::ConsulStatus::REGISTERED).ok());
  hosts_[7].mysqld->deregisterAnswer = ::fa_v1::Registered;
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
