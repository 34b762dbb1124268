// The node services of one host, driven in-process in the container test
// mode (units through supervisorctl), against a simulated database host at
// 127.0.0.1: what the management client reports after each start, stop and
// crash, read through the services' own status parsing. A second host, never
// started, holds the other data node of the node group.
//
// Then the database's rules that the simulation follows (README.md,
// "Rules"), each on simulated hosts alone: start phases, the system and
// initial start, the loss of a node group, the management client's
// connection retries, the users dump and the backups of data nodes with
// several LDM threads.
//
// Needs root (the MySQL server's initialisation runs through su) and
// supervisord; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/format.h"
#include "base/json.h"
#include "base/logger.h"
#include "config_virelo/ini_file.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/mgmds/mgmd_server.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "follower_actions/fa_v1/ndbds/ndbd_server.h"
#include "proto/fa_v1.pb.h"
#include "simhost.h"
#include "test_servers.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "utils/executor.h"
#include "utils/process.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using merrow::testing::Eventually;
using Status = fa_v1::SlotStatus;
using MysqlStatus = ::fa_v1::CheckMysqldStatusReply;

constexpr const char* kVersion = "21.04.9";
constexpr const char* kHost = "127.0.0.1";
constexpr const char* kOtherHost = "127.0.0.9";

std::string CannotRun() {
  if (geteuid() != 0) return "the simulated host's MySQL initialisation runs through su, which needs root";
  if (access("/usr/bin/supervisord", X_OK) != 0) return "supervisord is not installed";
  return "";
}

// Management server 65 and data node 1 on this host, data node 2 on another
// host (same node group), MySQL server 67 here and an API slot without host.
config_virelo::IniFile Configuration() {
  config_virelo::IniFile f;
  f.NdbdSlotsDefault.NoOfReplicas = 2;
  config_virelo::MgmdSlot m;
  m.NodeId = 65;
  m.HostName = kHost;
  m.PortNumber = 1186;
  f.MgmdSlots = {m};
  config_virelo::NdbdSlot a;
  a.NodeId = 1;
  a.HostName = kHost;
  a.NodeGroup = 0;
  config_virelo::NdbdSlot b = a;
  b.NodeId = 2;
  b.HostName = kOtherHost;
  f.NdbdSlots = {a, b};
  config_virelo::MysqldSlot my;
  my.NodeId = 67;
  my.HostName = kHost;
  f.MysqldSlots = {my};
  config_virelo::ApiSlot api;
  api.NodeId = 195;
  f.ApiSlots = {api};
  return f;
}

class SimulatedHostTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    if (std::string why = CannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto sim = SimulatedHosts::Make({kHost, kOtherHost}, {"", ""}, dir_.path(), kVersion);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
    config_.ResetToDefaults();
    for (const auto& [key, value] : sim_->Settings(0)) config_.Set(key, value);
    config_.Set(configuration::DOCKER_TEST, true);
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", sim_->PathEntry(0).substr(5).c_str(), 1);
    log_ = base::Logger::NewNop();
    auto executor = std::make_shared<utils::SystemExecutor>(log_);
    mgmd_ = mgmds::NewMgmdServer(log_, executor);
    ndbd_ = ndbds::NewNdbdServer(log_, executor, nullptr);  // no sink: nothing here reads or writes backups
    mysqld_ = mysqlds::NewMysqldServer(log_, executor, nullptr, base::RealClock(), sleeper_);
  }
  void TearDown() override {
    if (!old_path_.empty()) ::setenv("PATH", old_path_.c_str(), 1);
    sim_.reset();
  }

  base::ContextPtr Ctx() { return base::Context::WithTimeout(base::Context::Background(), 120s); }

  // The statuses that GetAllNodesStatus reads from the client's "show".
  std::map<int32_t, fa_v1::SlotLiveInfo> All() {
    auto r = mgmd_->GetAllNodesStatus(Ctx(), ::fa_v1::Empty());
    EXPECT_TRUE(r.ok()) << r.error().Text() << sim_->Tails();
    std::map<int32_t, fa_v1::SlotLiveInfo> out;
    if (r.ok()) out.insert(r->liveinfopernodeid().begin(), r->liveinfopernodeid().end());
    return out;
  }
  Status StatusOf(int32_t node) {
    ::fa_v1::GetNodeStatusParams p;
    p.set_nodeid(node);
    auto r = mgmd_->GetNodeStatus(Ctx(), p);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->slotliveinfo().status() : Status::Unknown;
  }
  MysqlStatus::serviceStatus MysqlReadiness() {
    auto r = mysqld_->CheckStatus(Ctx(), ::fa_v1::Empty());
    return r.ok() ? r->status() : MysqlStatus::Unknown;
  }

  void StartMgmd(bool initial) {
    ::fa_v1::StartMgmdParams p;
    p.set_nodeid(65);
    p.set_initial(initial);
    p.set_configini(base::json::Encode(Configuration()));
    auto r = mgmd_->Start(Ctx(), p);
    ASSERT_TRUE(r.ok()) << r.error().Text() << sim_->Tails();
    // The unit counts as running after a second; on a busy machine the
    // process may take longer to register, as a real one may to listen.
    ASSERT_TRUE(Eventually([&] { return StatusOf(65) == Status::Started; }, 30s, 200ms)) << sim_->Tails();
  }
  // Data node 1 alone, not initial: a system restart without node 2, which
  // takes it once the partial-start timeout has passed.
  void StartNdbd() {
    ::fa_v1::StartNdbdParams p;
    p.set_nodeid(1);
    p.set_initial(false);
    p.set_mgmconnectionstring("127.0.0.1:1186");
    auto r = ndbd_->Start(Ctx(), p);
    ASSERT_TRUE(r.ok()) << r.error().Text() << sim_->Tails();
  }
  void StartMysqld() {
    ::fa_v1::MySQLdStartParams p;
    p.set_initial(true);
    p.set_mgmconnectionstring("127.0.0.1:1186");
    p.add_nodeids(67);
    auto r = mysqld_->Start(Ctx(), p);
    ASSERT_TRUE(r.ok()) << r.error().Text() << sim_->Tails();
  }

  merrow::testing::TempDir dir_;
  std::unique_ptr<SimulatedHosts> sim_;
  std::string old_path_;
  base::LoggerPtr log_;
  base::FakeSleeper sleeper_;
  std::shared_ptr<mgmds::MgmdServer> mgmd_;
  std::shared_ptr<ndbds::NdbdServer> ndbd_;
  std::shared_ptr<mysqlds::MysqldServer> mysqld_;
};

TEST_F(SimulatedHostTest, StartsShowTheNodesStartedWithTheInstalledVersion) {
  // Before any management server runs the client cannot connect.
  EXPECT_FALSE(mgmd_->GetAllNodesStatus(Ctx(), ::fa_v1::Empty()).ok());

  ASSERT_NO_FATAL_FAILURE(StartMgmd(true));
  // The other host's client reaches only its own host's management server,
  // which does not run.
  EXPECT_FALSE(sim_->MgmClient(1, "show").ok());
  auto all = All();
  EXPECT_EQ(all[65].status(), Status::Started);
  EXPECT_EQ(all[65].runningvireloversion(), kVersion);
  EXPECT_EQ(all[1].status(), Status::NotConnected);
  EXPECT_EQ(all[2].status(), Status::NotConnected);
  EXPECT_EQ(all[67].status(), Status::NotConnected);
  EXPECT_EQ(all[195].status(), Status::NotConnected);
  EXPECT_EQ(StatusOf(65), Status::Started);
  EXPECT_EQ(StatusOf(1), Status::NotConnected);
  EXPECT_EQ(StatusOf(99), Status::NotFound);

  ASSERT_NO_FATAL_FAILURE(StartNdbd());
  EXPECT_TRUE(Eventually([&] { return StatusOf(1) == Status::Started; }, 30s, 200ms)) << sim_->Tails();
  all = All();
  EXPECT_EQ(all[1].status(), Status::Started);
  EXPECT_EQ(all[1].runningvireloversion(), kVersion);
  EXPECT_EQ(all[2].status(), Status::NotConnected);

  // The MySQL server is initialised and started; it is ready once it has
  // connected to the cluster, whose data node runs.
  ASSERT_NO_FATAL_FAILURE(StartMysqld());
  EXPECT_TRUE(Eventually([&] { return MysqlReadiness() == MysqlStatus::ServiceReady; }, 30s, 200ms))
      << sim_->Tails();
  EXPECT_EQ(All()[67].status(), Status::Started);

  // A crashed data node shows as not connected, and the MySQL server runs
  // but cannot reach the cluster.
  ASSERT_TRUE(sim_->Kill(0, "ndbmtd").ok());
  EXPECT_EQ(All()[1].status(), Status::NotConnected);
  EXPECT_EQ(StatusOf(1), Status::NotConnected);
  EXPECT_EQ(MysqlReadiness(), MysqlStatus::ServiceAlive);

  // A new version installed meanwhile is the one the restarted node reports.
  ASSERT_TRUE(sim_->Install(0, "21.04.10").ok());
  ASSERT_NO_FATAL_FAILURE(StartNdbd());
  EXPECT_TRUE(Eventually([&] { return StatusOf(1) == Status::Started; }, 30s, 200ms)) << sim_->Tails();
  EXPECT_EQ(All()[1].runningvireloversion(), "21.04.10");
  EXPECT_EQ(All()[65].runningvireloversion(), kVersion);

  // Stopping the MySQL server removes its node.
  ::fa_v1::StopMySQLdParams stop;
  ASSERT_TRUE(mysqld_->Stop(Ctx(), stop).ok());
  EXPECT_EQ(All()[67].status(), Status::NotConnected);
  // (supervisorctl answers the status of a stopped program with exit status
  // 3, which the service reports as a failed status call.)
  EXPECT_NE(MysqlReadiness(), MysqlStatus::ServiceReady);

  // The cluster shutdown ends the data node and the management server.
  ::fa_v1::ShutdownClusterParams shutdown;
  ASSERT_TRUE(mgmd_->ShutdownCluster(Ctx(), shutdown).ok()) << sim_->Tails();
  EXPECT_FALSE(mgmd_->GetAllNodesStatus(Ctx(), ::fa_v1::Empty()).ok());
  auto units = sim_->Supervisorctl(0, {"status"});
  const std::string text = units.ok() ? *units : units.error().Text();
  EXPECT_EQ(text.find("RUNNING"), std::string::npos) << text;

  // The record: which process ran when, the crash included.
  std::vector<std::string> seen;
  for (const SimEvent& e : sim_->History()) seen.push_back(e.type + ":" + e.node + ":" + e.event);
  const std::vector<std::string> expected = {
      "mgm:65:start",      "ndbd:1:start",         "cluster:-:system-start", "mysqld-server:-:initialize",
      "mysqld-server:-:start", "api:67:start",     "ndbmtd:-:killed",        "ndbd:1:start",
      "cluster:-:system-start", "api:67:stop",     "mysqld-server:-:stop",   "ndbd:1:stop",
      "mgm:65:stop",
  };
  EXPECT_EQ(seen, expected) << sim_->Tails();
  for (const SimEvent& e : sim_->History()) EXPECT_EQ(e.host, kHost);
}

TEST_F(SimulatedHostTest, ANodeThatTheConfigurationPlacesElsewhereDoesNotStart) {
  ASSERT_NO_FATAL_FAILURE(StartMgmd(true));
  // Node 2 belongs to the other host: the unit fails to stay up.
  ::fa_v1::StartNdbdParams p;
  p.set_nodeid(2);
  p.set_initial(true);
  p.set_mgmconnectionstring("127.0.0.1:1186");
  auto r = ndbd_->Start(Ctx(), p);
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(All()[2].status(), Status::NotConnected);
}

TEST_F(SimulatedHostTest, ChangesAndBackupsThroughTheManagementClient) {
  ASSERT_NO_FATAL_FAILURE(StartMgmd(true));
  ASSERT_NO_FATAL_FAILURE(StartNdbd());
  ASSERT_TRUE(Eventually([&] { return StatusOf(1) == Status::Started; }, 30s, 200ms)) << sim_->Tails();

  ::fa_v1::ChangeNodeParams deactivate;
  deactivate.set_nodeid(2);
  deactivate.set_command(::fa_v1::ChangeNodeParams::Deactivate);
  ASSERT_TRUE(mgmd_->ChangeNode(Ctx(), deactivate).ok()) << sim_->Tails();
  auto show = sim_->MgmClient(0, "show");
  ASSERT_TRUE(show.ok()) << show.error().Text();
  EXPECT_NE(show->find("id=2 (not connected, node is deactivated)"), std::string::npos) << *show;

  ::fa_v1::CreateBackupParams backup;
  backup.set_backupid(12);
  ASSERT_TRUE(mgmd_->CreateBackup(Ctx(), backup).ok()) << sim_->Tails();
  const std::string dir = sim_->BrimDir(0) + "/mysql-cluster/ndb/backups/BACKUP/BACKUP-12";
  EXPECT_EQ(access((dir + "/BACKUP-12-PART-1-OF-2/BACKUP-12.1.ctl").c_str(), F_OK), 0) << dir;

  // A management server whose own node is deactivated shuts down.
  deactivate.set_nodeid(65);
  ASSERT_TRUE(mgmd_->ChangeNode(Ctx(), deactivate).ok()) << sim_->Tails();
  auto stopped = [&] {
    for (const SimEvent& e : sim_->History()) {
      if (e.type == "mgm" && e.node == "65" && e.event == "stop") return e.Field("reason") == "deactivated";
    }
    return false;
  };
  EXPECT_TRUE(Eventually(stopped, 30s, 200ms)) << sim_->Tails();
}

// The rules of the simulated database, driven through the hosts' own
// programs: a management server (65) on 127.0.0.1 and data nodes 1 to 4 on
// hosts 127.0.0.11 to .14 (host index = node id), node groups 0 (1, 2) and
// 1 (3, 4), in this namespace.
class SimulatedDatabaseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CannotRun(); !why.empty()) GTEST_SKIP() << why;
    auto sim = SimulatedHosts::Make({kHost, "127.0.0.11", "127.0.0.12", "127.0.0.13", "127.0.0.14"},
                                    {"", "", "", "", ""}, dir_.path(), kVersion);
    ASSERT_TRUE(sim.ok()) << sim.error().Text();
    sim_ = std::move(*sim);
  }

  // Writes the configuration with the data nodes `active` active, and the
  // management server's environment.
  void Configure(const std::set<int>& active) {
    std::string ini = "[NDBD DEFAULT]\nNoOfReplicas=2\n\n[NDB_MGMD]\nNodeId=65\nHostName=127.0.0.1\n";
    for (int n = 1; n <= 4; ++n) {
      ini += base::Sprintf("\n[NDBD]\nNodeId=%d\nHostName=%s\nNodeActive=%d\nNodeGroup=%d\n", n, sim_->Address(n),
                           active.count(n) ? 1 : 0, (n - 1) / 2);
    }
    ini += "\n[MYSQLD]\nNodeId=67\nHostName=127.0.0.1\n";
    Write(sim_->ConfigIniPath(0), ini);
    Write(Scripts(0) + "/mgmd_env_variables",
          "SERVICE_NAME=ndb_mgmd\nINITIAL_START=\nMGM_CONN_STRING=127.0.0.1:1186\nNDB_MGMD_NODE_ID=65\n");
  }
  void StartMgmd(const std::set<int>& active) {
    Configure(active);
    ASSERT_TRUE(sim_->Supervisorctl(0, {"start", "virelo:ndb_mgmd"}).ok()) << sim_->Tails();
    ASSERT_TRUE(Eventually([&] { return Has(Status(65), "connected"); }, 30s, 200ms)) << sim_->Tails();
  }
  // Starts data node n (on host n).
  void StartData(int n, bool initial) { StartData(std::set<int>{n}, initial); }
  // Starts the data nodes `nodes` side by side, as the agent does.
  void StartData(const std::set<int>& nodes, bool initial) {
    std::vector<std::thread> starting;
    std::vector<std::string> failed(5);
    for (int n : nodes) {
      Write(Scripts(n) + "/ndbd_env_variables",
            base::Sprintf("SERVICE_NAME=ndbmtd\nINITIAL_START=%s\nMGM_CONN_STRING=127.0.0.1:1186\nNDB_NDBD_NODE_ID=%d\n",
                          initial ? "1" : "", n));
      starting.emplace_back([this, n, &failed] {
        auto started = sim_->Supervisorctl(n, {"start", "virelo:ndbmtd"});
        if (!started.ok()) failed[n] = started.error().Text();
      });
    }
    for (std::thread& t : starting) t.join();
    for (int n : nodes) ASSERT_EQ(failed[n], "") << "data node " << n << sim_->Tails();
  }
  void StopData(const std::set<int>& nodes) {
    std::vector<std::thread> stopping;
    for (int n : nodes) stopping.emplace_back([this, n] { (void)sim_->Supervisorctl(n, {"stop", "virelo:ndbmtd"}); });
    for (std::thread& t : stopping) t.join();
  }
  void StopData(int n) { StopData(std::set<int>{n}); }

  // The management client's answer to "N STATUS" (or why it failed).
  std::string Status(int n) {
    auto out = sim_->MgmClient(0, base::Sprintf("%d STATUS", n));
    return out.ok() ? *out : out.error().Text();
  }
  bool Started(int n) { return Has(Status(n), base::Sprintf("Node %d: started (Virelo-%s)", n, kVersion)); }
  bool Waiting(int n) { return Has(Status(n), base::Sprintf("Node %d: starting (Last completed phase 0)", n)); }
  std::string Show() {
    auto out = sim_->MgmClient(0, "show");
    return out.ok() ? *out : out.error().Text();
  }

  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }
  static void Write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
  std::string Scripts(int i) const { return sim_->BrimDir(i) + "/mysql-cluster/ndb/scripts"; }
  void SetRules(const std::function<void(SimRules&)>& change) {
    SimRules r = sim_->Rules();
    change(r);
    ASSERT_TRUE(sim_->SetRules(r).ok());
  }

  merrow::testing::TempDir dir_;
  std::unique_ptr<SimulatedHosts> sim_;
};

// A data node shows as starting through its start phases, in "show" and in
// "N STATUS", then as started: in a start of the whole cluster (both active
// data nodes) and in a node restart beside a started node.
TEST_F(SimulatedDatabaseTest, ADataNodeIsStartingThroughItsStartPhasesThenStarted) {
  ASSERT_NO_FATAL_FAILURE(SetRules([](SimRules& r) { r.start_phases_s = 4; }));
  ASSERT_NO_FATAL_FAILURE(StartMgmd({1, 2}));
  ASSERT_NO_FATAL_FAILURE(StartData({1, 2}, true));
  const std::string starting = base::Sprintf("@127.0.0.11  (Virelo-%s, starting, Nodegroup: 0)", kVersion);
  EXPECT_TRUE(Eventually([&] { return Has(Show(), starting); }, 10s, 100ms)) << Show();
  EXPECT_TRUE(Has(Status(1), "Node 1: starting (Last completed phase ")) << Status(1);
  EXPECT_TRUE(Eventually([&] { return Started(1) && Started(2); }, 20s, 200ms)) << Status(1) << sim_->Tails();
  EXPECT_TRUE(Has(Show(), base::Sprintf("id=1\t@127.0.0.11  (Virelo-%s, Nodegroup: 0)", kVersion))) << Show();

  StopData(2);
  ASSERT_NO_FATAL_FAILURE(StartData(2, false));
  EXPECT_TRUE(Has(Status(2), "Node 2: starting (Last completed phase ")) << Status(2);
  EXPECT_TRUE(Started(1));
  EXPECT_TRUE(Eventually([&] { return Started(2); }, 20s, 200ms)) << Status(2) << sim_->Tails();
}

// While no data node is started, a starting data node waits (phase 0) for
// the cluster's start: at once when every active data node waits, after the
// partial-start timeout with one of every node group, never without one of
// some group, and never without all of them for an initial start.
TEST_F(SimulatedDatabaseTest, ASystemStartTakesOneDataNodeOfEveryGroupAfterThePartialTimeout) {
  struct Case {
    const char* name;
    std::set<int> nodes;
    bool initial;
    double partial_timeout_s;
    std::set<int> started;  // after the timeout has passed
  };
  const std::vector<Case> cases = {
      {"every data node: no wait for the timeout", {1, 2, 3, 4}, false, 120, {1, 2, 3, 4}},
      {"one of every node group, after the timeout", {1, 3}, false, 5, {1, 3}},
      {"no node of group 1", {1, 2}, false, 2, {}},
      {"an initial start without all", {1, 3, 4}, true, 2, {}},
  };
  ASSERT_NO_FATAL_FAILURE(StartMgmd({1, 2, 3, 4}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(SetRules([&](SimRules& r) {
      r.start_phases_s = 0.5;
      r.start_partial_timeout_s = c.partial_timeout_s;
    }));
    const auto began = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(StartData(c.nodes, c.initial));
    if (c.nodes.size() < 4) {
      // Before the timeout none has started.
      for (int n : c.nodes) EXPECT_TRUE(Waiting(n)) << Status(n);
      std::this_thread::sleep_until(began + std::chrono::milliseconds(static_cast<int>(c.partial_timeout_s * 1000)) +
                                    (c.started.empty() ? 2s : 0s));
    }
    for (int n : c.started) EXPECT_TRUE(Eventually([&] { return Started(n); }, 10s, 200ms)) << Status(n);
    for (int n : c.nodes) {
      if (!c.started.count(n)) {
        EXPECT_TRUE(Waiting(n)) << Status(n);
      }
    }
    StopData(c.nodes);
  }
}

// A running cluster that loses every data node of one node group shuts its
// other data nodes down; a data node in its node restart counts as lost.
TEST_F(SimulatedDatabaseTest, ARunningClusterThatLosesANodeGroupShutsDown) {
  ASSERT_NO_FATAL_FAILURE(SetRules([](SimRules& r) { r.start_phases_s = 0.5; }));
  ASSERT_NO_FATAL_FAILURE(StartMgmd({1, 2, 3, 4}));
  auto startAll = [&] {
    ASSERT_NO_FATAL_FAILURE(StartData({1, 2, 3, 4}, false));
    for (int n = 1; n <= 4; ++n) ASSERT_TRUE(Eventually([&] { return Started(n); }, 20s, 200ms)) << Status(n);
  };
  auto stopsFor = [&](int n) {
    int count = 0;
    for (const SimEvent& e : sim_->History()) {
      if (e.type == "ndbd" && e.node == std::to_string(n) && e.event == "stop" &&
          e.Field("reason") == "cluster-failure") {
        ++count;
      }
    }
    return count;
  };

  // One data node of group 0 lost: the others run on.
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_TRUE(sim_->Kill(1, "ndbmtd").ok());
  std::this_thread::sleep_for(1s);
  for (int n : {2, 3, 4}) EXPECT_TRUE(Started(n)) << Status(n);
  // Both: group 1's data nodes shut down.
  ASSERT_TRUE(sim_->Kill(2, "ndbmtd").ok());
  for (int n : {3, 4}) {
    EXPECT_TRUE(Eventually([&] { return Has(Status(n), "not connected"); }, 10s, 200ms)) << Status(n);
    EXPECT_EQ(stopsFor(n), 1) << sim_->Tails();
  }

  // Node 1 in its node restart when node 2 stops: group 0 has no started
  // data node, and the cluster goes down, node 1 with it.
  ASSERT_NO_FATAL_FAILURE(startAll());
  ASSERT_NO_FATAL_FAILURE(SetRules([](SimRules& r) { r.start_phases_s = 30; }));
  StopData(1);
  ASSERT_NO_FATAL_FAILURE(StartData(1, false));
  ASSERT_TRUE(Has(Status(1), "Node 1: starting")) << Status(1);
  StopData(2);
  for (int n : {1, 3, 4}) {
    EXPECT_TRUE(Eventually([&] { return Has(Status(n), "not connected"); }, 10s, 200ms)) << Status(n);
  }
  EXPECT_EQ(stopsFor(1), 1) << sim_->Tails();
}

// Without a management server the client tries once and `connect_retries`
// times more, `connect_retry_delay_s` apart, before it fails; a management
// server that comes up meanwhile answers.
TEST_F(SimulatedDatabaseTest, TheManagementClientRetriesItsConnection) {
  ASSERT_NO_FATAL_FAILURE(SetRules([](SimRules& r) {
    r.connect_retries = 2;
    r.connect_retry_delay_s = 1;
  }));
  const auto began = std::chrono::steady_clock::now();
  auto failed = sim_->MgmClient(0, "show");
  ASSERT_FALSE(failed.ok());
  EXPECT_GE(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_TRUE(Has(failed.error().Text(), "Unable to connect with connect string: nodeid=0,127.0.0.1:1186"))
      << failed.error().Text();

  ASSERT_NO_FATAL_FAILURE(SetRules([](SimRules& r) {
    r.connect_retries = 5;
    r.connect_retry_delay_s = 1;
  }));
  Configure({1, 2});
  base::Result<std::string> answered = base::Error("not run");
  std::thread client([&] { answered = sim_->MgmClient(0, "show"); });
  std::this_thread::sleep_for(500ms);
  auto started = sim_->Supervisorctl(0, {"start", "virelo:ndb_mgmd"});
  client.join();
  ASSERT_TRUE(started.ok()) << started.error().Text();
  ASSERT_TRUE(answered.ok()) << answered.error().Text();
  EXPECT_TRUE(Has(*answered, "[ndb_mgmd(MGM)]\t1 node(s)\nid=65\t@127.0.0.1")) << *answered;
}

// Native backups of data nodes with several LDM threads: one part directory
// per thread below the backup's directory, each with the node's files, which
// ndb_restore finds there (all of them, or it fails) or reads one part of;
// one thread writes the files directly there.
TEST_F(SimulatedDatabaseTest, BackupsOfSeveralLdmThreadsAreInPartsThatNdbRestoreReads) {
  ASSERT_NO_FATAL_FAILURE(SetRules([](SimRules& r) { r.start_phases_s = 0.2; }));
  ASSERT_NO_FATAL_FAILURE(StartMgmd({1, 2}));
  ASSERT_NO_FATAL_FAILURE(StartData({1, 2}, true));
  for (int n : {1, 2}) ASSERT_TRUE(Eventually([&] { return Started(n); }, 20s, 200ms)) << Status(n);
  auto restore = [&](int id, const std::string& path) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
    return utils::RunProcess(sim_->BrimDir(1) + "/mysql/bin/ndb_restore",
                             {"--ndb-connectstring=127.0.0.1:1186", "--nodeid=1", base::Sprintf("--backupid=%d", id),
                              "--backup-path=" + path, "--restore-data"},
                             nullptr, true, ctx);
  };
  auto lastRestore = [&] {
    SimEvent last;
    for (const SimEvent& e : sim_->History()) {
      if (e.event == "ndb_restore") last = e;
    }
    return last;
  };
  struct Case {
    int ldm_threads;
    int id;
    std::set<std::string> files;  // of node 1, below its backup's directory
  };
  const std::vector<Case> cases = {
      {2, 12,
       {"BACKUP-12-PART-1-OF-2/BACKUP-12-0.1.Data", "BACKUP-12-PART-1-OF-2/BACKUP-12.1.ctl",
        "BACKUP-12-PART-1-OF-2/BACKUP-12.1.log", "BACKUP-12-PART-2-OF-2/BACKUP-12-0.1.Data",
        "BACKUP-12-PART-2-OF-2/BACKUP-12.1.ctl", "BACKUP-12-PART-2-OF-2/BACKUP-12.1.log"}},
      {1, 11, {"BACKUP-11-0.1.Data", "BACKUP-11.1.ctl", "BACKUP-11.1.log"}},
  };
  const std::string backups = sim_->BrimDir(1) + "/mysql-cluster/ndb/backups/BACKUP";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ldm_threads);
    ASSERT_NO_FATAL_FAILURE(SetRules([&](SimRules& r) { r.ldm_threads = c.ldm_threads; }));
    auto taken = sim_->MgmClient(0, base::Sprintf("START BACKUP %d SNAPSHOTEND WAIT COMPLETED", c.id));
    ASSERT_TRUE(taken.ok()) << taken.error().Text();
    const std::string dir = base::Sprintf("%s/BACKUP-%d", backups, c.id);
    EXPECT_EQ(FilesBelow(dir), c.files);
    utils::ProcessRun run = restore(c.id, dir);
    EXPECT_FALSE(run.failure) << run.out;
    EXPECT_EQ(lastRestore().Field("parts"), std::to_string(c.ldm_threads));
  }

  // One part directory alone, as a serial restore reads it; the backup
  // without its second part fails.
  const std::string dir = backups + "/BACKUP-12";
  utils::ProcessRun one = restore(12, dir + "/BACKUP-12-PART-1-OF-2");
  EXPECT_FALSE(one.failure) << one.out;
  EXPECT_EQ(lastRestore().Field("parts"), "1");
  std::filesystem::remove_all(dir + "/BACKUP-12-PART-2-OF-2");
  utils::ProcessRun partial = restore(12, dir);
  EXPECT_TRUE(partial.failure);
  EXPECT_TRUE(Has(partial.out, "incomplete parallel backup")) << partial.out;
}

// The users dump is what mysqlpump prints for the accounts its options
// select: plain CREATE USER statements in SHOW CREATE USER's form and one
// GRANT per grant on standard output, its closing line on standard error.
// Replayed, it brings a dropped account back; replayed while the account
// exists, its CREATE USER fails. Needs the test MariaDB server.
TEST_F(SimulatedDatabaseTest, TheUsersDumpIsWhatMysqlpumpPrintsForTheAccountsItsOptionsSelect) {
  if (TestEnv("MERROW_TEST_MYSQL_ADDR").empty()) GTEST_SKIP() << "no test MariaDB server (scripts/test starts it)";
  std::random_device rd;
  const std::string user = base::Sprintf("e2e_pump_%05d", static_cast<int>(rd() % 100000));
  ASSERT_TRUE(TestSql("CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw'").ok());
  ASSERT_TRUE(TestSql("GRANT SELECT ON " + user + ".* TO '" + user + "'@'%'").ok());
  ASSERT_TRUE(sim_->UseSqlServer(0, TestEnv("MERROW_TEST_MYSQL_ADDR"), TestEnv("MERROW_TEST_MYSQL_USER"),
                                 TestEnv("MERROW_TEST_MYSQL_PASSWORD"))
                  .ok());
  ASSERT_TRUE(sim_->LimitSqlAccounts(user).ok());
  auto pump = [&](const std::vector<std::string>& args) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 60s);
    return utils::RunProcess(sim_->BrimDir(0) + "/mysql/bin/mysqlpump", args, nullptr, false, ctx);
  };
  const std::vector<std::string> agent = {"--host=127.0.0.1", "--exclude-databases=%",
                                          "--exclude-users=root,mysql.sys,mysql.session,mysql.infoschema", "--users"};
  std::vector<std::string> other = agent;
  other.push_back("--include-users=someone_else");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool user, root;  // whose accounts the dump holds
  };
  const std::vector<Case> cases = {
      {"the agent's options", agent, true, false},
      {"without --exclude-users", {"--host=127.0.0.1", "--exclude-databases=%", "--users"}, true, true},
      {"without --users", {"--host=127.0.0.1", "--exclude-databases=%"}, false, false},
      {"other accounts included", other, false, false},
  };
  const std::string created = "CREATE USER `" + user + "`@`%` IDENTIFIED WITH 'mysql_native_password' AS '*";
  const std::string granted = "\nGRANT SELECT ON `" + user + "`.* TO `" + user + "`@`%`;\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    utils::ProcessRun run = pump(c.args);
    ASSERT_FALSE(run.failure) << run.out << run.err;
    EXPECT_TRUE(Has(run.out, "-- Dump created by MySQL pump utility")) << run.out;
    EXPECT_EQ(Has(run.out, created), c.user) << run.out;
    EXPECT_EQ(Has(run.out, granted), c.user) << run.out;
    EXPECT_EQ(Has(run.out, "CREATE USER `root`@"), c.root) << run.out;
    EXPECT_FALSE(Has(run.out, "IF NOT EXISTS")) << run.out;
    EXPECT_FALSE(Has(run.out, "Dump completed")) << run.out;
    EXPECT_TRUE(Has(run.err, "Dump completed in ")) << run.err;
  }

  const std::string file = dir_.path() + "/users.sql";
  Write(file, pump(agent).out);
  ASSERT_TRUE(TestSql("DROP USER '" + user + "'@'%'").ok());
  auto replayed = TestSql("source " + file);
  EXPECT_TRUE(replayed.ok()) << replayed.error().Text();
  auto grants = TestSql("SHOW GRANTS FOR '" + user + "'@'%'");
  ASSERT_TRUE(grants.ok()) << grants.error().Text();
  EXPECT_TRUE(Has(*grants, "GRANT SELECT ON `" + user + "`.*")) << *grants;
  // (The MariaDB client goes on after an error in a sourced file.)
  auto again = TestSql("source " + file);
  EXPECT_TRUE(Has(again.ok() ? *again : again.error().Text(), "Operation CREATE USER failed for '" + user + "'@'%'"))
      << (again.ok() ? *again : again.error().Text());
  (void)TestSql("DROP USER IF EXISTS '" + user + "'@'%'");
}

// A held backup writes nothing until the hold is lifted, then completes.
TEST_F(SimulatedHostTest, AHeldBackupWaitsForItsRelease) {
  ASSERT_NO_FATAL_FAILURE(StartMgmd(true));
  ASSERT_NO_FATAL_FAILURE(StartNdbd());
  ASSERT_TRUE(Eventually([&] { return StatusOf(1) == Status::Started; }, 30s, 200ms)) << sim_->Tails();
  ASSERT_TRUE(sim_->HoldBackups(true).ok());
  ::fa_v1::CreateBackupParams backup;
  backup.set_backupid(13);
  std::optional<bool> done;
  std::thread taking([&] { done = mgmd_->CreateBackup(Ctx(), backup).ok(); });
  auto held = [&] {
    for (const SimEvent& e : sim_->History()) {
      if (e.type == "backup" && e.event == "held" && e.Field("id") == "13") return true;
    }
    return false;
  };
  const bool was_held = Eventually(held, 30s, 100ms);
  const std::string dir = sim_->BrimDir(0) + "/mysql-cluster/ndb/backups/BACKUP/BACKUP-13";
  const bool wrote_while_held = access(dir.c_str(), F_OK) == 0;
  ASSERT_TRUE(sim_->HoldBackups(false).ok());
  taking.join();
  EXPECT_TRUE(was_held) << sim_->Tails();
  EXPECT_FALSE(wrote_while_held);
  EXPECT_EQ(done, std::optional<bool>(true)) << sim_->Tails();
  // Below the backup directory, in its part directories when there are several.
  bool wrote_ctl = false;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.path().filename() == "BACKUP-13.1.ctl") wrote_ctl = true;
  }
  EXPECT_TRUE(wrote_ctl) << dir;
}

}  // namespace
}  // namespace merrow::e2e
