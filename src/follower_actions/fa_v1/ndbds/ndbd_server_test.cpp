#include "follower_actions/fa_v1/ndbds/ndbd_server.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "configuration/configuration.h"
#include "grpctools/status.h"
#include "proto/fa_v1.pb.h"
#include "utils/executor.h"
#include "utils/testing/files.h"

namespace merrow::ndbds {
namespace {

namespace ut = utils::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kEnvFile =
    "SERVICE_NAME=old\n"
    "INITIAL_START=\n"
    "MGM_CONN_STRING=old:1186\n"
    "NDB_NDBD_NODE_ID=1\n";

// systemctl stand-in: appends its arguments as one line to state/systemctl,
// fails while state/fail exists.
class NdbdServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    configuration::ResetForTesting();
    bin_ = dir_ / "bin";
    ::mkdir(bin_.c_str(), 0755);
    ::mkdir((dir_ / "data").c_str(), 0755);
    ut::WriteScript(bin_, "systemctl",
                    "echo \"$*\" >>" + (dir_ / "systemctl") + "\nif [ -f " + (dir_ / "fail") +
                        " ]; then echo \"Job for $2.service failed\"; exit 1; fi\n");
    path_ = std::make_unique<ut::PathPrepend>(bin_);
    configuration::Set(configuration::NDBD_ENV_VARIABLES_FILE, dir_ / "ndbd.env");
    configuration::Set(configuration::VIRELO_DATA_DIR, dir_ / "data");
    configuration::Set(configuration::VIRELO_DATA_DIR_NDBD, dir_ / "data/ndbd");
    ut::WriteFile(dir_ / "ndbd.env", kEnvFile);
    const base::LoggerPtr log = base::Logger::NewNop();
    server_ = NewNdbdServer(log, std::make_shared<utils::SystemExecutor>(log));
  }
  void TearDown() override { configuration::ResetForTesting(); }

  static ::fa_v1::StartNdbdParams Params(int32_t node, std::string conn, bool initial) {
    ::fa_v1::StartNdbdParams p;
    p.set_nodeid(node);
    p.set_mgmconnectionstring(std::move(conn));
    p.set_initial(initial);
    return p;
  }

  ut::TempDir dir_;
  std::string bin_;
  std::unique_ptr<ut::PathPrepend> path_;
  std::shared_ptr<NdbdServer> server_;
  const base::ContextPtr ctx_ = base::Context::Background();
};

TEST_F(NdbdServerTest, StartRewritesTheEnvironmentFileAndStartsTheUnit) {
  auto r = server_->Start(ctx_, Params(3, "10.0.0.1:1186,10.0.0.2:1186", true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->message(), "Successfully started ndbd service");
  EXPECT_EQ(ut::ReadFile(dir_ / "ndbd.env"),
            "SERVICE_NAME=ndbmtd\nINITIAL_START=1\nMGM_CONN_STRING=10.0.0.1:1186,10.0.0.2:1186\nNDB_NDBD_NODE_ID=3\n");
  EXPECT_EQ(ut::ReadFile(dir_ / "systemctl"), "start ndbmtd\n");
  EXPECT_EQ(ut::LstatOf(dir_ / "data/ndbd").st_mode & 07777, 0750u);

  // A second start finds the directory and leaves it; "$" is written as it is.
  ASSERT_EQ(::chmod((dir_ / "data/ndbd").c_str(), 0700), 0);
  r = server_->Start(ctx_, Params(4, "h$1:1186", false));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(ut::ReadFile(dir_ / "ndbd.env"),
            "SERVICE_NAME=ndbmtd\nINITIAL_START=\nMGM_CONN_STRING=h$1:1186\nNDB_NDBD_NODE_ID=4\n");
  EXPECT_EQ(ut::LstatOf(dir_ / "data/ndbd").st_mode & 07777, 0700u);
}

TEST_F(NdbdServerTest, ConfigurationRefusalsAnswerInternalAndChangeNothing) {
  struct Case {
    ::fa_v1::StartNdbdParams params;
    std::string reason;
  };
  const Case cases[] = {
      {Params(0, "10.0.0.1:1186", true), "nodeId cannot be 0"},
      {Params(3, "", true), "mgmConnectionString cannot be empty"},
      {Params(3, "10.0.0.1:1186\nINITIAL_START=1", false),
       "mgmConnectionString cannot hold a line break or NUL character"},
      {Params(3, std::string("10.0.0.1\0x", 10), false), "mgmConnectionString cannot hold a line break"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason);
    auto r = server_->Start(ctx_, c.params);
    ASSERT_FALSE(r.ok());
    const grpc::Status st = grpctools::StatusFromError(r.error());
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(st.error_message(),
                StartsWith("failed to configure ndbd; reason: rpc error: code = InvalidArgument desc = " + c.reason));
  }
  EXPECT_EQ(ut::ReadFile(dir_ / "ndbd.env"), kEnvFile);
  EXPECT_EQ(ut::ListDir(dir_ / "data"), std::vector<std::string>{});
  EXPECT_EQ(ut::ListDir(dir_.path()), (std::vector<std::string>{"bin", "data", "ndbd.env"}));
}

TEST_F(NdbdServerTest, UnitFailuresArePlainErrors) {
  ut::WriteFile(dir_ / "fail", "");
  auto start = server_->Start(ctx_, Params(3, "10.0.0.1:1186", false));
  ASSERT_FALSE(start.ok());
  grpc::Status st = grpctools::StatusFromError(start.error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(st.error_message(), StartsWith("failed to start ndbd; reason: failed exec command " + bin_ +
                                             "/systemctl start ndbmtd; output: Job for ndbmtd.service failed"));

  auto stop = server_->Stop(ctx_, {});
  ASSERT_FALSE(stop.ok());
  st = grpctools::StatusFromError(stop.error());
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_THAT(st.error_message(), StartsWith("failed to stop ndbd; reason: failed exec command"));

  ::unlink((dir_ / "fail").c_str());
  auto ok = server_->Stop(ctx_, {});
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->message(), "Successfully stopped ndbd service");
  EXPECT_EQ(ut::ReadFile(dir_ / "systemctl"), "start ndbmtd\nstop ndbmtd\nstop ndbmtd\n");
}

// The container mode against a real supervisord (scripts/test-servers.sh).
TEST_F(NdbdServerTest, ContainerModeThroughSupervisord) {
  const char* bin = std::getenv("MERROW_TEST_SUPERVISOR_BIN");
  if (bin == nullptr) GTEST_SKIP() << "MERROW_TEST_SUPERVISOR_BIN not set";
  ut::PathPrepend supervisor(bin);
  configuration::Set(configuration::DOCKER_TEST, true);
  const std::string ctl = std::string(bin) + "/supervisorctl status virelo:ndbmtd";
  auto status = [&] {
    std::string out;
    if (FILE* p = ::popen(ctl.c_str(), "r")) {
      char buf[256];
      while (::fgets(buf, sizeof buf, p) != nullptr) out += buf;
      ::pclose(p);
    }
    return out;
  };

  auto r = server_->Start(ctx_, Params(3, "10.0.0.1:1186", true));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_THAT(status(), HasSubstr("RUNNING"));
  auto s = server_->Stop(ctx_, {});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_THAT(status(), HasSubstr("STOPPED"));
  EXPECT_EQ(ut::ReadFile(dir_ / "systemctl"), "");
}

}  // namespace
}  // namespace merrow::ndbds
