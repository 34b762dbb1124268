/*
 * Runs the two Consul RPCs of MysqldServer against real files in a temporary directory and a shell
 * script that stands in for systemctl. The fixture points HOME, PATH and the configured Consul
 * directory at that temporary tree, so the server's moves and commands stay inside it. Each test
 * stages files, calls the RPCs, then checks the reply, where the files ended up, which systemctl
 * calls were recorded and how long the fake sleeper was asked to wait. Marker files make chosen
 * systemctl verbs fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "grpctools/status.h"
#include "sinks/sink_factory.h"
#include "testing/temp_dir.h"
#include "utils/test_util.h"

namespace merrow::mysqlds {
namespace {

using namespace std::chrono_literals;
using utils::testing::PathPrepend;
using utils::testing::ReadFile;
using utils::testing::WriteFile;
using utils::testing::WriteScript;

// Any stat failure counts as absent, not only a missing file.
bool Exists(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// HOME and Consul's directory in a temporary directory, and a systemctl on
// PATH that records its arguments and fails the verbs named in fail-<verb>.
class ConsulTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // The member initializers have already built the paths from dir_ when this body runs; the
  // directories themselves are created here, before the script is written into bin_.
  ConsulTest() : path_(bin_) {
    // Without this the RPCs could take their test-mode shortcut and never reach the moves and
    // commands under test.
    config_.SetIsUnitTest(false);
    const char* home = std::getenv("HOME");
    // Copied into a string before setenv below, which may invalidate the pointer that getenv
    // returned.
    old_home_ = home != nullptr ? home : "";
    ::setenv("HOME", home_.c_str(), 1);
    ::mkdir(home_.c_str(), 0755);
    ::mkdir(consul_.c_str(), 0755);
    ::mkdir(bin_.c_str(), 0755);
    config_.Set(configuration::CONSUL_SERVICE_FILES_DIRECTORY, consul_);
    // The script records the call before it looks for the marker, so a failing verb still shows up
    // in Calls(). With fail-reload present, "systemctl reload consul" appends "reload consul" and
    // exits 3.
    WriteScript(bin_, "systemctl",
                "echo \"$*\" >> '" + dir_ / "calls" + "'\n"
                "if [ -e '" + dir_.path() + "/fail-'\"$1\" ]; then exit 3; fi\n");
  }
  ~ConsulTest() override {
    ::setenv("HOME", old_home_.c_str(), 1);
  }

  // Only the marker's existence matters, so its content is empty. It has to be written before the
  // RPC that should fail.
  void Fail(const std::string& verb) { WriteFile(dir_ / ("fail-" + verb), ""); }
  // One line per systemctl run, in order, accumulated over the whole test.
  std::string Calls() { return ReadFile(dir_ / "calls"); }
  std::string Home(const std::string& f) const { return home_ + "/" + f; }
  std::string Consul(const std::string& f) const { return consul_ + "/" + f; }

  // Members are initialized in declaration order: dir_ comes before the paths derived from it,
  // bin_ before path_, and cap_ and sleeper_ before the server that uses them.
  merrow::testing::TempDir dir_;
  std::string home_ = dir_ / "home";
  std::string consul_ = dir_ / "consul.d";
  std::string bin_ = dir_ / "bin";
  PathPrepend path_;
  std::string old_home_;
  base::LogCapture cap_;
  // Adds up the requested waits without really waiting, so tests can check the 5 and 7 second
  // pauses.
  base::FakeSleeper sleeper_;
  // The real executor is used, so commands are looked up on PATH and reach the script in bin_.
  MysqldServer server_{cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                       std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_};
  const std::string mysql_ = "mysql-consul.hcl";
  const std::string exporter_ = "mysql-exporter-consul.hcl";
};

// Goes through register, register again and deregister on one server, so the recorded calls and
// the slept time build up from step to step.
TEST_F(ConsulTest, RegisterMovesStagedFilesInAndDeregisterMovesThemBack) {
  WriteFile(Home(mysql_), "service mysql", 0640);
  WriteFile(Home(exporter_), "service exporter");

  auto reg = server_.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  EXPECT_EQ(reg->consulstatus(), ::fa_v1::Registered);
  EXPECT_EQ(reg->message().message(), "Registered local MySQL service with Consul");
  EXPECT_EQ(ReadFile(Consul(mysql_)), "service mysql");
  EXPECT_EQ(ReadFile(Consul(exporter_)), "service exporter");
  // The files are moved, not copied: nothing may stay behind in the home directory.
  EXPECT_FALSE(Exists(Home(mysql_)));
  EXPECT_FALSE(Exists(Home(exporter_)));
  EXPECT_EQ(Calls(), "is-active consul\nreload consul\n");
  EXPECT_EQ(sleeper_.total(), 5s);

  // Again: the files are in place already; Consul is reloaded once more.
  reg = server_.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  EXPECT_EQ(reg->consulstatus(), ::fa_v1::Registered);
  EXPECT_EQ(Calls(), "is-active consul\nreload consul\nis-active consul\nreload consul\n");

  auto dereg = server_.DeregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(dereg.ok()) << dereg.error().Text();
  EXPECT_EQ(dereg->consulstatus(), ::fa_v1::Deregistered);
  EXPECT_EQ(dereg->message().message(), "Deregistered local MySQL service from Consul");
  EXPECT_EQ(ReadFile(Home(mysql_)), "service mysql");
  EXPECT_FALSE(Exists(Consul(mysql_)));
  EXPECT_FALSE(Exists(Consul(exporter_)));
  // The sum of all three calls: 5s for each of the two registrations and 7s for the
  // deregistration.
  EXPECT_EQ(sleeper_.total(), 17s);
}

// With no file at source or target the first move fails, so both errors name the MySQL file and
// the exporter file is never tried.
TEST_F(ConsulTest, FilesInNeitherPlaceFailBothWays) {
  auto reg = server_.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_FALSE(reg.ok());
  const auto* st = grpctools::StatusOf(reg.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st->message, "failed moving MySQL Consul service file; reason: neither source file '" + Home(mysql_) +
                             "' nor target file '" + Consul(mysql_) + "' exist");

  auto dereg = server_.DeregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_FALSE(dereg.ok());
  st = grpctools::StatusOf(dereg.error());
  EXPECT_EQ(st->code, grpc::StatusCode::INTERNAL);
  // Source and target are swapped against the message above, which shows that deregistration moves
  // the other way.
  EXPECT_EQ(st->message, "failed moving file MySQL Consul file '" + Consul(mysql_) +
                             "'; reason: neither source file '" + Consul(mysql_) + "' nor target file '" +
                             Home(mysql_) + "' exist");
  EXPECT_EQ(Calls(), "is-active consul\nis-active consul\n");  // no reload
}

// One file lies in each directory, so either RPC would have something to move if it went past the
// activity check.
TEST_F(ConsulTest, InactiveConsulIsNeverRegisteredAndNothingMoves) {
  Fail("is-active");
  WriteFile(Home(mysql_), "m");
  WriteFile(Consul(exporter_), "e");
  auto reg = server_.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  auto dereg = server_.DeregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reg.ok() && dereg.ok());
  EXPECT_EQ(reg->consulstatus(), ::fa_v1::NeverRegistered);
  EXPECT_EQ(dereg->consulstatus(), ::fa_v1::NeverRegistered);
  EXPECT_EQ(reg->message().message(), "Consul reload can be skipped, since the Consul service is inactive");
  EXPECT_TRUE(Exists(Home(mysql_)));
  EXPECT_TRUE(Exists(Consul(exporter_)));
  // One activity check per RPC, and no reload from either.
  EXPECT_EQ(Calls(), "is-active consul\nis-active consul\n");
  EXPECT_EQ(sleeper_.calls(), 0);
}

// The reload comes after both moves and a failure does not roll them back; the wait is skipped
// too.
TEST_F(ConsulTest, AFailedReloadLeavesBothFilesMoved) {
  Fail("reload");
  WriteFile(Home(mysql_), "m");
  WriteFile(Home(exporter_), "e");
  auto reg = server_.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_FALSE(reg.ok());
  EXPECT_EQ(grpctools::StatusOf(reg.error())->code, grpc::StatusCode::INTERNAL);
  // Looks only for the command and the start of its output, since the text around them is not
  // fixed by this test.
  EXPECT_NE(grpctools::StatusOf(reg.error())->message.find("systemctl reload consul; output: "),
            std::string::npos);
  EXPECT_TRUE(Exists(Consul(mysql_)));
  EXPECT_TRUE(Exists(Consul(exporter_)));
  EXPECT_EQ(sleeper_.calls(), 0);
}

// DOCKER_TEST makes both RPCs return their canned replies before the activity check; the two
// differ in that only deregistration sets a message.
TEST_F(ConsulTest, TestModeAnswersAtOnceAndTouchesNothing) {
  config_.Set(configuration::DOCKER_TEST, true);
  WriteFile(Home(mysql_), "m");
  WriteFile(Home(exporter_), "e");
  auto reg = server_.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  auto dereg = server_.DeregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reg.ok() && dereg.ok());
  EXPECT_EQ(reg->consulstatus(), ::fa_v1::Registered);
  EXPECT_EQ(reg->message().message(), "");
  EXPECT_EQ(dereg->consulstatus(), ::fa_v1::Deregistered);
  EXPECT_EQ(dereg->message().message(), "We're pretending that we successfully deregistered the MySQLd with Consul here");
  EXPECT_TRUE(Exists(Home(mysql_)));
  // The script creates this file on its first run, so its absence proves that systemctl was not
  // called at all, not even for is-active.
  EXPECT_FALSE(Exists(dir_ / "calls"));
}

// Uses a server of its own, because the fixture's server_ holds the real executor.
TEST_F(ConsulTest, DetachedModeMovesFilesButOnlyRecordsCommands) {
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  auto recorder = std::make_shared<utils::EmptySystemExecutor>();
  MysqldServer server(cap_.logger(), recorder, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
                      sleeper_);
  WriteFile(Home(mysql_), "m");
  WriteFile(Home(exporter_), "e");
  auto reg = server.ReregisterMySQLdConsul(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reg.ok()) << reg.error().Text();
  EXPECT_EQ(reg->consulstatus(), ::fa_v1::Registered);
  EXPECT_TRUE(Exists(Consul(mysql_)));
  // Entry 0 is the activity check and entry 1 the reload. The two moves add no entry, although the
  // file did reach Consul's directory.
  ASSERT_EQ(recorder->Executed().size(), 2u);
  EXPECT_EQ(recorder->Executed()[1].String(), "systemctl reload consul");
  // In this mode a successful registration does not ask the sleeper for its 5 second wait.
  EXPECT_EQ(sleeper_.calls(), 0);
  EXPECT_FALSE(Exists(dir_ / "calls"));
}

}  // namespace
}  // namespace merrow::mysqlds
