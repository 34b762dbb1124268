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

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

// Points the "database." settings at the private MariaDB server of the test
// script, through `config`; false when there is none.
bool UseTestServer(configuration::ScopedOverride& config) {
  if (Env("MERROW_TEST_MYSQL_HOST") == nullptr) return false;
  config.Set(configuration::DB_HOSTNAME, Env("MERROW_TEST_MYSQL_HOST"));
  config.Set(configuration::DB_PORT, Env("MERROW_TEST_MYSQL_PORT"));
  config.Set(configuration::DB_USERNAME, Env("MERROW_TEST_MYSQL_USER"));
  config.Set(configuration::DB_PASSWORD, Env("MERROW_TEST_MYSQL_PASSWORD"));
  return true;
}

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

grpc::StatusCode CodeOf(const base::Error& e) {
  const auto* st = grpctools::StatusOf(e);
  return st != nullptr ? st->code : grpc::StatusCode::UNKNOWN;
}

class UsersTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last

  merrow::testing::TempDir dir_;
  base::LogCapture cap_;
};

const std::string kHostilePassword = "p'w\"d\\ \n\r#;`\032x";

TEST_F(UsersTest, CreateUserRunsTheFiveStatementsWithEscapedValuesAndTheMaskedPassword) {
  auto recorder = std::make_shared<utils::EmptySystemExecutor>();
  MysqldServer server(cap_.logger(), recorder, std::make_shared<sinks::BackupSinkFactory>());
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
    lines.push_back(cmd.String());
  }
  const std::string user = "'bench\\'user'@'%'";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/opt/mysql-client.sh -e CREATE USER IF NOT EXISTS " + user +
                           " IDENTIFIED WITH mysql_native_password BY '******'",
                       "/opt/mysql-client.sh -e GRANT NDB_STORED_USER ON *.* TO " + user,
                       "/opt/mysql-client.sh -e GRANT ALL PRIVILEGES ON `sysbench%`.* TO " + user,
                       "/opt/mysql-client.sh -e GRANT ALL PRIVILEGES ON `dbt%`.* TO " + user,
                       "/opt/mysql-client.sh -e GRANT ALL PRIVILEGES ON `sbtest%`.* TO " + user,
                   }));
  // The client itself gets the escaped password.
  EXPECT_NE(recorder->Executed()[0].GetArguments()[1].find("BY '" + EscapeString(kHostilePassword) + "'"),
            std::string::npos);
}

TEST_F(UsersTest, CreateUserWithoutNameRunsNothing) {
  auto recorder = std::make_shared<utils::EmptySystemExecutor>();
  MysqldServer server(cap_.logger(), recorder, std::make_shared<sinks::BackupSinkFactory>());
  ::fa_v1::CreateMysqlUserParams req;
  req.set_password("x");
  auto reply = server.CreateUser(base::Context::Background(), req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(CodeOf(reply.error()), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(grpctools::StatusOf(reply.error())->message, "could not create new MySQL user, username is empty");
  EXPECT_TRUE(recorder->Executed().empty());
}

// A client that fails the grant on "dbt%" and, like the real one, echoes the
// statement into its error output.
TEST_F(UsersTest, AFailedGrantStopsTheRunAndNeitherErrorNorLogShowsThePassword) {
  const std::string calls = dir_ / "calls";
  config_.Set(configuration::MYSQL_CLIENT,
                     WriteScript(dir_.path(), "client.sh",
                                 "printf '%s\\n' \"$2\" >> '" + calls + "'\n"
                                 "case \"$2\" in *dbt%*) echo \"ERROR 1064: near '$2'\" >&2; exit 1;; esac\n"));
  MysqldServer server(cap_.logger(), std::make_shared<utils::SystemExecutor>(cap_.logger()),
                      std::make_shared<sinks::BackupSinkFactory>());
  const std::string password = "Secr3t'pw";
  ::fa_v1::CreateMysqlUserParams req;
  req.set_username("bench");
  req.set_password(password);

  auto reply = server.CreateUser(base::Context::Background(), req);
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(CodeOf(reply.error()), grpc::StatusCode::INTERNAL);
  const std::string& msg = grpctools::StatusOf(reply.error())->message;
  EXPECT_EQ(msg.rfind("failed to add MySQL user bench; could not grant privileges on database dbt%; reason: ", 0), 0u)
      << msg;
  EXPECT_EQ(msg.find("Secr3t"), std::string::npos) << msg;
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find("Secr3t"), std::string::npos) << line;
  // Created, role granted, sysbench% granted, dbt% failed; sbtest% never tried.
  std::string ran = ReadFile(calls);
  EXPECT_EQ(std::count(ran.begin(), ran.end(), '\n'), 4) << ran;
}

TEST_F(UsersTest, EscapedValuesReadBackUnchangedOnTheServer) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  auto db = database::CreateDatabaseConnection();
  ASSERT_TRUE(db->Connect().ok());
  const std::vector<std::string> values = {
      "plain",
      "\\'; DROP TABLE mysql.user; -- ",
      "\"double\" and 'single'",
      std::string("nul\0byte", 8),
      "line\nfeed\rreturn\032ctrl-z",
      "trailing backslash\\",
      kHostilePassword,
  };
  for (const std::string& v : values) {
    for (const char* quote : {"'", "\""}) {
      auto rows = db->Connection()->Query(base::Context::Background(),
                                          std::string("SELECT HEX(") + quote + EscapeString(v) + quote + ")");
      ASSERT_TRUE(rows.ok()) << rows.error().Text();
      ASSERT_EQ(rows->rows.size(), 1u);
      EXPECT_EQ(rows->rows[0][0].value_or(""), Hex(v)) << Hex(v);
    }
  }
  (void)db->Close();
}

TEST_F(UsersTest, TableCheckVisitsEverySchemaOfTheServer) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  std::vector<std::string> visited;
  ASSERT_TRUE(showTables(base::Context::Background(), [&](const std::string& s) { visited.push_back(s); }).ok());
  for (const char* system : {"information_schema", "mysql", "performance_schema"}) {
    EXPECT_NE(std::find(visited.begin(), visited.end(), system), visited.end()) << system;
  }

  MysqldServer server(cap_.logger(), std::make_shared<utils::EmptySystemExecutor>(),
                      std::make_shared<sinks::BackupSinkFactory>());
  auto reply = server.CheckAllTablesInSchema(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(reply->message(), "Successfully executed MySQL post backup actions");
}

TEST_F(UsersTest, TableCheckFailsOnASchemaDroppedBeforeItsVisit) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  auto admin = database::CreateDatabaseConnection();
  ASSERT_TRUE(admin->Connect().ok());
  ASSERT_TRUE(admin->Connection()->Exec(base::Context::Background(), "CREATE DATABASE IF NOT EXISTS merrow_gone").ok());

  auto st = showTables(base::Context::Background(), [&](const std::string& s) {
    if (s == "merrow_gone") (void)admin->Connection()->Exec(base::Context::Background(), "DROP DATABASE merrow_gone");
  });
  (void)admin->Connection()->Exec(base::Context::Background(), "DROP DATABASE IF EXISTS merrow_gone");
  (void)admin->Close();
  ASSERT_FALSE(st.ok());
  EXPECT_NE(st.error().Text().find("could not ping database. "), std::string::npos) << st.error().Text();
  EXPECT_NE(st.error().Text().find("merrow_gone"), std::string::npos) << st.error().Text();
}

TEST_F(UsersTest, TableCheckWithARefusedAccountIsInternal) {
  if (!UseTestServer(config_)) GTEST_SKIP() << "MERROW_TEST_MYSQL_HOST not set";
  config_.Set(configuration::DB_PASSWORD, "not-the-password");
  MysqldServer server(cap_.logger(), std::make_shared<utils::EmptySystemExecutor>(),
                      std::make_shared<sinks::BackupSinkFactory>());
  auto reply = server.CheckAllTablesInSchema(base::Context::Background(), ::fa_v1::Empty());
  ASSERT_FALSE(reply.ok());
  EXPECT_EQ(CodeOf(reply.error()), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(grpctools::StatusOf(reply.error())->message.rfind("failed executing SHOW TABLES; reason: could not ping "
                                                              "database. ",
                                                              0),
            0u);
  for (const auto& line : cap_.Lines()) EXPECT_EQ(line.find("not-the-password"), std::string::npos) << line;
}

}  // namespace
}  // namespace merrow::mysqlds
