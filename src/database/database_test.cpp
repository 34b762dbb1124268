#include "database/database.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <cstdlib>
#include <thread>

#include "configuration/configuration.h"

namespace merrow::database {
namespace {

using namespace std::chrono_literals;

// A loopback socket that listens but never accepts: connections complete in
// the kernel and then hear nothing.
class SilentListener {
 public:
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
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
  const Case cases[] = {
      {Tcp("", server.port(), "pw"), "failed to connect to database; reason: username cannot be empty"},
      {DataSourceName{"", "", server.port(), "root", "", ""}, "failed to connect to database; reason: hostname cannot be empty"},
      {DataSourceName{"", "", server.port(), "", "", ""}, "failed to connect to database; reason: username cannot be empty"},
  };
  for (const auto& c : cases) {
    auto db = NewMysqlDataAccess(c.dsn);
    auto st = db->Connect();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_EQ(db->Connection(), nullptr);
  }
  EXPECT_FALSE(server.Contacted());
}

TEST(MysqlDataAccessTest, CloseBeforeConnectSucceeds) {
  auto db = CreateDatabaseConnection();
  EXPECT_EQ(db->Connection(), nullptr);
  EXPECT_TRUE(db->Close().ok());
}

TEST(MysqlDataAccessTest, AServerThatIsDownOrSilentFailsThePingWithinTheConnectLimit) {
  SilentListener silent;
  for (int port : {ClosedPort(), silent.port()}) {
    SCOPED_TRACE(port);
    auto db = NewMysqlDataAccess(Tcp("root", port, "secret-pw"), PoolSettings{.connect_timeout = 1s});
    auto start = std::chrono::steady_clock::now();
    auto st = db->Connect();
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text().rfind("could not ping database. Error 20", 0), 0u) << st.error().Text();
    EXPECT_EQ(st.error().Text().find("secret-pw"), std::string::npos);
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
    if (host == nullptr || port == nullptr || user == nullptr) GTEST_SKIP() << "MERROW_TEST_MYSQL_* not set";
    root_ = DataSourceName{"", host, std::atoi(port), user, password ? password : "", ""};
    admin_ = NewMysqlDataAccess(root_);
    ASSERT_TRUE(admin_->Connect().ok());
  }
  void TearDown() override {
    if (admin_) {
      EXPECT_TRUE(admin_->Close().ok());
    }
  }
  base::Status Exec(const std::string& sql) { return admin_->Connection()->Exec(base::Context::Background(), sql); }
  std::optional<std::string> One(ConnectionPool* pool, const std::string& sql) {
    auto r = pool->Query(base::Context::Background(), sql);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    if (!r.ok() || r->rows.empty()) return std::nullopt;
    return r->rows[0][0];
  }
  std::string ConnectionId(Session& s) {
    auto r = s.Query("SELECT CONNECTION_ID()");
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->rows[0][0].value_or("") : "";
  }

  DataSourceName root_;
  std::unique_ptr<MysqlDataAccess> admin_;
};

TEST_F(MariaDbTest, ConnectsWithAndWithoutPasswordAndSchema) {
  ASSERT_TRUE(Exec("CREATE DATABASE IF NOT EXISTS merrow_db_test").ok());
  ASSERT_TRUE(Exec("CREATE USER IF NOT EXISTS 'merrow_nopw'@'127.0.0.1'").ok());
  ASSERT_TRUE(Exec("GRANT ALL ON merrow_db_test.* TO 'merrow_nopw'@'127.0.0.1'").ok());

  struct Case {
    DataSourceName dsn;
    std::optional<std::string> schema;
  };
  const Case cases[] = {
      {root_, std::nullopt},
      {DataSourceName{"", root_.Hostname, root_.Port, root_.Username, root_.Password, "merrow_db_test"}, "merrow_db_test"},
      {Tcp("merrow_nopw", root_.Port), std::nullopt},
      {Tcp("merrow_nopw", root_.Port, "", "merrow_db_test"), "merrow_db_test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(ConnectionString(DataSourceName{c.dsn.Protocol, c.dsn.Hostname, c.dsn.Port, c.dsn.Username, "", c.dsn.Database}));
    auto db = NewMysqlDataAccess(c.dsn);
    ASSERT_TRUE(db->Connect().ok());
    EXPECT_EQ(One(db->Connection(), "SELECT DATABASE()"), c.schema);
    EXPECT_TRUE(db->Close().ok());
    EXPECT_EQ(db->Connection(), nullptr);
  }

  // A refused account fails the ping; the password stays out of the text.
  auto wrong = NewMysqlDataAccess(Tcp(root_.Username, root_.Port, "not-the-password"));
  auto st = wrong->Connect();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("could not ping database. Error 1045 (28000): Access denied", 0), 0u) << st.error().Text();
  EXPECT_EQ(st.error().Text().find("not-the-password"), std::string::npos);
}

TEST_F(MariaDbTest, SettingsOfTheLocalServerComeFromTheConfiguration) {
  config_.Set(configuration::DB_HOSTNAME, root_.Hostname);
  config_.Set(configuration::DB_PORT, root_.Port);
  config_.Set(configuration::DB_USERNAME, root_.Username);
  config_.Set(configuration::DB_PASSWORD, root_.Password);
  auto db = CreateDatabaseConnectionToSchema("information_schema");
  ASSERT_TRUE(db->Connect().ok());
  EXPECT_EQ(One(db->Connection(), "SELECT DATABASE()"), "information_schema");
  auto rows = db->Connection()->Query(base::Context::Background(), "SHOW TABLES");
  ASSERT_TRUE(rows.ok());
  EXPECT_FALSE(rows->rows.empty());
}

TEST_F(MariaDbTest, ASecondConnectOpensNothingNew) {
  ConnectionPool* first = admin_->Connection();
  ASSERT_TRUE(admin_->Connect().ok());
  EXPECT_EQ(admin_->Connection(), first);
  EXPECT_EQ(first->stats().opened, 1);
}

TEST_F(MariaDbTest, PoolHoldsAtMostTenOpenAndKeepsThemIdleForReuse) {
  ConnectionPool* pool = admin_->Connection();
  std::vector<Session> held;
  for (int i = 0; i < 10; ++i) {
    auto s = pool->Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok()) << s.error().Text();
    held.push_back(std::move(*s));
  }
  auto eleventh = pool->Acquire(base::Context::WithTimeout(base::Context::Background(), 100ms));
  ASSERT_FALSE(eleventh.ok());
  EXPECT_TRUE(eleventh.error().Is<base::DeadlineExceededError>());
  EXPECT_EQ(pool->stats().open, 10);

  // A waiter gets the first connection that comes back.
  std::thread giver([&] {
    std::this_thread::sleep_for(50ms);
    held.pop_back();
  });
  auto waited = pool->Acquire(base::Context::WithTimeout(base::Context::Background(), 20s));
  giver.join();
  ASSERT_TRUE(waited.ok());
  waited = base::Error("dropped");  // gives the session back
  held.clear();
  EXPECT_EQ(pool->stats().open, 10);
  EXPECT_EQ(pool->stats().idle, 10);
  EXPECT_EQ(pool->stats().opened, 10);

  // Beyond the idle limit returned connections are closed.
  ConnectionPool small(root_, PoolSettings{.max_open = 3, .max_idle = 1});
  {
    std::vector<Session> three;
    for (int i = 0; i < 3; ++i) three.push_back(std::move(*small.Acquire(base::Context::Background())));
  }
  EXPECT_EQ(small.stats().open, 1);
  EXPECT_EQ(small.stats().idle, 1);
  EXPECT_TRUE(small.Close().ok());
  EXPECT_EQ(small.Acquire(base::Context::Background()).error().Text(), "sql: database is closed");
}

TEST_F(MariaDbTest, AConnectionOlderThanItsLifetimeIsClosedNotReused) {
  base::FakeClock clock;
  ConnectionPool pool(root_, PoolSettings{.clock = &clock});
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
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (One(admin_->Connection(), still_there) != "0" && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(One(admin_->Connection(), still_there), "0");
}

TEST_F(MariaDbTest, AConnectionThatLostItsServerIsNotReturned) {
  ConnectionPool pool(root_);
  {
    auto s = pool.Acquire(base::Context::Background());
    ASSERT_TRUE(s.ok());
    ASSERT_TRUE(Exec("KILL " + ConnectionId(*s)).ok());
    EXPECT_FALSE(s->Query("SELECT 1").ok());
  }
  EXPECT_EQ(pool.stats().open, 0);
  auto r = pool.Query(base::Context::Background(), "SELECT 1");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->rows[0][0], "1");
}

// A statement ends with its caller's deadline or cancellation: it is killed
// on the server (no longer in the process list), the call answers the
// context's error, and the pool goes on serving with a fresh connection.
TEST_F(MariaDbTest, AStatementEndsWithItsContext) {
  ConnectionPool pool(root_);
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
    auto call = std::async(std::launch::async, [&] { return pool.Query(ctx, "SELECT SLEEP(100)"); });
    if (!deadline) {
      // Cancel once the statement runs on the server.
      for (int i = 0; i < 500 && sleeping() != "1"; ++i) std::this_thread::sleep_for(10ms);
      ctx->Cancel();
    }
    ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "the statement outlived its context";
    auto r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), deadline ? "context deadline exceeded" : "context canceled");
    EXPECT_EQ(sleeping(), "0");
    EXPECT_EQ(One(&pool, "SELECT 1"), "1");
  }
  // A context that has ended runs nothing.
  const base::ContextPtr ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  EXPECT_FALSE(pool.Exec(ended, "SELECT SLEEP(100)").ok());
  EXPECT_EQ(sleeping(), "0");
}

}  // namespace
}  // namespace merrow::database
