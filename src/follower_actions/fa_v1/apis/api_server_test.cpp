/*
 * Runs the real handler against a temporary benchmarks home and inspects what it leaves on disk,
 * in the log and in its reply. The fixture supplies a valid request and the settings; each test
 * alters a part of them and calls the service through Call. Results are read back as plain setting
 * lines or through a real shell, which shows what a script that sources the files would see. The
 * tests change file owners and expect untouched files to belong to uid 0, so they have to run as
 * root.
 */
#include "follower_actions/fa_v1/apis/api_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <sstream>

#include "configuration/configuration.h"
#include "grpctools/status.h"
#include "testing/temp_dir.h"
#include "utils/testing/files.h"

namespace merrow::apis {
namespace {

using utils::testing::ListDir;
using utils::testing::LstatOf;
using utils::testing::ReadFile;
using merrow::testing::TempDir;
using utils::testing::WriteFile;

// The two numbers differ from each other and from root's, so a swapped or forgotten owner shows
// up.
constexpr uid_t kUid = 1234;
constexpr gid_t kGid = 2345;

// The setting lines of a file: every line that is neither empty nor a comment.
std::vector<std::string> Settings(const std::string& text) {
  // Drops blank lines and comments, so a template's remarks can change without breaking the
  // comparisons; the order of the settings still counts.
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] != '#') out.push_back(line);
  }
  return out;
}

// The value a shell that sources `file` sees in `name`.
std::string Sourced(const std::string& file, const std::string& name) {
  // The shell receives `file` as $0 and sources it. printf %s adds no newline, so the result is
  // the exact value. `file` stands unquoted in the command, so its path must hold no blanks or
  // shell characters.
  const std::string cmd = "/bin/sh -c '. \"$0\" && printf %s \"$" + name + "\"' " + file;
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  ::pclose(p);
  return out;
}

class ApiServerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  ApiServerTest() {
    // Mode 0750 has no bit in common with 022, so the service's files come out as exactly 0750.
    // The umask belongs to the whole process, hence the saved value that the destructor puts back.
    old_umask_ = ::umask(022);
    // `server_` already exists when the constructor body runs. Setting values this late works
    // because the handler reads the configuration during each call.
    config_.Set(configuration::BENCHMARKS_TARGET_HOME, home_.path());
    config_.Set(configuration::VIRELO_BIN_DIR, "/srv/virelo/mysql");
    config_.Set(configuration::AUTOBENCH_CONF, "autobench.conf");
    // With no configured user, a request without a name has nothing to fall back on; the refusal
    // test depends on that.
    config_.Set(configuration::BENCHMARK_DB_USER, "");
    // This is the owner the handler looks up and passes on to everything it creates.
    EXPECT_EQ(::chown(home_.path().c_str(), kUid, kGid), 0);
    // Two management addresses against three MySQL addresses: mixing up the lists or their sizes
    // changes the expected text.
    req_.add_mgmdips("10.0.0.1");
    req_.add_mgmdips("10.0.0.2");
    req_.add_mysqldips("10.0.1.1");
    req_.add_mysqldips("10.0.1.2");
    req_.add_mysqldips("10.0.1.3");
    req_.set_mysqluser("bench");
    req_.set_mysqlpassword("s3cr3t");
    req_.set_mysqldslotspervm(2);
  }
  ~ApiServerTest() override {
    ::umask(old_umask_);
  }

  base::Result<::fa_v1::GenericReply> Call(const ::fa_v1::ApiBenchmarkConfigParams& req) {
    return server_->BenchmarkConfiguration(base::Context::Background(), req);
  }
  // The file name must match the AUTOBENCH_CONF value set in the constructor.
  std::string File(const std::string& dir) const { return home_ / dir + "/autobench.conf"; }

  TempDir home_;
  base::LogCapture cap_;
  // A real SystemExecutor, so the owner comes from the actual directory. The initializer uses
  // `cap_`, which therefore has to be declared earlier.
  std::shared_ptr<ApiServer> server_ = NewApiServer(cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()));
  ::fa_v1::ApiBenchmarkConfigParams req_;
  mode_t old_umask_;
};

TEST_F(ApiServerTest, WritesTheFourFiles) {
  auto reply = Call(req_);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->message(), "Successfully templated benchmark files");

  const std::vector<std::string> common = {
      "MYSQL_BIN_INSTALL_DIR=\"/srv/virelo/mysql\"",
      "SERVER_HOST=\"10.0.1.1;10.0.1.2;10.0.1.3\"",
      "MYSQL_USER=\"bench\"",
      "MYSQL_PASSWORD='s3cr3t'",
      "NDB_MULTI_CONNECTION=\"2\"",
      "NDB_MGMD_NODES=\"10.0.0.1;10.0.0.2\"",
  };
  auto sysbench = [&](const std::string& instances) {
    std::vector<std::string> s = common;
    // The template puts this line second, and the vectors are compared in order, so it goes in
    // after the first common line.
    s.insert(s.begin() + 1, "BENCHMARK_TO_RUN=\"sysbench\"");
    for (const char* line : {"SYSBENCH_TEST=\"oltp_rw\"", "THREAD_COUNTS_TO_RUN=\"1;2;4;8;12;16;24;32;48;64;96;112;128\"",
                             "MAX_TIME=\"30\""}) {
      s.push_back(line);
    }
    s.push_back("SYSBENCH_INSTANCES=\"" + instances + "\"");
    return s;
  };
  std::vector<std::string> dbt2 = common;
  dbt2.insert(dbt2.begin() + 1, "BENCHMARK_TO_RUN=\"dbt2\"");
  for (std::string line : {"DBT2_TIME=\"30\"", "DBT2_WAREHOUSES=\"64\""}) dbt2.push_back(line);
  // The data directory is expected as text in the file, while the directory listing below shows
  // that it is not created.
  dbt2.push_back("DBT2_DATA_DIR=\"" + home_ / "dbt2_data" + "\"");

  // The two sysbench files differ in the instance count: 1 for single, 3 for the three MySQL
  // addresses.
  EXPECT_EQ(Settings(ReadFile(File("sysbench_single"))), sysbench("1"));
  EXPECT_EQ(Settings(ReadFile(File("sysbench_multi"))), sysbench("3"));
  EXPECT_EQ(Settings(ReadFile(File("dbt2_single"))), dbt2);
  // Compares the full texts, including the comments that Settings leaves out.
  EXPECT_EQ(ReadFile(File("dbt2_single")), ReadFile(File("dbt2_multi")));

  EXPECT_EQ(ListDir(home_.path()), (std::vector<std::string>{"dbt2_multi", "dbt2_single", "sysbench_multi",
                                                              "sysbench_single"}));
  for (const char* dir : {"sysbench_single", "sysbench_multi", "dbt2_single", "dbt2_multi"}) {
    SCOPED_TRACE(dir);
    for (const std::string& path : {home_ / dir, File(dir)}) {
      auto st = LstatOf(path);
      // 07777 removes the file type but keeps the set-id and sticky bits, so an unexpected special
      // bit fails too.
      EXPECT_EQ(st.st_mode & 07777, 0750u);
      EXPECT_EQ(st.st_uid, kUid);
      EXPECT_EQ(st.st_gid, kGid);
    }
    EXPECT_EQ(ListDir(home_ / dir), std::vector<std::string>{"autobench.conf"});  // no temporary file left
  }
  EXPECT_TRUE(cap_.Contains("ownership of benchRoot '" + home_.path() + "': 1234:2345"));
  // The values stand in MERROW_FIELDS order: the masked password, then 2 slots per host and 1
  // instance.
  EXPECT_TRUE(cap_.Contains("benchmarkSpecs for template 'autobench_sysbench.conf': {/srv/virelo/mysql "
                            "10.0.0.1;10.0.0.2 10.0.1.1;10.0.1.2;10.0.1.3 bench ****** 2 1}"));
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;

  // A second call with the same request leaves the same files.
  const std::string before = ReadFile(File("sysbench_multi"));
  // This time the directories and files exist already, so the call covers reuse of the former and
  // replacement of the latter.
  ASSERT_TRUE(Call(req_).ok());
  EXPECT_EQ(ReadFile(File("sysbench_multi")), before);
  EXPECT_EQ(LstatOf(File("sysbench_multi")).st_uid, kUid);
}

TEST_F(ApiServerTest, ServerHostOutsideTheTestModes) {
  // The fixture runs in a test mode, in which the request's addresses are written. All three
  // switches are turned off to reach the other branch, and the assertion below confirms it before
  // anything is called.
  config_.SetIsUnitTest(false);
  config_.Set(configuration::DOCKER_TEST, false);
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, false);
  ASSERT_FALSE(configuration::IsTest());
  ASSERT_TRUE(Call(req_).ok());
  EXPECT_EQ(Sourced(File("sysbench_multi"), "SERVER_HOST"), configuration::GetMySQLdServiceDiscoveryDomain());
  EXPECT_EQ(Sourced(File("dbt2_single"), "SERVER_HOST"), "quillet.mysql.service.consul");
}

TEST_F(ApiServerTest, PasswordReadsBackThroughTheShellAndIsNeverLogged) {
  // Holds both kinds of quote, two forms of command substitution, a variable, a backslash, a line
  // break and two quotes at the very end. Inside double quotes the shell would expand several of
  // these.
  const std::string password = "it's \"$(touch pwned)\" `id` $HOME \\ '\nsecond line''";
  req_.set_mysqlpassword(password);
  ASSERT_TRUE(Call(req_).ok());
  for (const char* dir : {"sysbench_single", "sysbench_multi", "dbt2_single", "dbt2_multi"}) {
    // Equality after sourcing shows that the escaping neither loses nor expands anything.
    EXPECT_EQ(Sourced(File(dir), "MYSQL_PASSWORD"), password) << dir;
  }
  EXPECT_EQ(ListDir(home_.path()).size(), 4u);  // the command substitution never ran
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find("touch pwned"), std::string::npos) << line;
}

TEST_F(ApiServerTest, RefusedRequestsWriteNothing) {
  struct Case {
    std::string name;
    std::function<void(::fa_v1::ApiBenchmarkConfigParams&)> change;
    std::string message;
  };
  // Each helper returns a function that holds its own copy of the text, because the argument is
  // gone by the time the case runs.
  auto mgmd = [](std::string v) { return [v](auto& r) { r.set_mgmdips(0, v); }; };
  // Index 2 is the last of the three addresses, so the check has to go past two good ones to find
  // it.
  auto mysqld = [](std::string v) { return [v](auto& r) { r.set_mysqldips(2, v); }; };
  auto user = [](std::string v) { return [v](auto& r) { r.set_mysqluser(v); }; };
  // Several cases sit right at a limit: port 0, port 65536, and a label of 64 letters where 63 are
  // allowed. The expected messages show the refused value in quotes, with any quote inside it
  // escaped.
  const Case cases[] = {
      {"no mgmd", [](auto& r) { r.clear_mgmdips(); }, "we need mgmd IPs to setup benchmarking"},
      {"no mysqld", [](auto& r) { r.clear_mysqldips(); }, "we need mysqld IPs to setup benchmarking"},
      {"no user", user(""), "we need a MySQL benchmarking user"},
      {"no slots", [](auto& r) { r.set_mysqldslotspervm(0); }, "we need to specify the number of MySQLd slots per VM"},
      {"mgmd with command", mgmd("10.0.0.1\";touch x;\""), "invalid mgmd address \"10.0.0.1\\\";touch x;\\\"\""},
      {"mgmd empty", mgmd(""), "invalid mgmd address \"\""},
      {"mgmd port 0", mgmd("10.0.0.1:0"), "invalid mgmd address \"10.0.0.1:0\""},
      {"mgmd port too big", mgmd("mgmd-1:65536"), "invalid mgmd address \"mgmd-1:65536\""},
      {"mgmd two ports", mgmd("10.0.0.1:1186:1"), "invalid mgmd address \"10.0.0.1:1186:1\""},
      {"mgmd v6 bad port", mgmd("[fd00::1]:x"), "invalid mgmd address \"[fd00::1]:x\""},
      {"mysqld substitution", mysqld("$(reboot)"), "invalid mysqld address \"$(reboot)\""},
      {"mysqld blank", mysqld("a b"), "invalid mysqld address \"a b\""},
      {"mysqld hyphen label", mysqld("-db.example"), "invalid mysqld address \"-db.example\""},
      {"mysqld long label", mysqld(std::string(64, 'a')), "invalid mysqld address \"" + std::string(64, 'a') + "\""},
      {"user with semicolon", user("bench;rm -rf"),
       "invalid MySQL benchmarking user \"bench;rm -rf\"; allowed are letters, digits, '_', '.' and '-'"},
      {"user with quote", user("be\"nch"),
       "invalid MySQL benchmarking user \"be\\\"nch\"; allowed are letters, digits, '_', '.' and '-'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy for each case, so a request differs from the valid one in a single respect.
    auto req = req_;
    c.change(req);
    auto reply = Call(req);
    ASSERT_FALSE(reply.ok());
    const auto* st = grpctools::StatusOf(reply.error());
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->code, grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(st->message, c.message);
    // Not even a directory may exist, which holds the handler to finishing its checks before it
    // touches the disk.
    EXPECT_TRUE(ListDir(home_.path()).empty());
  }
}

TEST_F(ApiServerTest, AcceptedAddressesAndTheConfiguredUser) {
  // Between them the five addresses cover IPv4 with a port, bracketed IPv6 with a port, bare IPv6,
  // a dotted name, and a name with a capital letter and a port.
  req_.set_mgmdips(0, "10.0.0.1:1186");
  req_.set_mgmdips(1, "[fd00::1]:1186");
  req_.set_mysqldips(0, "fd00::2");
  req_.set_mysqldips(1, "mysqld-1.db.example.internal");
  req_.set_mysqldips(2, "Mysqld3:3306");
  req_.set_mysqluser("");
  config_.Set(configuration::BENCHMARK_DB_USER, "bench_user.v-2");
  auto reply = Call(req_);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  // The addresses must arrive unchanged and in request order, with brackets and ports intact.
  EXPECT_EQ(Sourced(File("dbt2_multi"), "NDB_MGMD_NODES"), "10.0.0.1:1186;[fd00::1]:1186");
  EXPECT_EQ(Sourced(File("dbt2_multi"), "SERVER_HOST"), "fd00::2;mysqld-1.db.example.internal;Mysqld3:3306");
  EXPECT_EQ(Sourced(File("dbt2_multi"), "MYSQL_USER"), "bench_user.v-2");
}

TEST_F(ApiServerTest, ExistingFilesGetTheModeAgainAndLinksAreNotFollowed) {
  ASSERT_EQ(::mkdir((home_ / "sysbench_single").c_str(), 0700), 0);
  // Content and mode both differ from what the service writes, so a file that was merely kept or
  // overwritten in place would show.
  WriteFile(File("sysbench_single"), "old", 0644);
  // A link in place of a file is replaced, and what it named stays as it was.
  TempDir elsewhere;
  WriteFile(elsewhere / "victim", "keep", 0600);
  ASSERT_EQ(::mkdir((home_ / "sysbench_multi").c_str(), 0750), 0);
  ASSERT_EQ(::symlink((elsewhere / "victim").c_str(), File("sysbench_multi").c_str()), 0);

  ASSERT_TRUE(Call(req_).ok());
  EXPECT_EQ(LstatOf(File("sysbench_single")).st_mode & 07777, 0750u);
  EXPECT_EQ(LstatOf(home_ / "sysbench_single").st_mode & 07777, 0700u);  // an existing directory keeps its mode
  EXPECT_EQ(LstatOf(home_ / "sysbench_single").st_uid, kUid);
  EXPECT_TRUE(S_ISREG(LstatOf(File("sysbench_multi")).st_mode));
  EXPECT_EQ(ReadFile(elsewhere / "victim"), "keep");
  // Still root's: the ownership change went to the new file, not through the link.
  EXPECT_EQ(LstatOf(elsewhere / "victim").st_uid, 0u);

  // A link in place of a directory is refused: no directory elsewhere changes owner.
  ASSERT_EQ(::unlink(File("dbt2_multi").c_str()), 0);
  // rmdir needs an empty directory, so the file from the first call is removed beforehand.
  ASSERT_EQ(::rmdir((home_ / "dbt2_multi").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), (home_ / "dbt2_multi").c_str()), 0);
  auto reply = Call(req_);
  ASSERT_FALSE(reply.ok());
  const auto* st = grpctools::StatusOf(reply.error());
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->code, grpc::StatusCode::INTERNAL);
  // The reason names "open": creating the directory accepted the link, and the open that does not
  // follow links refused it.
  EXPECT_EQ(st->message, "failed to create benchmarking directory '" + home_ / "dbt2_multi" + "'; reason: open " +
                             home_ / "dbt2_multi" + ": not a directory");
  EXPECT_EQ(LstatOf(elsewhere.path()).st_uid, 0u);
}

TEST_F(ApiServerTest, HostFailures) {
  config_.Set(configuration::BENCHMARKS_TARGET_HOME, "");
  auto unset = Call(req_);
  ASSERT_FALSE(unset.ok());
  EXPECT_EQ(grpctools::StatusOf(unset.error())->code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(grpctools::StatusOf(unset.error())->message, "benchmarks home directory has not been set in configuration");

  // The home is set but does not exist, so the call gets past the check for an empty setting and
  // fails at the owner lookup.
  const std::string missing = home_ / "missing";
  config_.Set(configuration::BENCHMARKS_TARGET_HOME, missing);
  auto gone = Call(req_);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(grpctools::StatusOf(gone.error())->code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(grpctools::StatusOf(gone.error())->message,
            "could not identify ownership of " + missing + "; reason: stat " + missing + ": no such file or directory");

  // A directory where the second file belongs: the first file stays written.
  config_.Set(configuration::BENCHMARKS_TARGET_HOME, home_.path());
  ASSERT_EQ(::mkdir((home_ / "sysbench_multi").c_str(), 0750), 0);
  // A file cannot be renamed over a directory, so the save fails at its last step, after the text
  // has been rendered and written to the temporary file.
  ASSERT_EQ(::mkdir(File("sysbench_multi").c_str(), 0750), 0);
  auto blocked = Call(req_);
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(grpctools::StatusOf(blocked.error())->code, grpc::StatusCode::INTERNAL);
  // rfind with position 0 matches at the start alone, so this tests for a prefix and leaves the
  // system's own wording open.
  EXPECT_EQ(grpctools::StatusOf(blocked.error())->message.rfind(
                "failed to template multi sysbench; reason: failed to write file '" + File("sysbench_multi") + "'", 0),
            0u)
      << grpctools::StatusOf(blocked.error())->message;
  EXPECT_NE(ReadFile(File("sysbench_single")), "");
}

}  // namespace
}  // namespace merrow::apis
