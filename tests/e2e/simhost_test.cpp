// The node services of one host, driven in-process in the container test
// mode (units through supervisorctl), against a simulated database host at
// 127.0.0.1: what the management client reports after each start, stop and
// crash, read through the services' own status parsing. A second host, never
// started, holds the other data node of the node group.
//
// Needs root (the MySQL server's initialisation runs through su) and
// supervisord; skips otherwise.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "base/logger.h"
#include "config_virelo/ini_file.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/mgmds/mgmd_server.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "follower_actions/fa_v1/ndbds/ndbd_server.h"
#include "proto/fa_v1.pb.h"
#include "simhost.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"
#include "utils/executor.h"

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
    mysqld_ = mysqlds::NewMysqldServer(log_, executor, nullptr, &sleeper_);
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
  void StartNdbd() {
    ::fa_v1::StartNdbdParams p;
    p.set_nodeid(1);
    p.set_initial(true);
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
  EXPECT_TRUE(Eventually([&] { return All()[1].runningvireloversion() == "21.04.10"; }, 30s, 200ms))
      << sim_->Tails();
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
      "mgm:65:start",      "ndbd:1:start",  "mysqld-server:-:initialize", "mysqld-server:-:start",
      "api:67:start",      "ndbmtd:-:killed", "ndbd:1:start",            "api:67:stop",
      "mysqld-server:-:stop", "ndbd:1:stop",  "mgm:65:stop",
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
  EXPECT_EQ(access((dir + "/BACKUP-12.1.ctl").c_str(), F_OK), 0) << dir;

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

}  // namespace
}  // namespace merrow::e2e
