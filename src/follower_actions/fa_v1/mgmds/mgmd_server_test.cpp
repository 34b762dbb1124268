#include "follower_actions/fa_v1/mgmds/mgmd_server.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/json.h"
#include "config_virelo/ini_file.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/errors.h"
#include "follower_actions/fa_v1/mgmds/config_ini.h"
#include "grpctools/status.h"
#include "proto/fa_v1.pb.h"
#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::mgmds {
namespace {

namespace cv = config_virelo;
namespace ut = utils::testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Args = std::vector<std::string>;

// Code and message that a handler answers for `r`'s error.
template <class T>
void ExpectStatus(const base::Result<T>& r, grpc::StatusCode code, const std::string& messagePrefix) {
  ASSERT_FALSE(r.ok());
  const grpc::Status st = grpctools::StatusFromError(r.error());
  EXPECT_EQ(st.error_code(), code) << st.error_message();
  EXPECT_THAT(st.error_message(), StartsWith(messagePrefix));
}

constexpr const char* kEnvFile =
    "# unit settings\n"
    "SERVICE_NAME=old\n"
    "INITIAL_START=1\n"
    "MGM_CONN_STRING=old:1186\n"
    "NDB_MGMD_NODE_ID=1\n"
    "OTHER=keep\n";

// A management client that records its arguments, fails its first N runs
// (state/mgm.fail; printing state/mgm.fail-output when it exists) and
// prints the answer scripted for its command text (state/answers/<text with
// blanks as _>); and a systemctl that records its arguments and fails while
// state/systemctl.fail exists.
class MgmdServerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    bin_ = dir_ / "bin";
    state_ = dir_ / "state";
    data_ = dir_ / "data";
    for (const std::string& d : {bin_, state_, state_ + "/answers", data_}) ::mkdir(d.c_str(), 0755);
    const std::string record = "{ for a in \"$@\"; do printf '%s\\n' \"$a\"; done; echo ---; } >>\"$d/$p.calls\"\n";
    ut::WriteScript(bin_, "mgm-client",
                    "d=" + state_ + "\np=mgm\n" + record +
                        "n=$(cat \"$d/mgm.runs\" 2>/dev/null || echo 0); n=$((n+1)); echo $n >\"$d/mgm.runs\"\n"
                        "if [ \"$n\" -le \"$(cat \"$d/mgm.fail\" 2>/dev/null || echo 0)\" ]; then\n"
                        "  if [ -f \"$d/mgm.fail-output\" ]; then cat \"$d/mgm.fail-output\"; else echo \"refused run $n\"; fi\n"
                        "  exit 1\nfi\n"
                        "f=\"$d/answers/$(printf '%s' \"$2\" | tr ' ' '_')\"\n"
                        "if [ -f \"$f\" ]; then cat \"$f\"; fi\n");
    ut::WriteScript(bin_, "systemctl",
                    "d=" + state_ + "\np=systemctl\n" + record +
                        "if [ -f \"$d/systemctl.fail\" ]; then echo \"Job for $2.service failed\"; exit 1; fi\n");
    path_ = std::make_unique<ut::PathPrepend>(bin_);

    config_.Set(configuration::CONFIG_INI_TARGET, dir_ / "config.ini");
    config_.Set(configuration::MGMD_ENV_VARIABLES_FILE, dir_ / "mgmd.env");
    config_.Set(configuration::VIRELO_DATA_DIR, data_);
    config_.Set(configuration::VIRELO_DATA_DIR_MGMD, data_ + "/mgmd");
    config_.Set(configuration::VIRELO_MGM_CLIENT, bin_ + "/mgm-client");
    ut::WriteFile(dir_ / "mgmd.env", kEnvFile);

    const base::LoggerPtr log = base::Logger::NewNop();
    server_ = NewMgmdServer(log, std::make_shared<utils::SystemExecutor>(log));
  }

  // Every recorded run of `program` ("mgm", "systemctl"), its arguments each.
  std::vector<Args> Calls(const std::string& program) const {
    std::vector<Args> out;
    Args cur;
    std::string text = ut::ReadFile(state_ + "/" + program + ".calls");
    size_t at = 0;
    while (at < text.size()) {
      const size_t nl = text.find('\n', at);
      const std::string line = text.substr(at, nl - at);
      at = nl + 1;
      if (line == "---") {
        out.push_back(cur);
        cur.clear();
      } else {
        cur.push_back(line);
      }
    }
    return out;
  }
  void Answer(const std::string& command, const std::string& text) {
    std::string name = command;
    for (char& c : name) c = c == ' ' ? '_' : c;
    ut::WriteFile(state_ + "/answers/" + name, text);
  }
  void FailRuns(int n) { ut::WriteFile(state_ + "/mgm.fail", std::to_string(n) + "\n"); }

  static cv::IniFile Cluster(std::optional<int64_t> active = std::nullopt) {
    cv::IniFile f = cv::NewIniFileWithDefaults(false);
    f.NdbdSlotsDefault.NoOfReplicas = 2;
    cv::MgmdSlot a = cv::NewMgmdSlotWithDefaults();
    a.NodeId = 65;
    a.HostName = "10.0.0.1";
    a.PortNumber = 1186;
    a.NodeActive = active;
    cv::MgmdSlot b = cv::NewMgmdSlotWithDefaults();
    b.NodeId = 66;
    b.HostName = "mgm-2.example";
    b.NodeActive = active;
    f.MgmdSlots = {a, b};
    return f;
  }
  static ::fa_v1::StartMgmdParams StartParams(const cv::IniFile& f, int32_t node, bool initial) {
    ::fa_v1::StartMgmdParams p;
    p.set_configini(base::json::Encode(f));
    p.set_nodeid(node);
    p.set_initial(initial);
    return p;
  }

  ut::TempDir dir_;
  std::string bin_, state_, data_;
  std::unique_ptr<ut::PathPrepend> path_;
  std::shared_ptr<MgmdServer> server_;
  const base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(MgmdServerTest, StartWritesConfigurationThenStartsTheUnit) {
  for (bool initial : {true, false}) {
    SCOPED_TRACE(initial);
    ut::WriteFile(dir_ / "mgmd.env", kEnvFile);
    auto r = server_->Start(ctx_, StartParams(Cluster(), 65, initial));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->message(), "Successfully started NDB_MGMd service");
    EXPECT_EQ(ut::ReadFile(dir_ / "mgmd.env"), std::string("# unit settings\n"
                                                           "SERVICE_NAME=ndb_mgmd\n") +
                                                   (initial ? "INITIAL_START=1\n" : "INITIAL_START=\n") +
                                                   "MGM_CONN_STRING=10.0.0.1:1186,mgm-2.example\n"
                                                   "NDB_MGMD_NODE_ID=65\n"
                                                   "OTHER=keep\n");
    EXPECT_EQ(ut::ReadFile(dir_ / "config.ini"), RenderConfigIni(Cluster()));
    EXPECT_EQ(ut::LstatOf(data_ + "/mgmd/65").st_mode & 07777, 0750u);
  }
  EXPECT_THAT(Calls("systemctl"), ElementsAre(Args{"start", "ndb_mgmd"}, Args{"start", "ndb_mgmd"}));
}

TEST_F(MgmdServerTest, StartKeepsAnExistingDirectoryAndMissingLines) {
  ASSERT_EQ(::mkdir((data_ + "/mgmd").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((data_ + "/mgmd/66").c_str(), 0700), 0);
  ut::WriteFile(dir_ / "mgmd.env", "SERVICE_NAME=x\n");
  auto r = server_->Start(ctx_, StartParams(Cluster(), 66, false));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ut::ReadFile(dir_ / "mgmd.env"), "SERVICE_NAME=ndb_mgmd\n");
  EXPECT_EQ(ut::LstatOf(data_ + "/mgmd/66").st_mode & 07777, 0700u);
}

TEST_F(MgmdServerTest, StartRefusesBeforeWritingAnything) {
  cv::IniFile broken = Cluster();
  broken.MgmdSlots[0].HostName = "10.0.0.1\n[NDBD]";
  cv::IniFile v6 = Cluster();
  v6.MgmdSlots[1].HostName = "fd00::2";
  cv::IniFile dollar = Cluster();
  dollar.MgmdSlots[1].HostName = "h$1x";
  ::fa_v1::StartMgmdParams empty = StartParams(Cluster(), 65, true);
  empty.clear_configini();
  ::fa_v1::StartMgmdParams notJson = StartParams(Cluster(), 65, true);
  notJson.set_configini("{not json");
  struct Case {
    ::fa_v1::StartMgmdParams params;
    std::string reason;
  };
  const Case cases[] = {
      {StartParams(Cluster(), 0, true), "rpc error: code = InvalidArgument desc = nodeId cannot be 0"},
      {empty, "rpc error: code = InvalidArgument desc = marshaled config.ini cannot be empty"},
      {notJson, "rpc error: code = Internal desc = failed unmarshaling the config.ini file; reason: "},
      {StartParams(Cluster(0), 65, true),
       "rpc error: code = InvalidArgument desc = mgmConnectionString cannot be empty"},
      {StartParams(broken, 65, true),
       "rpc error: code = InvalidArgument desc = config.ini value HostName cannot hold a line break"},
      {StartParams(v6, 65, true),
       "rpc error: code = InvalidArgument desc = config.ini value HostName \"fd00::2\" is an IPv6 address; node "
       "addresses are IPv4 addresses or host names"},
      {StartParams(dollar, 65, true),
       "rpc error: code = InvalidArgument desc = config.ini value HostName \"h$1x\" is neither an IPv4 address nor "
       "a host name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    ExpectStatus(server_->Start(ctx_, c.params), grpc::StatusCode::INTERNAL,
                 "failed configuring mgmd; reason: " + c.reason);
  }
  EXPECT_EQ(ut::ListDir(dir_.path()), (std::vector<std::string>{"bin", "data", "mgmd.env", "state"}));
  EXPECT_EQ(ut::ReadFile(dir_ / "mgmd.env"), kEnvFile);
  EXPECT_TRUE(Calls("systemctl").empty());
}

TEST_F(MgmdServerTest, UnitFailuresAnswerInternal) {
  ut::WriteFile(state_ + "/systemctl.fail", "");
  ExpectStatus(server_->Start(ctx_, StartParams(Cluster(), 65, false)), grpc::StatusCode::INTERNAL,
               "failed to start mgmd; reason: failed exec command " + bin_ +
                   "/systemctl start ndb_mgmd; output: Job for ndb_mgmd.service failed");
  ExpectStatus(server_->Stop(ctx_, {}), grpc::StatusCode::INTERNAL, "failed to stop mgmd; reason: ");
  ::unlink((state_ + "/systemctl.fail").c_str());
  auto r = server_->Stop(ctx_, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully stopped NDB_MGMd service");
  EXPECT_EQ(Calls("systemctl").back(), (Args{"stop", "ndb_mgmd"}));
}

::fa_v1::ChangeNodeParams Change(int32_t node, ::fa_v1::ChangeNodeParams::commandKind cmd, std::string to = "") {
  ::fa_v1::ChangeNodeParams p;
  p.set_nodeid(node);
  p.set_command(cmd);
  p.set_changeipto(std::move(to));
  return p;
}

TEST_F(MgmdServerTest, ChangeNodeCommandTexts) {
  struct Case {
    ::fa_v1::ChangeNodeParams params;
    std::string text;
  };
  const Case cases[] = {
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "10.0.0.7"), "5 HOSTNAME 10.0.0.7"},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "mgm-2.example.com"), "5 HOSTNAME mgm-2.example.com"},
      {Change(3, ::fa_v1::ChangeNodeParams::Activate, "ignored; text"), "3 ACTIVATE"},
      {Change(3, ::fa_v1::ChangeNodeParams::Deactivate), "3 DEACTIVATE"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ::unlink((state_ + "/mgm.calls").c_str());
    auto r = server_->ChangeNode(ctx_, c.params);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->message(), "Successfully changed node id " + std::to_string(c.params.nodeid()));
    EXPECT_THAT(Calls("mgm"), ElementsAre(Args{"-e", c.text}));
  }
}

TEST_F(MgmdServerTest, ChangeNodeRefusalsRunNothing) {
  struct Case {
    ::fa_v1::ChangeNodeParams params;
    std::string message;
  };
  const Case cases[] = {
      {Change(0, ::fa_v1::ChangeNodeParams::Activate), "nodeId cannot be 0"},
      {Change(-1, ::fa_v1::ChangeNodeParams::Activate), "nodeId -1 is outside 1 to 255"},
      {Change(256, ::fa_v1::ChangeNodeParams::Deactivate), "nodeId 256 is outside 1 to 255"},
      {Change(5, ::fa_v1::ChangeNodeParams::Unknown), "changeNodeEnum cannot be unknown"},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp), "changeIpTo cannot be empty if we want to change Ip"},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "10.0.0.7; shutdown"), "changeIpTo \"10.0.0.7; shutdown\""},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "10.0.0.7 shutdown"), "changeIpTo "},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "10.0.0.7\nshutdown"), "changeIpTo "},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "-bad.example"), "changeIpTo "},
      // The status output is read with an IPv4 pattern: an IPv6 node would never show as started.
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, "fd00::7"),
       "changeIpTo \"fd00::7\" is an IPv6 address; node addresses are IPv4 addresses or host names"},
      {Change(5, ::fa_v1::ChangeNodeParams::ChangeIp, std::string(1 << 20, 'x') + " x"),
       "changeIpTo \"" + std::string(256, 'x') + "\"... (1048578 bytes) is neither an IPv4 address nor a host name"},
      {Change(5, static_cast<::fa_v1::ChangeNodeParams::commandKind>(9)), "unkown mgmClientCommand: 9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ExpectStatus(server_->ChangeNode(ctx_, c.params), grpc::StatusCode::INVALID_ARGUMENT, c.message);
  }
  EXPECT_TRUE(Calls("mgm").empty());
}

TEST_F(MgmdServerTest, ChangeNodeRetriesTheClient) {
  FailRuns(1);
  auto ok = server_->ChangeNode(ctx_, Change(5, ::fa_v1::ChangeNodeParams::Activate));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(Calls("mgm").size(), 2u);

  ::unlink((state_ + "/mgm.calls").c_str());
  ::unlink((state_ + "/mgm.runs").c_str());
  FailRuns(3);
  ExpectStatus(server_->ChangeNode(ctx_, Change(5, ::fa_v1::ChangeNodeParams::Activate)),
               grpc::StatusCode::INTERNAL,
               "failed applying single node change; reason: could not execute mgm client command; reason: failed "
               "exec command " +
                   bin_ + "/mgm-client -e 5 ACTIVATE; output: refused run 1");
  EXPECT_EQ(Calls("mgm").size(), 3u);
}

TEST_F(MgmdServerTest, CreateBackupAndShutdown) {
  ::fa_v1::CreateBackupParams backup;
  backup.set_backupid(12);
  auto r = server_->CreateBackup(ctx_, backup);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Finished native backup with backupId: 12");
  EXPECT_THAT(Calls("mgm"), ElementsAre(Args{"-e", "START BACKUP 12 SNAPSHOTEND WAIT COMPLETED"}));
  ExpectStatus(server_->CreateBackup(ctx_, {}), grpc::StatusCode::INVALID_ARGUMENT, "backupId cannot be empty");

  FailRuns(100);
  ExpectStatus(server_->CreateBackup(ctx_, backup), grpc::StatusCode::INTERNAL,
               "could not take native backup; reason; failed exec command");
  ::fa_v1::ShutdownClusterParams shutdown;
  ExpectStatus(server_->ShutdownCluster(ctx_, shutdown), grpc::StatusCode::INTERNAL,
               "failed to shutting down Virelo cluster via mgm client; reason: ");
  shutdown.set_ignorefailure(true);
  auto s = server_->ShutdownCluster(ctx_, shutdown);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->message(), "Successfully shut down the Virelo cluster via the MGM client");
  // Each command ran once.
  EXPECT_THAT(Calls("mgm"), ElementsAre(Args{"-e", "START BACKUP 12 SNAPSHOTEND WAIT COMPLETED"},
                                        Args{"-e", "START BACKUP 12 SNAPSHOTEND WAIT COMPLETED"},
                                        Args{"-e", "shutdown"}, Args{"-e", "shutdown"}));
}

// A client that reached no management server: the shutdown fails with an
// error of its own kind, with the message any other failure has.
TEST_F(MgmdServerTest, ShutdownThatReachesNoManagementServerAnswersItsOwnKind) {
  FailRuns(100);
  ut::WriteFile(state_ + "/mgm.fail-output", "Unable to connect with connect string: nodeid=0,10.0.0.1:1186\n");
  auto r = server_->ShutdownCluster(ctx_, {});
  ExpectStatus(r, grpc::StatusCode::NOT_FOUND,
               "failed to shutting down Virelo cluster via mgm client; reason: failed exec command " + bin_ +
                   "/mgm-client -e shutdown; output: Unable to connect with connect string: nodeid=0,10.0.0.1:1186");
  EXPECT_TRUE(fa_v1::IsNoManagementServer(r.error()));

  ut::WriteFile(state_ + "/mgm.fail-output", "Shutdown of NDB Cluster node(s) failed.\n");
  r = server_->ShutdownCluster(ctx_, {});
  ExpectStatus(r, grpc::StatusCode::INTERNAL, "failed to shutting down Virelo cluster via mgm client; reason: ");
  EXPECT_FALSE(fa_v1::IsNoManagementServer(r.error()));
}

TEST_F(MgmdServerTest, GetAllNodesStatus) {
  Answer("show", "Cluster Configuration\n[ndbd(NDB)]\t2 node(s)\nid=2    @10.0.0.2  (Virelo-21.04.9, Nodegroup: 0, *)\n"
                 "id=3 (not connected, accepting connect from 10.0.0.3)\n");
  auto r = server_->GetAllNodesStatus(ctx_, {});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const auto& m = r->liveinfopernodeid();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.at(2).status(), fa_v1::SlotStatus::Started);
  EXPECT_EQ(m.at(2).runningvireloversion(), "21.04.9");
  EXPECT_EQ(m.at(3).status(), fa_v1::SlotStatus::NotConnected);
  EXPECT_THAT(Calls("mgm"), ElementsAre(Args{"-e", "show"}));

  Answer("show", "Unable to connect with connect string: localhost:1186\n");
  ExpectStatus(server_->GetAllNodesStatus(ctx_, {}), grpc::StatusCode::INTERNAL,
               "statusOutput does not contain 'id='; something is not right; statusOutput: Unable");
  // A client that could not connect names "nodeid=0" but lists no node.
  for (const char* output : {
           "Unable to connect with connect string: nodeid=0,10.0.0.1:1186\n"
           "Retrying every 5 seconds. Attempts left: 2 1, failed.\n",
           "Unable to connect with connect string: nodeid=0,localhost:1186\n",
       }) {
    Answer("show", output);
    ExpectStatus(server_->GetAllNodesStatus(ctx_, {}), grpc::StatusCode::INTERNAL,
                 std::string("statusOutput holds no node line; something is not right; statusOutput: ") + output);
  }
  Answer("show", "id=99999999999 @10.0.0.2 (Virelo-1)\n");
  ExpectStatus(server_->GetAllNodesStatus(ctx_, {}), grpc::StatusCode::INTERNAL, "failed parsing node statuses");

  ::unlink((state_ + "/mgm.calls").c_str());
  ::unlink((state_ + "/mgm.runs").c_str());
  FailRuns(2);
  ExpectStatus(server_->GetAllNodesStatus(ctx_, {}), grpc::StatusCode::INTERNAL,
               "failed to execute mgm client status via system executor; reason: ");
  EXPECT_EQ(Calls("mgm").size(), 2u);
}

TEST_F(MgmdServerTest, GetNodeStatus) {
  ::fa_v1::GetNodeStatusParams p;
  p.set_nodeid(7);
  Answer("7 STATUS", "Connected to Management Server at: 10.0.0.1:1186\nNode 7: started (Virelo-21.04.9)\n");
  auto r = server_->GetNodeStatus(ctx_, p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_FALSE(r->has_message());
  EXPECT_EQ(r->slotliveinfo().status(), fa_v1::SlotStatus::Started);
  EXPECT_EQ(r->slotliveinfo().runningvireloversion(), "21.04.9");

  ::unlink((state_ + "/mgm.calls").c_str());
  FailRuns(100);
  r = server_->GetNodeStatus(ctx_, p);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(r->message().message(), StartsWith("Failed to execute mgm client status via system executor; reason: "));
  EXPECT_TRUE(r->has_slotliveinfo());
  EXPECT_EQ(r->slotliveinfo().status(), fa_v1::SlotStatus::Unknown);
  EXPECT_EQ(Calls("mgm").size(), 4u);

  ExpectStatus(server_->GetNodeStatus(ctx_, {}), grpc::StatusCode::INVALID_ARGUMENT, "nodeId cannot be 0");
}

TEST_F(MgmdServerTest, DetachedMode) {
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  auto executor = std::make_shared<utils::EmptySystemExecutor>();
  auto server = NewMgmdServer(base::Logger::NewNop(), executor);
  ::fa_v1::GetNodeStatusParams p;
  p.set_nodeid(7);
  auto r = server->GetNodeStatus(ctx_, p);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->message().message(), "In detached mode, will not try to parse status from mgm client");
  EXPECT_EQ(r->slotliveinfo().status(), fa_v1::SlotStatus::Unknown);
  ExpectStatus(server->GetAllNodesStatus(ctx_, {}), grpc::StatusCode::INTERNAL,
               "statusOutput does not contain 'id='; something is not right; statusOutput: skipping this command");

  // Start records its commands but still writes config.ini and makes the directory.
  auto s = server->Start(ctx_, StartParams(Cluster(), 65, true));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(ut::ReadFile(dir_ / "config.ini"), RenderConfigIni(Cluster()));
  EXPECT_EQ(ut::ReadFile(dir_ / "mgmd.env"), kEnvFile);
  EXPECT_TRUE(Calls("mgm").empty());
  EXPECT_TRUE(Calls("systemctl").empty());
  ASSERT_FALSE(executor->Executed().empty());
  EXPECT_EQ(executor->Executed().back().String(), "systemctl start ndb_mgmd");
}

TEST_F(MgmdServerTest, SaveAndParseConfigIni) {
  auto missing = server_->ParseConfigIni(ctx_, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_TRUE(missing->filenotfound());
  EXPECT_FALSE(missing->has_configini());
  EXPECT_EQ(missing->message().message(), "file " + (dir_ / "config.ini") + " does not exist");

  ::fa_v1::ConfigIni save;
  save.set_configini(base::json::Encode(Cluster()));
  auto saved = server_->SaveConfigIni(ctx_, save);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(saved->message(), "Successfully saved config.ini file");

  auto parsed = server_->ParseConfigIni(ctx_, {});
  ASSERT_TRUE(parsed.ok()) << parsed.error().Text();
  EXPECT_FALSE(parsed->filenotfound());
  EXPECT_EQ(parsed->message().message(), "read, parsed and marshalled config.ini file");
  auto back = base::json::Decode<cv::IniFile>(parsed->configini().configini());
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, Cluster());

  const std::string before = ut::ReadFile(dir_ / "config.ini");
  save.set_configini("[1, 2]");
  ExpectStatus(server_->SaveConfigIni(ctx_, save), grpc::StatusCode::INTERNAL,
               "failed unmarshaling the config.ini file; reason: ");
  save.clear_configini();
  ExpectStatus(server_->SaveConfigIni(ctx_, save), grpc::StatusCode::INVALID_ARGUMENT,
               "marshaled config.ini cannot be empty");
  // Node ids no node can have never reach the file.
  for (int64_t id : {int64_t{-1}, int64_t{0}, int64_t{256}, int64_t{1} << 62}) {
    cv::IniFile odd = Cluster();
    odd.MgmdSlots[1].NodeId = id;
    save.set_configini(base::json::Encode(odd));
    ExpectStatus(server_->SaveConfigIni(ctx_, save), grpc::StatusCode::INVALID_ARGUMENT,
                 base::Sprintf("nodeId %d is outside 1 to 255", id));
  }
  EXPECT_EQ(ut::ReadFile(dir_ / "config.ini"), before);

  ut::WriteFile(dir_ / "config.ini", "[NDBD]\nNodeId 3\n");
  ExpectStatus(server_->ParseConfigIni(ctx_, {}), grpc::StatusCode::INTERNAL,
               "failed to parse config.ini file; reason: failed to read file: ");
}

// The container mode against a real supervisord (scripts/test-servers.sh).
TEST_F(MgmdServerTest, ContainerModeThroughSupervisord) {
  const char* bin = std::getenv("MERROW_TEST_SUPERVISOR_BIN");
  if (bin == nullptr) GTEST_SKIP() << "MERROW_TEST_SUPERVISOR_BIN not set";
  ut::PathPrepend supervisor(bin);
  config_.Set(configuration::DOCKER_TEST, true);
  const std::string ctl = std::string(bin) + "/supervisorctl status virelo:ndb_mgmd";
  auto status = [&] {
    std::string out;
    if (FILE* p = ::popen(ctl.c_str(), "r")) {
      char buf[256];
      while (::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out;
  };

  auto r = server_->Start(ctx_, StartParams(Cluster(), 65, true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(status(), HasSubstr("RUNNING"));
  auto s = server_->Stop(ctx_, {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_THAT(status(), HasSubstr("STOPPED"));
  EXPECT_TRUE(Calls("systemctl").empty());
}

}  // namespace
}  // namespace merrow::mgmds
