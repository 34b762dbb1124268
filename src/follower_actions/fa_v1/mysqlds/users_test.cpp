/*
 * Checks user creation and the schema check on two levels. Some tests swap the client for a
 * recording executor or a small shell script and look at the arguments, errors and log lines that
 * come out. Others need a live MariaDB server, named by the MERROW_TEST_MYSQL_* variables, and
 * skip themselves when no host is set. The fixture gives each test its own settings override,
 * directory and log capture, and tests change the settings through that override before they make
 * the calls that read them.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "configuration/configuration.h"
#include "database/database.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "grpctools/status.h"
#include "sinks/sink_factory.h"
#include "testing/temp_dir.h"
#include "utils/test_util.h"

namespace merrow::mysqlds {
namespace {

using utils::testing::ReadFile;
using utils::testing::WriteScript;

// A variable set to the empty string counts as unset, so both cases give nullptr.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Points the "database." settings at the private MariaDB server of the test
// script, through `config`; false when there is none.
bool UseTestServer(configuration::ScopedOverride& config) {
  // The host alone decides whether a server is there. Once it is set, the port, user and password
  // must be set and nonempty too, since Env would return nullptr for them.
  if (Env("MERROW_TEST_MYSQL_HOST") == nullptr) return false;
  config.Set(configuration::DB_HOSTNAME, Env("MERROW_TEST_MYSQL_HOST"));
  config.Set(configuration::DB_PORT, Env("MERROW_TEST_MYSQL_PORT"));
  config.Set(configuration::DB_USERNAME, Env("MERROW_TEST_MYSQL_USER"));
  config.Set(configuration::DB_PASSWORD, Env("MERROW_TEST_MYSQL_PASSWORD"));
  return true;
}

// An error that carries no gRPC status maps to UNKNOWN, so a comparison with the expected code
// fails cleanly instead of reading through a null pointer.
grpc::StatusCode CodeOf(const base::Error& e) {
  const auto* st = grpctools::StatusOf(e);
  return st != nullptr ? st->code : grpc::StatusCode::UNKNOWN;
}

class UsersTest : public ::testing::Test {
 protected:
  // Members are destroyed in reverse order of declaration, so the override outlives the directory
  // that MYSQL_CLIENT may point into.
  configuration::ScopedOverride config_;  // declared first: it ends last

  merrow::testing::TempDir dir_;
  base::LogCapture cap_;
  base::FakeSleeper sleeper_;
};

// Gathers characters that SQL or a shell may treat specially: both quotes, backslash, blank, line
// breaks, "#", ";" and backquote. The octal escape ends after three digits, so \032 is the control
// character 26 and the "x" is a letter of its own.
const std::string kHostilePassword = "p'w\"d\\ \n\r#;`\032x";

// The executor only records the commands and reports success, so all five statements are reached
// although no client exists at the configured path.
TEST_F(UsersTest, CreateUserRunsTheFiveStatementsWithEscapedValuesAndTheMaskedPassword) {
  auto recorder = std::make_shared<utils::EmptySystemExecutor>();
  MysqldServer server(cap_.logger(), recorder, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
                      sleeper_);
  config_.Set(configuration::MYSQL_CLIENT, "/opt/mysql-client.sh");

  ::fa_v1::CreateMysqlUserParams req;
  req.set_username("bench'user");
  req.set_password(kHostilePassword);
  auto reply = server.CreateUser(base::Context::Background(), req);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->message(), "Created new user bench'user and granted privileges");

  std::vector<std::string> lines;
  for (const auto& cmd : recorder->Executed()) {
    ASSERT_EQ(cmd.GetArguments().size(), 2u);
    EXPECT_EQ(cmd.GetArguments()[0], "-e");
    // String() gives the masked form, while GetArguments() holds the real values. The test needs
    // both: one for what is displayed, the other for what the client receives.
    lines.push_back(cmd.String());
  }
  // The single quote in the name is not doubled, because within backquotes it has no special
  // meaning.
  const std::string user = "`bench'user`@`%`";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/opt/mysql-client.sh -e CREATE USER IF NOT EXISTS " + user +
                           " IDENTIFIED WITH mysql_native_password AS '******'",
                       "/opt/mysql-client.sh -e GRANT NDB_STORED_USER ON *.* TO " + user,
                       "/opt/mysql-client.sh -e GRANT ALL PRIVILEGES ON `sysbench%`.* TO " + user,
                       "/opt/mysql-client.sh -e GRANT ALL PRIVILEGES ON `dbt%`.* TO " + user,
                       "/opt/mysql-client.sh -e GRANT ALL PRIVILEGES ON `sbtest%`.* TO " + user,
                   }));
  // The client gets the stored hash, never the password, in its arguments.
  EXPECT_EQ(recorder->Executed()[0].GetArguments()[1],
            "CREATE USER IF NOT EXISTS " + user + " IDENTIFIED WITH mysql_native_password AS '" +
                NativePasswordHash(kHostilePassword) + "'");
}

TEST_F(UsersTest, NativePasswordHashAndQuoting) {
  // The hash the server computes itself (PASSWORD('pw') in MariaDB).
  EXPECT_EQ(NativePasswordHash("pw"), "*D821809F681A40A6E379B50D0463EFAE20BDD122");
  EXPECT_EQ(NativePasswordHash(""), "");
  // The input has three quotes. The one after "a" becomes two, the two after "b" become four, and
  // the closing quote makes five at the end.
  EXPECT_EQ(QuoteStringLiteral("a'b''"), "'a''b'''''");
  // Only the backquote is doubled; the backslash and the single quote pass through unchanged.
  EXPECT_EQ(QuoteAccountPart("a`b\\'"), "`a``b\\'`");
}

TEST_F(UsersTest, CreateUserWithoutNameRunsNothing) {
  auto recorder = std::make_shared<utils::EmptySystemExecutor>();
  MysqldServer server(cap_.logger(), recorder, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
                      sleeper_);
  ::fa_v1::CreateMysqlUserParams req;
  req.set_password("x");
  auto reply = server.CreateUser(base::Context::Background(), req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(CodeOf(reply.error()), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(grpctools::StatusOf(reply.error())->message, "could not create new MySQL user, username is empty");
  // The name is checked before any command is built, so not even the first statement may have been
  // recorded.
  EXPECT_TRUE(recorder->Executed().empty());
}

// A client that fails the grant on "dbt%" and, like the real one, echoes the
// statement into its error output.
TEST_F(UsersTest, AFailedGrantStopsTheRunAndNeitherErrorNorLogShowsThePassword) {
  const std::string calls = dir_ / "calls";
  // In the script $1 is "-e" and $2 the statement. The statement is written to the calls file
  // before the case is tested, so the failing run is counted too.
  config_.Set(configuration::MYSQL_CLIENT,
                     WriteScript(dir_.path(), "client.sh",
                                 "printf '%s\\n' \"$2\" >> '" + calls + "'\n"
                                 "case \"$2\" in *dbt%*) echo \"ERROR 1064: near '$2'\" >&2; exit 1;; esac\n"));
  // This test needs the executor that really starts processes, since the script's exit code and
  // error output are what it is about.
  MysqldServer server(cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                      std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
  const std::string password = "Secr3t'pw";
  ::fa_v1::CreateMysqlUserParams req;
  req.set_username("bench");
  req.set_password(password);

  auto reply = server.CreateUser(base::Context::Background(), req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(CodeOf(reply.error()), grpc::StatusCode::INTERNAL);
  const std::string& msg = grpctools::StatusOf(reply.error())->message;
  // rfind with position 0 can match only at the start, which makes this a prefix test. The rest of
  // the message is the client's own failure and is not fixed here.
  EXPECT_EQ(msg.rfind("failed to add MySQL user bench; could not grant privileges on database dbt%; reason: ", 0), 0u)
      << msg;
  // Searches only for the part before the quote, so that a copy with the quote doubled, such as
  // Secr3t''pw, would be found as well.
  EXPECT_EQ(msg.find("Secr3t"), std::string::npos) << msg;
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;
  // Created, role granted, sysbench% granted, dbt% failed; sbtest% never tried.
  std::string ran = ReadFile(calls);
  // Neither the name nor the hash holds a line break, so each run adds exactly one line to the
  // file.
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 4) << ran;
}

// Through the real client, with and without NO_BACKSLASH_ESCAPES: hostile
// names and passwords create exactly that account with exactly that
// password, and nothing else happens (the canary database stays).
TEST_F(UsersTest, HostileNamesAndPasswordsCreateExactlyThatAccountInEverySqlMode) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  auto admin = database::CreateDatabaseConnection(base::RealClock());
  ASSERT_TRUE(admin->Connect().ok());
  const auto exec = [&](const std::string& statement) {
    return admin->Connection()->Exec(base::Context::Background(), statement);
  };
  const std::string calls = dir_ / "calls";
  // The client honours --no-defaults only as its first option; it keeps option files from changing
  // the login. The text is pasted into the script unquoted and split by the shell, so the port,
  // user and password must hold no blanks or shell characters.
  const std::string account = std::string("--no-defaults --protocol=tcp --host=127.0.0.1 --port=") +
                              Env("MERROW_TEST_MYSQL_PORT") + " --user=" + Env("MERROW_TEST_MYSQL_USER") +
                              " --password=" + Env("MERROW_TEST_MYSQL_PASSWORD");
  struct Case {
    std::string user;
    std::string password;
  };
  // Each text would run its DROP DATABASE if quoting let it out of its literal or identifier. In
  // the first, doubling the quote alone gives \'', which still ends a literal where a backslash
  // escapes. The second has a bare quote, the third and fourth try the same through the name, and
  // the last is an account without a password.
  const std::vector<Case> cases = {
      {"merrow_u1", "x\\'; DROP DATABASE merrow_canary; -- "},
      {"merrow_u2", "x'; DROP DATABASE merrow_canary; -- "},
      {"merrow_u3\\'; DROP DATABASE merrow_canary; -- ", "pw"},
      {"merrow_u4'`; DROP DATABASE merrow_canary; -- ", kHostilePassword},
      {"merrow_u5", ""},
  };
  // With an empty sql_mode a backslash escapes the next character in a string literal; with
  // NO_BACKSLASH_ESCAPES it is an ordinary one. The five cases run under both, which makes ten
  // calls of CreateUser.
  for (const char* mode : {"", "NO_BACKSLASH_ESCAPES"}) {
    // The grant of the NDB role is left out: MariaDB has no such role.
    config_.Set(configuration::MYSQL_CLIENT,
                WriteScript(dir_.path(), "client.sh",
                            "printf '%s\\n' \"$*\" >> '" + calls + "'\n"
                            "case \"$2\" in *NDB_STORED_USER*) exit 0;; esac\n"
                            "exec mariadb " + account + " --init-command=\"SET sql_mode='" + mode + "'\" \"$@\"\n"));
    MysqldServer server(cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                        std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mode) + " " + c.user);
      // Created again before each case, so that a case which loses the canary fails alone and does
      // not spoil the ones after it.
      ASSERT_TRUE(exec("CREATE DATABASE IF NOT EXISTS merrow_canary").ok());
      ::fa_v1::CreateMysqlUserParams req;
      req.set_username(c.user);
      req.set_password(c.password);
      auto reply = server.CreateUser(base::Context::Background(), req);
      EXPECT_TRUE(reply.ok()) << reply.error().Text();

      auto rows = admin->Connection()->Query(
          base::Context::Background(),
          "SELECT COUNT(*) FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'merrow_canary'");
      ASSERT_TRUE(rows.ok()) << rows.error().Text();
      EXPECT_EQ(rows->rows.at(0).at(0).value_or(""), "1");
      // The account logs in with exactly that password.
      {
        // This inner override lasts only for the block, so the next case again starts from the
        // server's test account. The admin connection is already open and keeps its own login.
        configuration::ScopedOverride as;
        as.Set(configuration::DB_USERNAME, c.user);
        as.Set(configuration::DB_PASSWORD, c.password);
        auto db = database::CreateDatabaseConnection(base::RealClock());
        base::Status st = db->Connect();
        EXPECT_TRUE(st.ok()) << st.error().Text();
        (void)db->Close();
      }
      (void)exec("DROP USER IF EXISTS " + QuoteAccountPart(c.user) + "@'%'");
    }
  }
  // No run of the client had a password in its arguments.
  const std::string ran = ReadFile(calls);
  for (const Case& c : cases) {
    // Short passwords are left out: an empty string is found at position 0 of any text, and "pw"
    // could turn up by chance. The file holds the runs of both modes, since the script appends to
    // it.
    if (c.password.size() > 2) {
      EXPECT_EQ(ran.find(c.password), std::string::npos) << ran;
    }
  }
  (void)exec("DROP DATABASE IF EXISTS merrow_canary");
  (void)admin->Close();
}

TEST_F(UsersTest, TableCheckVisitsEverySchemaOfTheServer) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  std::vector<std::string> visited;
  // The hook records each name just before its visit, which shows which schemata were reached and
  // not merely listed.
  ASSERT_TRUE(showTables(base::Context::Background(), base::RealClock(), [&](const std::string& s) {
                visited.push_back(s);
              }).ok());
  for (const char* system : {"information_schema", "mysql", "performance_schema"}) {
    EXPECT_NE(std::find(visited.begin(), visited.end(), system), visited.end()) << system;
  }

  // The recording executor is enough here, because the check goes through database connections and
  // never starts the client.
  MysqldServer server(cap_.logger(), std::make_shared<utils::EmptySystemExecutor>(),
                      std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
  auto reply = server.CheckAllTablesInSchema(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->message(), "Successfully executed MySQL post backup actions");
}

TEST_F(UsersTest, TableCheckFailsOnASchemaDroppedBeforeItsVisit) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  auto admin = database::CreateDatabaseConnection(base::RealClock());
  ASSERT_TRUE(admin->Connect().ok());
  ASSERT_TRUE(admin->Connection()->Exec(base::Context::Background(), "CREATE DATABASE IF NOT EXISTS merrow_gone").ok());

  // The hook runs after the list has been read, so merrow_gone is still visited although it has
  // just been dropped. The drop uses the admin connection, apart from the two that the check
  // opens.
  auto st = showTables(base::Context::Background(), base::RealClock(), [&](const std::string& s) {
    if (s == "merrow_gone") (void)admin->Connection()->Exec(base::Context::Background(), "DROP DATABASE merrow_gone");
  });
  (void)admin->Connection()->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS merrow_gone");
  (void)admin->Close();
  // The clean-up stands before this line because a failing ASSERT leaves the test at once.
  ASSERT_FALSE(st.ok());
  // The failure must come from connecting with the missing schema as default database, before SHOW
  // TABLES is sent.
  EXPECT_NE(st.error().Text().find("could not ping database. "), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("merrow_gone"), std::string::npos) << st.error().Text();
}

TEST_F(UsersTest, TableCheckWithARefusedAccountIsInternal) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  // Has to follow UseTestServer, which would otherwise put the right password back.
  config_.Set(configuration::DB_PASSWORD, "not-the-password");
  MysqldServer server(cap_.logger(), std::make_shared<utils::EmptySystemExecutor>(),
                      std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(), sleeper_);
  auto reply = server.CheckAllTablesInSchema(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(CodeOf(reply.error()), grpc::StatusCode::INTERNAL);
  // The prefix shows that the refusal came from the very first connection: an error from there is
  // wrapped once, with nothing between "reason: " and its own text.
  EXPECT_EQ(grpctools::StatusOf(reply.error())->message.rfind("failed executing SHOW TABLES; reason: could not ping "
                                                              "database. ",
                                                              0),
            0u);
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
}

}  // namespace
}  // namespace merrow::mysqlds
