/*
 * Checks how a data source is written as text, how connecting succeeds and fails, and how the pool
 * reuses, limits, ages and drops connections and ends statements with their contexts. The first
 * tests need no database: plain loopback sockets play a server that is down or silent. The fixture
 * tests run against the server named by the MERROW_TEST_MYSQL_* variables and are skipped without
 * them; their shared admin connection also looks at that server from outside, to kill connections
 * or read the process list while another pool is under test. The last test stops a whole server
 * process, so it starts a private one and must resume it before the pools can work again.
 */
#include "database/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <future>
#include <thread>

#include "configuration/configuration.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

// POSIX leaves this declaration to the program. Spawn passes it on, so the child processes inherit
// this process's environment.
extern char** environ;

namespace merrow::database {
namespace {

using namespace std::chrono_literals;

// A loopback socket that listens but never accepts: connections complete in
// the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    // Non-blocking, so that the accept in Contacted returns at once when no client is waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    // The zeroed port asks the kernel for a free one; getsockname below reads back which one it
    // chose.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~SilentListener() { ::close(fd_); }
  int port() const { return port_; }
  // Whether some client has connected so far.
  bool Contacted() {
    // Takes one finished connection off the listen queue, so a contact is reported once. With an
    // empty queue the call fails at once and the answer is false.
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on which nothing listens.
int ClosedPort() {
  // The kernel has just handed out this port, and the listener closes when the function returns,
  // so a later connect to it is refused.
  SilentListener l;
  return l.port();
}

DataSourceName Tcp(std::string user, int port, std::string password = "", std::string schema = "") {
  return DataSourceName{"", "127.0.0.1", port, std::move(user), std::move(password), std::move(schema)};
}

TEST(DataSourceNameTest, TextForm) {
  struct Case {
    DataSourceName dsn;
    const char* want;
  };
  // The cases cover each optional part: an empty password also drops its colon, the protocol's
  // letter case does not matter, and a unix address leaves out the port. For "pipe" the address is
  // empty, so "u@", nothing and "/" make "u@/".
  const Case cases[] = {
      {{"", "127.0.0.1", 3306, "root", "pw", "db"}, "root:pw@tcp(127.0.0.1:3306)/db"},
      {{"", "127.0.0.1", 3306, "root", "", ""}, "root@tcp(127.0.0.1:3306)/"},
      {{"TCP", "db.local", 3307, "u", "", "s"}, "u@tcp(db.local:3307)/s"},
      {{"Unix", "/run/mysqld/mysqld.sock", 3306, "u", "p", ""}, "u:p@unix(/run/mysqld/mysqld.sock)/"},
      {{"pipe", "x", 1, "u", "", ""}, "u@/"},
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionString(c.dsn), c.want);
}

TEST(MysqlDataAccessTest, BadSettingsFailBeforeAnyNetworkTraffic) {
  SilentListener server;
  struct Case {
    DataSourceName dsn;
    const char* want;
  };
  // The last case lacks both names and expects the username error, which fixes the order of the
  // two checks.
  const Case cases[] = {
      {Tcp("", server.port(), "pw"), "failed to connect to database; reason: username cannot be empty"},
      {DataSourceName{"", "", server.port(), "root", "", ""}, "failed to connect to database; reason: hostname cannot be empty"},
      {DataSourceName{"", "", server.port(), "", "", ""}, "failed to connect to database; reason: username cannot be empty"},
  };
  for (const auto& c : cases) {
    auto db = NewMysqlDataAccess(c.dsn, base::RealClock());
    auto st = db->Connect();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(db->Connection(), nullptr);
  }
  // Asked once after the loop: a connection made by one of the cases would still be waiting in the
  // listener's queue.
  EXPECT_FALSE(server.Contacted());
}

TEST(MysqlDataAccessTest, CloseBeforeConnectSucceeds) {
  auto db = CreateDatabaseConnection(base::RealClock());
  EXPECT_EQ(db->Connection(), nullptr);
  EXPECT_TRUE(db->Close().ok());
}

TEST(MysqlDataAccessTest, AServerThatIsDownOrSilentFailsThePingWithinTheConnectLimit) {
  SilentListener silent;
  // The closed port refuses at once. The silent one completes the TCP connection but never sends
  // the server's greeting, so only the connect limit ends that attempt. The limit of 1 s is the
  // smallest the pool can pass on, since it rounds up to whole seconds.
  for (int port : {ClosedPort(), silent.port()}) {
    SCOPED_TRACE(port);
    auto db =
        NewMysqlDataAccess(Tcp("root", port, "secret-pw"), base::RealClock(), PoolSettings{.connect_timeout = 1s});
    auto start = std::chrono::steady_clock::now();
    auto st = db->Connect();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.ok());
    // Searching backwards from position 0 makes this a prefix test. "Error 20" accepts the client
    // library's codes 2000 to 2099, because the two cases fail at different steps and need not
    // give the same code.
    EXPECT_EQ(st.error().Text().rfind("could not ping database. Error 20", 0), 0u) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("secret-pw"), std::string::npos);
    // Far above the 1 s limit, so a slow machine does not fail the test, yet an attempt without a
    // limit would.
    EXPECT_LT(took, 30s);
    EXPECT_EQ(db->Connection(), nullptr);
  }
}

// ---- Against the MariaDB server of the test script ---------------------------

class MariaDbTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    const char* host = std::getenv("MERROW_TEST_MYSQL_HOST");
    const char* port = std::getenv("MERROW_TEST_MYSQL_PORT");
    const char* user = std::getenv("MERROW_TEST_MYSQL_USER");
    const char* password = std::getenv("MERROW_TEST_MYSQL_PASSWORD");
    // The password may be unset, which means an empty one; the other three variables are required.
    if (host == nullptr || port == nullptr || user == nullptr) GTEST_SKIP() << "MERROW_TEST_MYSQL_* not set";
    root_ = DataSourceName{"", host, std::atoi(port), user, password ? password : "", ""};
    admin_ = NewMysqlDataAccess(root_, base::RealClock());
    ASSERT_TRUE(admin_->Connect().ok());
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after SetUp has skipped the test, and admin_ is then still
    // null.
    if (admin_) {
      EXPECT_TRUE(admin_->Close().ok());
    }
  }
  base::Status Exec(const std::string& sql) { return admin_->Connection()->Exec(base::Context::Background(), sql); }
  // Answers the first column of the first row. SQL NULL and an empty result both give nullopt; so
  // does a failed query, which also marks the test as failed.
  std::optional<std::string> One(ConnectionPool* pool, const std::string& sql) {
    auto r = pool->Query(base::Context::Background(), sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok() || r->rows.empty()) return std::nullopt;
    return r->rows[0][0];
  }
  // The server's own number for the connection: equal ids mean that the same connection was
  // reused. KILL and the process list use this number too.
  std::string ConnectionId(Session& s) {
    auto r = s.Query("SELECT CONNECTION_ID()");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->rows[0][0].value_or("") : "";
  }

  DataSourceName root_;
  std::unique_ptr<MysqlDataAccess> admin_;
};

TEST_F(MariaDbTest, ConnectsWithAndWithoutPasswordAndSchema) {
  // IF NOT EXISTS lets the test run repeatedly against the same server, since the schema and the
  // account are left in place.
  ASSERT_TRUE(Exec("CREATE DATABASE IF NOT EXISTS merrow_db_test").ok());
  ASSERT_TRUE(Exec("CREATE USER IF NOT EXISTS 'merrow_nopw'@'127.0.0.1'").ok());
  ASSERT_TRUE(Exec("GRANT ALL ON merrow_db_test.* TO 'merrow_nopw'@'127.0.0.1'").ok());

  struct Case {
    DataSourceName dsn;
    // What SELECT DATABASE() answers: NULL, and so nullopt, when the connection has no default
    // schema.
    std::optional<std::string> schema;
  };
  const Case cases[] = {
      {root_, std::nullopt},
      {DataSourceName{"", root_.Hostname, root_.Port, root_.Username, root_.Password, "merrow_db_test"}, "merrow_db_test"},
      {Tcp("merrow_nopw", root_.Port), std::nullopt},
      {Tcp("merrow_nopw", root_.Port, "", "merrow_db_test"), "merrow_db_test"},
  };
  for (const auto& c : cases) {
    // The trace is printed when a check fails, so the password is blanked before the text is
    // built.
    SCOPED_TRACE(ConnectionString(DataSourceName{c.dsn.Protocol, c.dsn.Hostname, c.dsn.Port, c.dsn.Username, "", c.dsn.Database}));
    auto db = NewMysqlDataAccess(c.dsn, base::RealClock());
    ASSERT_TRUE(db->Connect().ok());
    EXPECT_EQ(One(db->Connection(), "SELECT DATABASE()"), c.schema);
    EXPECT_TRUE(db->Close().ok());
    EXPECT_EQ(db->Connection(), nullptr);
  }

  // A refused account fails the ping; the password stays out of the text.
  auto wrong = NewMysqlDataAccess(Tcp(root_.Username, root_.Port, "not-the-password"), base::RealClock());
  auto st = wrong->Connect();
  ASSERT_FALSE(st.ok());
  // 1045 comes from the server, unlike the 20xx client codes above: the server was reached and
  // turned the account down.
  EXPECT_EQ(st.error().Text().rfind("could not ping database. Error 1045 (28000): Access denied", 0), 0u) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("not-the-password"), std::string::npos);
}

TEST_F(MariaDbTest, SettingsOfTheLocalServerComeFromTheConfiguration) {
  // The overrides must be in place before the access object is created, because it takes the
  // server's address and account from these settings.
  config_.Set(configuration::DB_HOSTNAME, root_.Hostname);
  config_.Set(configuration::DB_PORT, root_.Port);
  config_.Set(configuration::DB_USERNAME, root_.Username);
  config_.Set(configuration::DB_PASSWORD, root_.Password);
  auto db = CreateDatabaseConnectionToSchema("information_schema", base::RealClock());
  ASSERT_TRUE(db->Connect().ok());
  EXPECT_EQ(One(db->Connection(), "SELECT DATABASE()"), "information_schema");
  // SHOW TABLES names no schema, so it succeeds only when the connection has a default one.
  auto rows = db->Connection()->Query(base::Context::Background(), "SHOW TABLES");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->rows.empty());
}

TEST_F(MariaDbTest, ASecondConnectOpensNothingNew) {
  ConnectionPool* first = admin_->Connection();
  ASSERT_TRUE(admin_->Connect().ok());
  EXPECT_EQ(admin_->Connection(), first);
  // Counts every connection the pool has opened so far; the one here comes from the ping of the
  // Connect in SetUp.
  EXPECT_EQ(first->stats().opened, 1);
}

TEST_F(MariaDbTest, PoolHoldsAtMostTenOpenAndKeepsThemIdleForReuse) {
  ConnectionPool* pool = admin_->Connection();
  std::vector<Session> held;
  // The first round takes the idle connection left by SetUp's ping and the other nine open new
  // ones, so the pool has opened ten in all, not eleven.
  for (int i = 0; i < 10; ++i) {
    auto s = pool->Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    held.push_back(std::move(*s));
  }
  // All ten are borrowed and the limit is reached, so Acquire waits until its context ends after
  // 100 ms.
  auto eleventh = pool->Acquire(base::Context::WithTimeout(base::Context::Background(), 100ms));
  ASSERT_FALSE(eleventh.ok());
  EXPECT_TRUE(eleventh.error().Is<base::DeadlineExceededError>());
  EXPECT_EQ(pool->stats().open, 10);

  // A waiter gets the first connection that comes back.
  std::thread giver([&] {
    // Gives the main thread time to start waiting. If it is late, it finds the connection idle and
    // the result is the same.
    std::this_thread::sleep_for(50ms);
    held.pop_back();
  });
  auto waited = pool->Acquire(base::Context::WithTimeout(base::Context::Background(), 20s));
  // The giver thread changes `held`, so it must have ended before `held` is cleared below.
  giver.join();
  ASSERT_TRUE(waited.ok());
  waited = base::Error("dropped");  // gives the session back
  held.clear();
  EXPECT_EQ(pool->stats().open, 10);
  EXPECT_EQ(pool->stats().idle, 10);
  // The waiter was served with a returned connection, so the count stays at ten although eleven
  // sessions were handed out.
  EXPECT_EQ(pool->stats().opened, 10);

  // Beyond the idle limit returned connections are closed.
  ConnectionPool small(root_, base::RealClock(), PoolSettings{.max_open = 3, .max_idle = 1});
  {
    // All three must be held at once, or the pool would reuse a single connection. When the vector
    // goes, the first one returned fills the only idle place and the other two are closed: open
    // falls from 3 to 1.
    std::vector<Session> three;
    for (int i = 0; i < 3; ++i) three.push_back(std::move(*small.Acquire(base::Context::Background())));
  }
  EXPECT_EQ(small.stats().open, 1);
  EXPECT_EQ(small.stats().idle, 1);
  EXPECT_TRUE(small.Close().ok());
  // Acquire checks for a closed pool before it looks for an idle connection or opens a new one.
  EXPECT_EQ(small.Acquire(base::Context::Background()).error().Text(), "sql: database is closed");
}

TEST_F(MariaDbTest, AConnectionOlderThanItsLifetimeIsClosedNotReused) {
  // This clock moves only when advanced, so the ages below are exact and nobody waits for minutes.
  base::FakeClock clock;
  ConnectionPool pool(root_, clock);
  std::string first;
  {
    auto s = pool.Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok());
    first = ConnectionId(*s);
  }
  clock.Advance(239s);
  {
    auto s = pool.Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(ConnectionId(*s), first);
  }
  // The age counts from the opening and is not renewed by reuse. At 239 s the connection was still
  // handed out; now it is 240 s old, which reaches the lifetime, so Acquire closes it and opens a
  // second one.
  clock.Advance(1s);
  {
    auto s = pool.Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok());
    EXPECT_NE(ConnectionId(*s), first);
  }
  EXPECT_EQ(pool.stats().opened, 2);
  EXPECT_EQ(pool.stats().open, 1);
  // The old connection was closed on the server too (which notices it a moment later).
  const std::string still_there = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " + first;
  // Measured on the real clock, since the fake one stands still while the server catches up.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (One(admin_->Connection(), still_there) != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(One(admin_->Connection(), still_there), "0");
}

TEST_F(MariaDbTest, AConnectionThatLostItsServerIsNotReturned) {
  ConnectionPool pool(root_, base::RealClock());
  {
    auto s = pool.Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok());
    // Plain KILL ends the whole connection, not just a statement. It is sent through the admin
    // pool, as the victim cannot watch its own end.
    ASSERT_TRUE(Exec("KILL " + ConnectionId(*s)).ok());
    EXPECT_FALSE(s->Query("SELECT 1").ok());
  }
  // The failed query marked the connection as broken, so giving the session back closed it instead
  // of making it idle. The next query therefore has to open a new one.
  EXPECT_EQ(pool.stats().open, 0);
  auto r = pool.Query(base::Context::Background(), "SELECT 1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rows[0][0], "1");
}

// A statement ends with its caller's deadline or cancellation: it is killed
// on the server (no longer in the process list), the call answers the
// context's error, and the pool goes on serving with a fresh connection.
TEST_F(MariaDbTest, AStatementEndsWithItsContext) {
  ConnectionPool pool(root_, base::RealClock());
  // Counts the sleeping statements on the whole server. The counting query does not find itself:
  // its own text starts with "SELECT COUNT", which the pattern does not match.
  const auto sleeping = [&] {
    auto r = admin_->Connection()->Query(base::Context::Background(),
                                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE "
                                         "'SELECT SLEEP(100)%'");
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->rows[0][0].value_or("") : "";
  };
  for (const bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "deadline" : "cancel");
    const base::ContextPtr ctx = deadline ? base::Context::WithTimeout(base::Context::Background(), 1s)
                                          : base::Context::WithCancel(base::Context::Background());
    // Runs on a thread of its own, so that this one can watch the process list and cancel the
    // context meanwhile.
    auto call = std::async(std::launch::async, [&] { return pool.Query(ctx, "SELECT SLEEP(100)"); });
    // The deadline case ends by itself after 1 s. A cancel sent too early would only show that
    // Query does not start the statement, so the process list is polled first, for about 5 s of
    // pauses at most.
    if (!deadline) {
      // Cancel once the statement runs on the server.
      for (int i = 0; i < 500 && sleeping() != "1"; ++i) std::this_thread::sleep_for(10ms);
      ctx->Cancel();
    }
    // Shorter than the 100 s sleep, so a result within this time means that the statement was
    // interrupted and did not simply finish.
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the statement outlived its context";
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    // The bare context error shows that the kill got through within the grace period; had the
    // socket been shut, the text would start with "the server did not answer".
    EXPECT_EQ(r.error().Text(), deadline ? "context deadline exceeded" : "context canceled");
    EXPECT_EQ(sleeping(), "0");
    // The interrupted connection is not reused, so this query runs on a newly opened one.
    EXPECT_EQ(One(&pool, "SELECT 1"), "1");
  }
  // A context that has ended runs nothing.
  const base::ContextPtr ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  // Query checks the context before it sends anything, so the call fails at once instead of
  // sleeping.
  EXPECT_FALSE(pool.Exec(ended, "SELECT SLEEP(100)").ok());
  EXPECT_EQ(sleeping(), "0");
}

// ---- Against a MariaDB server of the test's own ------------------------------

// A private MariaDB in a temporary directory on a free loopback port, so that
// a test may stop (SIGSTOP) and resume it without stalling the tests beside
// it. Root is reachable over TCP from 127.0.0.1 without a password.
class OwnMariaDb {
 public:
  // Empty on success; else why the server did not come up.
  std::string Start() {
    std::vector<std::string> as_user;
    // The MariaDB server refuses to run as root unless it is told to explicitly.
    if (::getuid() == 0) as_user.push_back("--user=root");
    // Creates the system tables in the data directory. --no-defaults has to be the first option
    // and keeps the host's configuration files out; the "normal" method gives root an empty
    // password instead of tying it to the system user.
    std::vector<std::string> install = {"mariadb-install-db", "--no-defaults", "--datadir=" + dir_ / "data",
                                        "--auth-root-authentication-method=normal", "--skip-test-db"};
    install.insert(install.end(), as_user.begin(), as_user.end());
    pid_t installer = Spawn(install, dir_ / "install.log");
    int status = 0;
    // The data directory must be complete before the server starts. A failed spawn is tested
    // first, because waitpid with -1 would wait for any child.
    if (installer < 0 || ::waitpid(installer, &status, 0) != installer || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      return "mariadb-install-db failed; see " + dir_ / "install.log";
    }
    port_ = ClosedPort();
    std::vector<std::string> server = {"mariadbd", "--no-defaults", "--datadir=" + dir_ / "data",
                                       "--socket=" + dir_ / "mysqld.sock", "--pid-file=" + dir_ / "mysqld.pid",
                                       "--bind-address=127.0.0.1", "--port=" + std::to_string(port_),
                                       "--skip-name-resolve", "--log-error=" + dir_ / "error.log",
                                       "--innodb-buffer-pool-size=32M"};
    server.insert(server.end(), as_user.begin(), as_user.end());
    pid_ = Spawn(server, dir_ / "server.log");
    if (pid_ < 0) return "cannot start mariadbd";
    // Root over the socket first, then the same account over TCP.
    ConnectionPool local(DataSourceName{"unix", dir_ / "mysqld.sock", 0, "root", "", ""}, base::RealClock());
    // The server needs a while to open its socket. A failed attempt leaves no connection behind in
    // the pool, so the same pool can be asked again every 50 ms.
    const bool up = testing::Eventually(
        [&] { return local.Query(base::Context::Background(), "SELECT 1").ok(); }, 60s, 50ms);
    if (!up) return "mariadbd did not answer; see " + dir_ / "error.log";
    for (const char* sql : {"CREATE USER IF NOT EXISTS 'root'@'127.0.0.1'",
                            "GRANT ALL PRIVILEGES ON *.* TO 'root'@'127.0.0.1' WITH GRANT OPTION"}) {
      if (auto st = local.Exec(base::Context::Background(), sql); !st.ok()) return st.error().Text();
    }
    return "";
  }
  ~OwnMariaDb() {
    // The test matters: kill with -1 would signal every process this user may signal. SIGCONT goes
    // first because a stopped process acts on SIGTERM only once it runs again.
    if (pid_ > 0) {
      ::kill(pid_, SIGCONT);
      ::kill(pid_, SIGTERM);
      // waitpid both detects the end and reaps the child. Only when 30 s were not enough is the
      // server killed, and then waited for without a limit.
      if (!testing::Eventually([&] { return ::waitpid(pid_, nullptr, WNOHANG) == pid_; }, 30s, 20ms)) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
  }
  // Usable only after Start has chosen the port; matches the account that Start creates for
  // 127.0.0.1.
  DataSourceName Root() const { return Tcp("root", port_); }
  // Returns once every thread of the server has stopped: kill() only asks,
  // and a thread that is running on another core still answers a statement
  // that reaches it before it stops.
  void Stop() {
    ::kill(pid_, SIGSTOP);
    const std::string tasks = "/proc/" + std::to_string(pid_) + "/task";
    const bool stopped = testing::Eventually(
        [&] {
          std::error_code ec;
          for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
            std::ifstream in(task.path() / "stat");
            std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            // The line reads "id (name) state ...", and the name may itself contain spaces or
            // parentheses, so the last ")" counts. In "42 (mariadbd) T 1" it is at index 12 and
            // the state at 14; T means stopped. Any other state makes the whole check run again.
            const size_t close = stat.rfind(')');
            if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
          }
          // When the directory cannot be read the loop has no entries to reject; the error code
          // keeps that from passing as stopped.
          return !ec;
        },
        10s, 5ms);
    ASSERT_TRUE(stopped) << "the server did not stop within 10 s of SIGSTOP";
  }
  void Resume() { ::kill(pid_, SIGCONT); }

 private:
  // Starts a program found through PATH, with both output streams going to `log`. Answers its
  // process id, which the caller must wait for, or -1 when it could not be started.
  static pid_t Spawn(const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The actions run in order, so standard error follows standard output into the log that was
    // just opened.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    std::vector<char*> argv;
    // The pointers refer to the strings in `args`, which outlive the call; the list must end with
    // a null pointer.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
  }

  // Destroyed only after the destructor's body has waited for the server to end, so the server
  // does not lose its files while it runs.
  testing::TempDir dir_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// A server that hangs (stopped, with the kernel still accepting connections)
// cannot hold a statement past its context: a statement on a pooled
// connection and one that must open its connection first both return about
// when the context ends, with an error that says so; once the server runs
// again the pool serves.
TEST(HungServerTest, AStatementEndsWithItsContextWhenTheServerHangs) {
  // The variable only tells that tests with MariaDB are wanted; the server it names is not used
  // here.
  if (std::getenv("MERROW_TEST_MYSQL_HOST") == nullptr) GTEST_SKIP() << "MERROW_TEST_MYSQL_* not set";
  // Declared before the pools, so they close their connections while the server still runs.
  OwnMariaDb server;
  const std::string started = server.Start();
  ASSERT_EQ(started, "");

  ConnectionPool pooled(server.Root(), base::RealClock());
  ASSERT_TRUE(pooled.Query(base::Context::Background(), "SELECT 1").ok());
  ASSERT_EQ(pooled.stats().idle, 1);
  // A pool opens nothing until it is asked, so this one's first handshake meets the stopped
  // server.
  ConnectionPool fresh(server.Root(), base::RealClock());

  server.Stop();
  for (ConnectionPool* pool : {&pooled, &fresh}) {
    SCOPED_TRACE(pool == &pooled ? "pooled connection" : "new connection");
    const base::ContextPtr ctx = base::Context::WithTimeout(base::Context::Background(), 2s);
    const auto start = std::chrono::steady_clock::now();
    auto call = std::async(std::launch::async, [pool, ctx] { return pool->Query(ctx, "SELECT 1"); });
    const bool returned = call.wait_for(20s) == std::future_status::ready;
    const auto took = std::chrono::steady_clock::now() - start;
    // Without this, get() below would block for as long as the server hangs, and the test could
    // not report its failure.
    if (!returned) server.Resume();  // lets the call end
    auto r = call.get();
    // The server may have been resumed just above, and the next round needs it stopped again;
    // stopping it twice changes nothing.
    server.Stop();
    ASSERT_TRUE(returned) << "the statement outlived its context";
    // On the pooled connection the kill hangs as well, so the socket is shut after the 500 ms
    // grace, about 2.5 s in all. The new connection gives up at its connect limit, cut to the 2 s
    // of the context.
    EXPECT_LT(took, 6s);  // about the 2 s of the context, far below the 10 s connect limit
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().Is<base::DeadlineExceededError>()) << r.error().Text();
    EXPECT_EQ(r.error().Text(), "the server did not answer before the context ended; reason: context deadline exceeded");
  }
  server.Resume();

  // Neither pool has a connection left: one was closed after its interrupted statement, the other
  // was never established. Both must open a new one.
  for (ConnectionPool* pool : {&pooled, &fresh}) {
    auto r = pool->Query(base::Context::WithTimeout(base::Context::Background(), 30s), "SELECT 1");
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->rows[0][0], "1");
  }
}

}  // namespace
}  // namespace merrow::database
