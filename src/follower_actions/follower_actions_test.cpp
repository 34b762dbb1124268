/*
 * Tests the registration of the follower services against real servers listening on loopback
 * ports. The fixture points the configuration at a temporary directory and supplies a registrar
 * that builds fresh collaborators whenever a server asks for them. One test walks the methods
 * without a key, then calls two of them with it; the other makes the template engine fail and
 * checks that the server gained no service.
 */
#include "follower_actions/follower_actions.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/logger.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/client.h"
#include "follower_actions/fa_v1/server.h"
#include "grpctools/client.h"
#include "grpctools/listener.h"
#include "grpctools/server.h"
#include "grpctools/testing/walk.h"
#include "sinks/sink_factory.h"
#include "utils/testing/files.h"

namespace merrow::follower_actions {
namespace {

namespace cfg = merrow::configuration;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

class Registration : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // Everything here must be set before a server is built, because registration reads the
  // configuration at that moment.
  void SetUp() override {
    config_.Set(cfg::API_KEY, "registration-key");
    ASSERT_EQ(::mkdir((dir / "templates").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((dir / "join").c_str(), 0755), 0);
    WriteFile(dir / "templates/join_brimlake_cluster.sh", "#!/bin/sh\necho {{ .HeadNode.Ip }}\n");
    config_.Set(cfg::TEMPLATES_DIRECTORY, dir / "templates");
    config_.Set(cfg::MERROW_JOIN_SCRIPT_PATH, dir / "join");
    config_.Set(cfg::AGENT_RUNNING_SINCE_FILEPATH, dir / "running_since");
    config_.Set(cfg::DETACHED_FROM_VIRELO, "true");
    config_.Set(cfg::MERROW_BIN_DIR, dir / "merrow");
  }
  void TearDown() override {
    // Null when a test made no server of its own in this field, or when construction failed.
    if (server) server->Stop();
  }
  // The lambda captures the fixture and calls With only when it runs, so an override set later in
  // a test body, such as another templates directory, still takes effect.
  grpctools::ServiceRegistrar Registrar() {
    return
        [this](const base::LoggerPtr& log, grpctools::GrpcServer& s) { return RegisterGrpcFuncs(log, s, With(log)); };
  }
  Collaborators With(const base::LoggerPtr& log) {
    return Collaborators{utils::ChooseExecutors(log), started, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()),
                         base::RealClock(), sleeper};
  }

  TempDir dir;
  base::LogCapture cap;
  // Held by the fixture as well as by the Cluster service, which lets a test compare what the
  // service reports with this object.
  std::shared_ptr<agent_started::AgentStarted> started =
      std::make_shared<agent_started::AgentStarted>(dir / "running_since");
  base::FakeSleeper sleeper;
  // Declared last and so destroyed first: the Mysqld service refers to `sleeper` above, which must
  // outlive it.
  grpctools::GrpcServerPtr server;
};

TEST_F(Registration, EveryMethodOfTheFiveServicesRefusesACallWithoutTheKey) {
  auto made = grpctools::NewRequiredAuthGrpcServer(cap.logger(), nullptr, Registrar());
  ASSERT_TRUE(made.ok()) << made.error().Text();
  server = *made;
  // Port 0 lets the system choose a free port, which is read back below, so parallel runs do not
  // collide.
  auto lis = grpctools::NewTcpListenerAt(cap.logger(), "127.0.0.1:0");
  ASSERT_TRUE(lis.ok()) << lis.error().Text();
  const int port = (*lis)->Port();
  ASSERT_TRUE(server->Start(**lis).ok());
  EXPECT_THAT(server->ServiceNames(), ::testing::UnorderedElementsAre("fa_v1.Cluster", "fa_v1.Mgmd", "fa_v1.Ndbd",
                                                                      "fa_v1.Api", "fa_v1.Mysqld"));

  // StopAgent would signal this process, PostInit would write the join
  // script and StopAgent the running-since file: none of it may happen.
  auto calls = grpctools::testing::WalkEveryMethod(*server, "127.0.0.1:" + std::to_string(port));
  // The total over the five services, to be adjusted when the schema gains or loses a method.
  // Asserting it first matters, since an empty walk would let the loop below pass without checking
  // anything.
  ASSERT_EQ(calls.size(), 37u);
  for (const auto& call : calls) {
    EXPECT_EQ(call.code, grpc::StatusCode::UNAUTHENTICATED) << call.method;
    EXPECT_EQ(call.message, "authorization token is not supplied") << call.method;
  }
  // The status alone would not show that an implementation stayed idle; the missing files do.
  EXPECT_TRUE(std::filesystem::is_empty(dir / "join"));
  EXPECT_FALSE(std::filesystem::exists(dir / "running_since"));

  // With the key the calls reach the registered servers; the node managers
  // answer with their bases until they serve their methods.
  config_.Set(cfg::GRPC_LISTEN_PORT, std::to_string(port));
  // Only the host is passed, so the port has to be in the configuration by now, along with the key
  // from SetUp.
  auto conn = grpctools::CreateAuthenticatedGrpcConn("127.0.0.1", nullptr);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  // One ten-second limit covers both calls, so a server that hangs fails the test instead of
  // blocking it.
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
  auto pong = fa_v1::NewClusterClient(*conn)->Ping(ctx, {});
  ASSERT_TRUE(pong.ok()) << pong.error().Text();
  EXPECT_EQ(pong->message(), "pong");
  auto info = fa_v1::NewClusterClient(*conn)->GetAgentInfo(ctx, {});
  ASSERT_TRUE(info.ok()) << info.error().Text();
  EXPECT_EQ(info->runningsince(), 1u);  // the shared clock, initialised on first use
  EXPECT_EQ(*started->GetAgentStarted(), 1u);
}

TEST_F(Registration, AnUnusableTemplatesDirectoryRegistersNothing) {
  // Two ways to fail, each with its own message: a path that was never created, and an empty
  // setting.
  for (const std::string& templates : {dir / "missing", std::string()}) {
    SCOPED_TRACE(templates);
    config_.Set(cfg::TEMPLATES_DIRECTORY, templates);
    const std::string want = templates.empty() ? "templates directory configuration property is not set"
                                               : "failed to parse template pattern";
    // The registrar's error must come out of server construction with its text unchanged.
    EXPECT_EQ(grpctools::newGrpcServer(cap.logger(), nullptr, true, Registrar()).error().Text(), want);

    // On a server of our own, which then serves only what the test adds.
    grpctools::GrpcServer own(cap.logger(), grpctools::CallGuard(cap.logger(), nullptr, true));
    // Called directly, because a failed construction leaves no server whose services could be
    // listed.
    base::Status st = RegisterGrpcFuncs(cap.logger(), own, With(cap.logger()));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), want);
    // This succeeds only on a server that is still usable, and gives the list below exactly one
    // expected entry. Had the failed call added anything, that list would be longer.
    ASSERT_TRUE(fa_v1::RegisterApiServer(own, std::make_shared<fa_v1::UnimplementedApiServer>()).ok());
    auto lis = grpctools::NewTcpListenerAt(cap.logger(), "127.0.0.1:0");
    ASSERT_TRUE(lis.ok()) << lis.error().Text();
    ASSERT_TRUE(own.Start(**lis).ok());
    EXPECT_THAT(own.ServiceNames(), ::testing::ElementsAre("fa_v1.Api"));
    // TearDown stops only the fixture's server; this one must stop before its listener goes out of
    // scope.
    own.Stop();
  }
}

}  // namespace
}  // namespace merrow::follower_actions
