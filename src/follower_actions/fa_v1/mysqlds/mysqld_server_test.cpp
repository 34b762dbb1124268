/*
 * Runs a MysqldServer with its real executor against a host faked in a temporary directory, and
 * checks the reply or gRPC error, the commands that were run and the files left behind. The
 * fixture's constructor writes shell scripts that log their arguments and answer from small
 * control files. A test drops such files with Set, calls the server, then compares the log read by
 * Calls. Pauses land in a fake sleeper, so they cost no time and can be summed. Tests that reach
 * su skip without root, and those needing a real MySQL server or supervisor skip unless
 * environment variables name one.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "configuration/configuration.h"
#include "database/database.h"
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

// std::getline drops the line ends and yields no empty last line: "a\nb\n" gives "a" and "b", and
// an empty text gives nothing.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Compares whole lines, so a wanted "ndb-cluster-connection-pool=3" is not satisfied by a line
// ending in "=30", as a substring search would be.
bool HasLine(const std::string& text, const std::string& line) {
  for (const auto& l : Lines(text)) {
    if (l == line) return true;
  }
  return false;
}

std::string RunShell(const std::string& cmd, int* rc = nullptr) {
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[512];
  // Reads to the end of the output before pclose, which waits for the command; a command still
  // writing into a full pipe could otherwise not finish. Standard error is captured just when the
  // command line itself redirects it.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  const int status = ::pclose(p);
  if (rc != nullptr) *rc = WEXITSTATUS(status);
  return out;
}

// `s` as one word of a shell command line.
std::string Quote(const std::string& s) {
  std::string out = "'";
  // Inside single quotes the shell knows no escape, so a quote closes the word, adds an escaped
  // quote and reopens it: dir's becomes 'dir'\''s'.
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// The two overloads let Failure take a plain Status as well as a Result. They have to be declared
// before Failure, whose unqualified call finds names of this namespace only if they are already
// visible there.
const base::Error& Err(const base::Status& st) { return st.error(); }
template <class T>
const base::Error& Err(const base::Result<T>& r) {
  return r.error();
}

// The code and message of a failed call.
template <class R>
std::pair<grpc::StatusCode, std::string> Failure(const R& r) {
  // A success gives OK with an empty message, so comparing the pair also catches a call that
  // should have failed but did not.
  if (r.ok()) return {grpc::StatusCode::OK, ""};
  const auto* st = grpctools::StatusOf(Err(r));
  // An error that carries no gRPC status is reported as UNKNOWN with its own text, which keeps the
  // reason visible in the test output.
  if (st == nullptr) return {grpc::StatusCode::UNKNOWN, Err(r).Text()};
  return {st->code, st->message};
}

// A host in a temporary directory: paths with blanks and quotes, a
// `systemctl` and a client wrapper on PATH that record their calls, and a
// stand-in MySQL server program for the initialisation. A file
// "exit-<verb>" (systemctl) or "client-exit" holds the exit status a fake
// answers with, "out-<verb>" or "client-out" its output.
class MysqldControlTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  MysqldControlTest() : path_(bin_) {
    // The parent has to come before data_dir_, as mkdir creates just the last path component. The
    // umask can trim the mode given here, so the chmod that follows sets 0750 exactly; later tests
    // compare against that value.
    for (const std::string& d : {bin_, conf_dir_, data_parent_, data_dir_}) ::mkdir(d.c_str(), 0755);
    ::chmod(data_dir_.c_str(), 0750);
    for (const char* name : {"systemctl", "fake-supervisorctl"}) {
      // The script logs its arguments, prints "out-<verb>" and only then exits with "exit-<verb>",
      // so one call can both print and fail. It looks for these files on each run, so a test can
      // change the answer between two calls. The supervisor script has a name of its own until the
      // container test renames it.
      WriteScript(bin_, name,
                "echo \"$*\" >> '" + dir_ / "calls" + "'\n"
                "[ -e '" + dir_.path() + "/out-'\"$1\" ] && cat '" + dir_.path() + "/out-'\"$1\"\n"
                "[ -e '" + dir_.path() + "/exit-'\"$1\" ] && exit $(cat '" + dir_.path() + "/exit-'\"$1\")\n"
                "exit 0\n");
    }
    // The client is reached through the configured path, not by a search of PATH. It logs to
    // "client-calls", so the text returned by Calls holds no readiness queries.
    config_.Set(configuration::MYSQL_CLIENT,
                       WriteScript(bin_, "client.sh",
                                   "printf '%s\\n' \"$*\" >> '" + dir_ / "client-calls" + "'\n"
                                   "[ -e '" + dir_ / "client-out" + "' ] && cat '" + dir_ / "client-out" + "'\n"
                                   "[ -e '" + dir_ / "client-exit" + "' ] && exit $(cat '" + dir_ / "client-exit" +
                                   "')\nexit 0\n"));
    ::mkdir(server_bin_dir_.c_str(), 0755);
    // Notes the user it runs as and its arguments, overwriting the note of an earlier run. ibdata1
    // is created before the exit status is looked up, so a failing initialisation leaves a file
    // behind, too.
    WriteScript(server_bin_dir_, "mysqld",
                "echo \"$(id -un) $*\" > '" + dir_ / "init-ran" + "'\n"
                "touch \"" + data_dir_ + "/ibdata1\"\n"
                "[ -e '" + dir_ / "init-exit" + "' ] && exit $(cat '" + dir_ / "init-exit" + "')\nexit 0\n");
    config_.Set(configuration::MYSQLD_BIN, server_bin_dir_ + "/mysqld");
    config_.Set(configuration::MYSQL_CONF_FILE, my_cnf_);
    config_.Set(configuration::MYSQLD_ENV_VARIABLES_FILE, env_file_);
    config_.Set(configuration::VIRELO_DATA_DIR_MYSQLD, data_dir_);
    config_.Set(configuration::MYSQL_CLIENT_USER, "agent");
    config_.Set(configuration::MYSQL_CLIENT_PASSWORD, "client-pw");
    // The line to be replaced stands between two others, so a test can see that its neighbours and
    // the order survive the edit.
    WriteFile(env_file_, "SERVICE_NAME=mysqld\nMGM_CONN_STRING=old:1186\nOTHER=1\n");
  }

  // Overwrites an earlier file of the same name; to return a script to exit status 0, a test
  // unlinks its exit file.
  void Set(const std::string& file, const std::string& content) { WriteFile(dir_ / file, content); }
  // The log grows over the whole test, so a second server call adds to what the first one left.
  std::string Calls() { return ReadFile(dir_ / "calls"); }

  ::fa_v1::MySQLdStartParams StartRequest(std::vector<int32_t> ids, bool initial = true) {
    ::fa_v1::MySQLdStartParams req;
    // Initial by default, since a non-initial start is refused.
    req.set_initial(initial);
    req.set_mgmconnectionstring("10.0.0.5:1186,10.0.0.6:1186");
    for (int32_t id : ids) req.add_nodeids(id);
    return req;
  }

  merrow::testing::TempDir dir_;
  std::string bin_ = dir_ / "bin";
  // The blank and the apostrophe break any command line that does not quote the path to my.cnf.
  std::string conf_dir_ = dir_ / "conf dir's";
  std::string my_cnf_ = conf_dir_ + "/my.cnf";
  std::string server_bin_dir_ = dir_ / "server bin";
  std::string data_parent_ = dir_ / "data";
  std::string data_dir_ = data_parent_ + "/mysql";
  std::string env_file_ = dir_ / "mysqld_env_variables";
  // Members are initialised in the order of declaration, whatever the constructor's list says, so
  // this has to stay below bin_, whose value it takes.
  PathPrepend path_;
  base::LogCapture cap_;
  // The server keeps a reference to the sleeper, so the sleeper is declared before it and
  // destroyed after it.
  base::FakeSleeper sleeper_;
  // SystemExecutor really starts processes; the names it runs resolve to the fake scripts because
  // bin_ was put in front of PATH.
  MysqldServer server_{cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                       std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_};
};

TEST_F(MysqldControlTest, ConfigureWritesMyCnfAndTheEnvironmentLine) {
  // The ids are given out of order on purpose: 69, 67, 68 has to come out as a pool of 3 with the
  // list 67,68,69.
  ASSERT_TRUE(server_.Configure(base::Context::Background(), {69, 67, 68}, "10.0.0.5:1186", true).ok());
  const std::string cnf = ReadFile(my_cnf_);
  EXPECT_TRUE(HasLine(cnf, "ndb-cluster-connection-pool=3")) << cnf;
  EXPECT_TRUE(HasLine(cnf, "ndb-cluster-connection-pool-nodeids=67,68,69")) << cnf;
  EXPECT_TRUE(HasLine(cnf, "local_infile = ON")) << cnf;
  EXPECT_TRUE(HasLine(cnf, "ndb-connectstring=10.0.0.5:1186")) << cnf;
  EXPECT_TRUE(HasLine(cnf, "user = \"agent\"")) << cnf;
  EXPECT_EQ(cnf.find('\t'), std::string::npos);
  EXPECT_EQ(cnf.find('\r'), std::string::npos);
  EXPECT_EQ(ReadFile(env_file_), "SERVICE_NAME=mysqld\nMGM_CONN_STRING=10.0.0.5:1186\nOTHER=1\n");

  // Readable by the owner and the data directory's group only.
  struct stat st {}, data {};
  ASSERT_EQ(::stat(my_cnf_.c_str(), &st), 0);
  ASSERT_EQ(::stat(data_dir_.c_str(), &data), 0);
  // The mask 07777 keeps the set-id and sticky bits in the comparison, so a stray one would fail
  // the test as well.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_gid, data.st_gid);

  // Benchmarks off; an environment file without the line stays as it was.
  WriteFile(env_file_, "SERVICE_NAME=mysqld\n");
  // Configures a second time over the existing my.cnf, so the new values have to replace the old
  // ones.
  ASSERT_TRUE(server_.Configure(base::Context::Background(), {67}, "10.0.0.5:1186", false).ok());
  EXPECT_TRUE(HasLine(ReadFile(my_cnf_), "local_infile = OFF"));
  EXPECT_TRUE(HasLine(ReadFile(my_cnf_), "ndb-cluster-connection-pool-nodeids=67"));
  EXPECT_EQ(ReadFile(env_file_), "SERVICE_NAME=mysqld\n");
}

TEST_F(MysqldControlTest, ConfigureRefusesBadInput) {
  // A line break would let the rest of the value become option lines of its own in my.cnf, as the
  // skip-grant-tables case shows. The NUL case passes the length 15 (13 characters of address and
  // port, the NUL, the x), because a string built from the bare literal would end at the NUL.
  struct Case {
    std::vector<int32_t> ids;
    std::string conn;
    std::string message;
  } cases[] = {
      {{}, "10.0.0.5:1186", "supplied node ids cannot be empty"},
      {{67}, "", "mgmConnectionString cannot be empty"},
      {{67}, "10.0.0.5:1186\n[mysqld]\nskip-grant-tables", "mgmConnectionString cannot hold a line break or NUL character"},
      {{67}, "10.0.0.5:1186\rX=1", "mgmConnectionString cannot hold a line break or NUL character"},
      {{67}, std::string("10.0.0.5:1186\0x", 15), "mgmConnectionString cannot hold a line break or NUL character"},
      {{67}, "10.0.0.5:1186,[fd00::6]:1186",
       "mgmConnectionString entry \"[fd00::6]:1186\" is an IPv6 address; node addresses are IPv4 addresses or host "
       "names"},
      {{67}, "10.0.0.5:1186 # x", "mgmConnectionString entry \"10.0.0.5:1186 # x\" is not a host name or IPv4 "
                                  "address with an optional :port"},
  };
  for (const Case& c : cases) {
    auto st = server_.Configure(base::Context::Background(), c.ids, c.conn, false);
    EXPECT_EQ(Failure(st), std::make_pair(grpc::StatusCode::INVALID_ARGUMENT, c.message)) << c.conn;
  }
  // No my.cnf exists and the environment file still has its old line: the input is rejected before
  // either file is written.
  struct stat st {};
  EXPECT_NE(::stat(my_cnf_.c_str(), &st), 0);
  EXPECT_EQ(ReadFile(env_file_), "SERVICE_NAME=mysqld\nMGM_CONN_STRING=old:1186\nOTHER=1\n");
}

TEST_F(MysqldControlTest, ClientPasswordIsReadBackByTheRealClient) {
  // Holds the characters an option file treats specially: # can start a comment, the backslash
  // starts an escape, and quotes and blanks affect where a value ends.
  const std::string password = "p#\"\\'w d";
  config_.Set(configuration::MYSQL_CLIENT_PASSWORD, password);
  ASSERT_TRUE(server_.Configure(base::Context::Background(), {67}, "10.0.0.5:1186", false).ok());
  // my_print_defaults parses the file with the client's own option reader and prints the options
  // of the [client] group, so this checks what a client would read and not how the file spells it.
  const std::string printed = RunShell("my_print_defaults --defaults-file=" + Quote(my_cnf_) + " client 2>&1");
  EXPECT_TRUE(HasLine(printed, "--password=" + password)) << printed;
  // The password must not show up in any captured log line.
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find(password), std::string::npos) << line;

  // The checks so far need no server; from here on the password is used for a real login.
  const char* host = std::getenv("MERROW_TEST_MYSQL_HOST");
  if (host == nullptr || *host == '\0') GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  config_.Set(configuration::DB_HOSTNAME, host);
  config_.Set(configuration::DB_PORT, std::getenv("MERROW_TEST_MYSQL_PORT"));
  config_.Set(configuration::DB_USERNAME, std::getenv("MERROW_TEST_MYSQL_USER"));
  config_.Set(configuration::DB_PASSWORD, std::getenv("MERROW_TEST_MYSQL_PASSWORD"));
  auto admin = database::CreateDatabaseConnection(base::RealClock());
  ASSERT_TRUE(admin->Connect().ok());
  // The account is stored with the hash computed here while the login below sends the password
  // from my.cnf. It succeeds only if NativePasswordHash agrees with the server's own scheme and
  // the password survived the option file.
  ASSERT_TRUE(admin->Connection()
                  ->Exec(base::Context::Background(),
                         "CREATE OR REPLACE USER 'agent'@'127.0.0.1' IDENTIFIED WITH mysql_native_password AS " +
                             QuoteStringLiteral(NativePasswordHash(password)))
                  .ok());
  int rc = -1;
  // MySQL clients accept --defaults-file only as their first option. User and password come from
  // that file, and -N leaves out the column heading, so the output is the bare account name.
  const std::string who = RunShell("mariadb --defaults-file=" + Quote(my_cnf_) + " --protocol=tcp -h " + host +
                                  " -P " + std::getenv("MERROW_TEST_MYSQL_PORT") + " -N -e 'SELECT CURRENT_USER()' 2>&1",
                              &rc);
  (void)admin->Connection()->Exec(base::Context::Background(), "DROP USER IF EXISTS 'agent'@'127.0.0.1'");
  (void)admin->Close();
  EXPECT_EQ(rc, 0) << who;
  EXPECT_EQ(who, "agent@127.0.0.1\n");
}

TEST_F(MysqldControlTest, StartStopsFirstThenRefusesANonInitialStart) {
  // The fake is-active exits 0, so the unit counts as running and is stopped. The refusal comes
  // after the stop and its 10 s pause, so a rejected request still leaves the server down.
  auto reply = server_.Start(base::Context::Background(), StartRequest({67}, false));
  EXPECT_EQ(Failure(reply), std::make_pair(grpc::StatusCode::INVALID_ARGUMENT,
                                           std::string("we do not support running a non-initial start for MySQLds")));
  EXPECT_EQ(Calls(), "is-active mysqld\nstop mysqld\n");
  EXPECT_EQ(sleeper_.total(), 10s);
}

TEST_F(MysqldControlTest, StartWithoutNodeIdsFailsAfterTheStop) {
  auto reply = server_.Start(base::Context::Background(), StartRequest({}));
  // Configure's InvalidArgument reaches the caller of Start as Internal, with the inner status
  // kept as text in the message.
  EXPECT_EQ(Failure(reply), std::make_pair(grpc::StatusCode::INTERNAL,
                                           std::string("failed configuring files for MySQLd; reason: rpc error: code = "
                                                       "InvalidArgument desc = supplied node ids cannot be empty")));
  EXPECT_EQ(Calls(), "is-active mysqld\nstop mysqld\n");
}

TEST_F(MysqldControlTest, StartInitialisesAsTheDataDirectoryOwnerAndStartsTheUnit) {
  // su switches user without asking for a password only when root runs it.
  if (::geteuid() != 0) GTEST_SKIP() << "su needs root";
  WriteFile(data_dir_ + "/stale", "old data");
  ::mkdir((data_dir_ + "/sub").c_str(), 0700);
  // A file inside a subdirectory makes sure the emptying goes down the tree; a plain rmdir of
  // "sub" would fail.
  WriteFile(data_dir_ + "/sub/file", "x");

  auto reply = server_.Start(base::Context::Background(), StartRequest({69, 67, 68}));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->message(), "Successfully started MySQLd service");
  EXPECT_EQ(Calls(), "is-active mysqld\nstop mysqld\nstart mysqld\n");
  // The user is root because the test, running as root, created the data directory and so owns it.
  EXPECT_EQ(ReadFile(dir_ / "init-ran"),
            "root --defaults-file=" + my_cnf_ + " --initialize-insecure --explicit_defaults_for_timestamp\n");
  EXPECT_TRUE(HasLine(ReadFile(my_cnf_), "ndb-cluster-connection-pool-nodeids=67,68,69"));
  // ibdata1 comes from the fake initialisation, so its being alone shows that the old content went
  // before the initialisation ran and not after.
  EXPECT_EQ(utils::testing::ListDir(data_dir_), std::vector<std::string>{"ibdata1"});
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST_F(MysqldControlTest, AFailedInitialisationKeepsTheDataDirectoryForTheNextStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "su needs root";
  Set("init-exit", "1");
  auto reply = server_.Start(base::Context::Background(), StartRequest({67}));
  auto [code, message] = Failure(reply);
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
  // rfind with position 0 can match only at the very start, so this is a prefix test; the rest of
  // the message depends on the command and its failure.
  EXPECT_EQ(message.rfind("failed to execute initialize MySQLd; reason: failed exec command ", 0), 0u) << message;
  struct stat st {};
  ASSERT_EQ(::stat(data_dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);

  ::unlink((dir_ / "init-exit").c_str());
  // The failed run left ibdata1 behind. This start has to find the directory with its owner, empty
  // it again and initialise it anew.
  reply = server_.Start(base::Context::Background(), StartRequest({67}));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
}

// A data directory reached through a symbolic link is emptied where it lies,
// and the link stays.
TEST_F(MysqldControlTest, ADataDirectoryBehindALinkIsEmptiedToo) {
  if (::geteuid() != 0) GTEST_SKIP() << "su needs root";
  const std::string real = data_parent_ + "/real";
  ::mkdir(real.c_str(), 0750);
  WriteFile(real + "/stale", "old data");
  ::mkdir((real + "/sub").c_str(), 0700);
  WriteFile(real + "/sub/file", "x");
  ::rmdir(data_dir_.c_str());
  // The link takes the name that rmdir has just freed. Its target is relative and resolves against
  // data_parent_, where "real" lies.
  ASSERT_EQ(::symlink("real", data_dir_.c_str()), 0);

  auto reply = server_.Start(base::Context::Background(), StartRequest({67}));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(utils::testing::ListDir(real), std::vector<std::string>{"ibdata1"});
  struct stat st {};
  // lstat looks at the link itself; stat would follow it and report a directory even where the
  // link was still in place, so it could not tell the two apart.
  ASSERT_EQ(::lstat(data_dir_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

TEST_F(MysqldControlTest, AMissingDataDirectoryFailsAtTheUserLookup) {
  ::rmdir(data_dir_.c_str());
  // A neighbour in the parent directory shows that the failure neither removes anything there nor
  // creates the missing data directory.
  WriteFile(data_parent_ + "/keep", "k");
  auto reply = server_.Start(base::Context::Background(), StartRequest({67}));
  auto [code, message] = Failure(reply);
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(message.rfind("failed to init start MySQLd; could not find user; reason: ", 0), 0u) << message;
  EXPECT_EQ(utils::testing::ListDir(data_parent_), std::vector<std::string>{"keep"});
  struct stat st {};
  // init-ran is written by the fake mysqld, so its absence proves that the initialisation was not
  // reached.
  EXPECT_NE(::stat((dir_ / "init-ran").c_str(), &st), 0);
  EXPECT_EQ(Calls(), "is-active mysqld\nstop mysqld\n");
}

TEST_F(MysqldControlTest, TheRootDirectoryIsNeverEmptied) {
  // Two slashes name the root directory just as one does, so a comparison with "/" alone would
  // miss this spelling. The path is the real root of the machine running the test: the refusal has
  // to come before anything is removed.
  config_.Set(configuration::VIRELO_DATA_DIR_MYSQLD, "//");
  auto reply = server_.Start(base::Context::Background(), StartRequest({67}));
  EXPECT_EQ(Failure(reply), std::make_pair(grpc::StatusCode::INTERNAL,
                                           std::string("failed to init start MySQLd; refusing to empty the data "
                                                       "directory '//'")));
  struct stat st {};
  EXPECT_NE(::stat((dir_ / "init-ran").c_str(), &st), 0);
}

TEST_F(MysqldControlTest, AFailedStartIsStoppedAfterEveryRun) {
  Set("exit-start", "1");
  auto reply = server_.Start(base::Context::Background(), StartRequest({67}));
  auto [code, message] = Failure(reply);
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(message.rfind("failed to start MySQLd; reason: failed exec command ", 0), 0u) << message;
  std::string expected = "is-active mysqld\nstop mysqld\n";
  // Five runs, and the last is followed by a stop too: with the two calls before them that makes
  // 12 lines, ending in "stop mysqld".
  for (int i = 0; i < 5; ++i) expected += "start mysqld\nstop mysqld\n";
  EXPECT_EQ(Calls(), expected);
}

TEST_F(MysqldControlTest, StopRunsFourTimesAndMayIgnoreTheFailure) {
  Set("exit-stop", "1");
  ::fa_v1::StopMySQLdParams req;
  auto failed = server_.Stop(base::Context::Background(), req);
  auto [code, message] = Failure(failed);
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(message.rfind("failed to stop MySQLd; reason: failed exec command ", 0), 0u) << message;

  // Ignoring the failure changes the reply and not the effort: the second call again tries four
  // times, so the log holds 4 + 4 = 8 stops.
  req.set_ignorefailure(true);
  auto ignored = server_.Stop(base::Context::Background(), req);
  ASSERT_TRUE(ignored.ok());
  EXPECT_EQ(ignored->message(), "Successfully stopped MySQLd process");
  EXPECT_EQ(Calls(), std::string("stop mysqld\n") + "stop mysqld\n" + "stop mysqld\n" + "stop mysqld\n" +
                         "stop mysqld\nstop mysqld\nstop mysqld\nstop mysqld\n");
}

TEST_F(MysqldControlTest, StatusFromTheUnitAndTheReadinessQuery) {
  // systemctl is-active exits 3 for an inactive unit. After five such answers the call still
  // succeeds and reports the state in its reply, not as an error.
  Set("exit-is-active", "3");
  auto inactive = server_.CheckStatus(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(inactive.ok());
  EXPECT_EQ(inactive->status(), ::fa_v1::CheckMysqldStatusReply::ServiceNotRunning);
  EXPECT_EQ(inactive->message().message().rfind("MySQLd program is inactive; status output: '", 0), 0u);
  EXPECT_EQ(Calls(), "is-active mysqld\nis-active mysqld\nis-active mysqld\nis-active mysqld\nis-active mysqld\n");
  // The client has no log yet at this point; the file is read as empty text.
  EXPECT_EQ(ReadFile(dir_ / "client-calls"), "");  // no query

  ::unlink((dir_ / "exit-is-active").c_str());
  // Exit 0 means ready. A failure counts as alive when the error itself comes from NDBCLUSTER; the
  // third case shows that "NDB" on some other line is not enough, and it ends as Internal like the
  // refused login. The status given for the two Internal cases is not compared.
  struct Case {
    std::string output;
    int exit;
    grpc::StatusCode code;
    ::fa_v1::CheckMysqldStatusReply::serviceStatus status;
  } cases[] = {
      {"count(*)\n2\n", 0, grpc::StatusCode::OK, ::fa_v1::CheckMysqldStatusReply::ServiceReady},
      {"ERROR 1296 (HY000): Got error 4009 'Cluster Failure' from NDBCLUSTER\n", 1, grpc::StatusCode::OK,
       ::fa_v1::CheckMysqldStatusReply::ServiceAlive},
      {"ERROR 2002 (HY000): Can't connect\nNDB is not there\n", 1, grpc::StatusCode::INTERNAL, {}},
      {"ERROR 1045 (28000): Access denied\n", 1, grpc::StatusCode::INTERNAL, {}},
  };
  for (const Case& c : cases) {
    // Both files are rewritten on each pass, so no answer of the case before is left over.
    Set("client-out", c.output);
    Set("client-exit", std::to_string(c.exit));
    auto reply = server_.CheckStatus(base::Context::Background(), ::fa_v1::Empty());
    EXPECT_EQ(Failure(reply).first, c.code) << c.output;
    if (reply.ok()) {
      EXPECT_EQ(reply->status(), c.status) << c.output;
    } else {
      EXPECT_EQ(Failure(reply).second.rfind("error executing command " + bin_ +
                                                "/client.sh -e SELECT count(*) FROM ndbinfo.nodes; reason: ",
                                            0),
                0u)
          << Failure(reply).second;
    }
  }
  // With systemd the status is asked without any pause; the container mode differs, as its test
  // shows.
  EXPECT_EQ(sleeper_.calls(), 0);
}

TEST_F(MysqldControlTest, DetachedStartRecordsCommandsButWritesMyCnf) {
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  // This executor keeps the commands without running them, so one list shows the order across
  // systemctl, client, file edit and su, including the readiness query that Calls leaves out.
  auto recorder = std::make_shared<utils::EmptySystemExecutor>();
  MysqldServer server(cap_.logger(), recorder, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
                      sleeper_);
  auto reply = server.Start(base::Context::Background(), StartRequest({67, 68}));
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  std::vector<std::string> ran;
  for (const auto& cmd : recorder->Executed()) ran.push_back(cmd.String());
  // The two blanks after su stand around an empty user name. The apostrophe of the configuration
  // directory splits its quoted path, so the expected text is put together from the part before
  // it, the escaped quote and the rest.
  EXPECT_EQ(ran, (std::vector<std::string>{
                     "systemctl is-active mysqld",
                     bin_ + "/client.sh -e SELECT count(*) FROM ndbinfo.nodes",
                     "systemctl stop mysqld",
                     "a_sed MGM_CONN_STRING=10.0.0.5:1186,10.0.0.6:1186 MGM_CONN_STRING=.*",
                     "su  -c '" + server_bin_dir_ + "/mysqld' --defaults-file='" + conf_dir_.substr(0, conf_dir_.find('\'')) +
                         "'\\''s/my.cnf' --initialize-insecure --explicit_defaults_for_timestamp",
                     "systemctl start mysqld",
                 }));
  // my.cnf does not go through the executor, so it is really written even here, with a pool of 2
  // for the ids 67 and 68.
  EXPECT_TRUE(HasLine(ReadFile(my_cnf_), "ndb-cluster-connection-pool=2"));
  EXPECT_EQ(sleeper_.calls(), 0);
}

TEST_F(MysqldControlTest, ContainerModeStatusFromTheSupervisorOutput) {
  // The setting switches the service from systemctl to supervisorctl. The rename that follows
  // gives the fake script the name that is looked up on PATH.
  config_.Set(configuration::DOCKER_TEST, true);
  ::rename((bin_ + "/fake-supervisorctl").c_str(), (bin_ + "/supervisorctl").c_str());
  // In the first case another program is RUNNING in the same output, yet the answer has to be
  // alive: the state counts for virelo:mysqld and not for the text as a whole.
  struct Case {
    std::string output;
    ::fa_v1::CheckMysqldStatusReply::serviceStatus status;
    std::string message;
  } cases[] = {
      {"virelo:mysqld STARTING\nvirelo:other RUNNING\n", ::fa_v1::CheckMysqldStatusReply::ServiceAlive,
       "MySQLd is starting"},
      {"virelo:mysqld RUNNING pid 7, uptime 0:01:00\n", ::fa_v1::CheckMysqldStatusReply::ServiceReady,
       "MySQLd is ready"},
      {"virelo:mysqld EXITED\n", ::fa_v1::CheckMysqldStatusReply::ServiceNotRunning,
       "MySQLd program is not running; status output: 'virelo:mysqld EXITED\n'"},
  };
  for (const Case& c : cases) {
    Set("out-status", c.output);
    auto reply = server_.CheckStatus(base::Context::Background(), ::fa_v1::Empty());
    ASSERT_TRUE(reply.ok()) << reply.error().Text();
    EXPECT_EQ(reply->status(), c.status) << c.output;
    EXPECT_EQ(reply->message().message(), c.message);
  }
  EXPECT_EQ(Calls(), "status virelo:mysqld\nstatus virelo:mysqld\nstatus virelo:mysqld\n");
  EXPECT_EQ(sleeper_.total(), 8s);  // only before the query
}

TEST_F(MysqldControlTest, ContainerModeStartAndStopWithTheRealSupervisor) {
  const char* supervisorBin = std::getenv("MERROW_TEST_SUPERVISOR_BIN");
  if (supervisorBin == nullptr || *supervisorBin == '\0') GTEST_SKIP() << "MERROW_TEST_SUPERVISOR_BIN not set";
  if (::geteuid() != 0) GTEST_SKIP() << "su needs root";
  // Goes in front of the fixture's own PATH entry, where the fake still has its other name, so the
  // real supervisorctl is found.
  PathPrepend supervisor(supervisorBin);
  config_.Set(configuration::DOCKER_TEST, true);
  const std::string ctl = std::string(supervisorBin) + "/supervisorctl";
  // Brings the program into a known state; output and exit status are dropped, as it may be
  // stopped already.
  RunShell(ctl + " stop virelo:mysqld >/dev/null 2>&1");

  // A stopped program makes supervisorctl exit 3: the status is unknown.
  auto stopped = server_.CheckStatus(base::Context::Background(), ::fa_v1::Empty());
  auto [code, message] = Failure(stopped);
  EXPECT_EQ(code, grpc::StatusCode::INTERNAL);
  EXPECT_EQ(message.rfind("failed checking status of MySQLd program; reason: ", 0), 0u) << message;

  auto started = server_.Start(base::Context::Background(), StartRequest({67}));
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_NE(RunShell(ctl + " status virelo:mysqld").find("RUNNING"), std::string::npos);
  auto ready = server_.CheckStatus(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(ready.ok()) << ready.error().Text();
  // The supervisor is real but the readiness query still goes to the fake client, which exits 0
  // here; ready therefore says nothing about a working database.
  EXPECT_EQ(ready->status(), ::fa_v1::CheckMysqldStatusReply::ServiceReady);

  ::fa_v1::StopMySQLdParams stop;
  ASSERT_TRUE(server_.Stop(base::Context::Background(), stop).ok());
  EXPECT_NE(RunShell(ctl + " status virelo:mysqld").find("STOPPED"), std::string::npos);
}

}  // namespace
}  // namespace merrow::mysqlds
