// CreateUser and CheckAllTablesInSchema: work inside the running MySQL server.
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strconv.h"
#include "configuration/configuration.h"
#include "database/database.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "follower_actions/fa_v1/mysqlds/mysqld_server.h"
#include "grpctools/status.h"
#include "utils/command.h"

namespace merrow::mysqlds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;

// The database-name patterns a new user gets all privileges on.
constexpr std::string_view kBenchmarkDatabasePatterns[] = {"sysbench%", "dbt%", "sbtest%"};


// One run of the client wrapper with "-e" and `statement`; the secrets are
// masked wherever the command line or its output is shown.
base::Result<utils::SystemCommand> clientCommand(const base::ContextPtr& ctx, const std::string& statement,
                                                 std::vector<std::string> secrets) {
  // The statement stays one argument of its own, whatever spaces and quotes it holds, so the
  // client gets exactly two: "-e" and the text.
  return utils::CreateSystemCommand(
      utils::WithExecutable(configuration::GetString(configuration::MYSQL_CLIENT)),
      utils::WithArguments("-e", statement), utils::WithContext(ctx), utils::WithSecretValues(std::move(secrets)));
}

}  // namespace

// Wraps the value in single quotes and doubles each quote inside it, so a'b becomes 'a''b'.
// Backslashes are copied as they are, and their meaning in a literal depends on the server's SQL
// mode. CreateUser passes only a hash here, which is empty or made of "*" and hex digits; keep
// values with backslashes away from it.
std::string QuoteStringLiteral(std::string_view value) {
  std::string out = "'";
  for (char c : value) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

// Quotes one half of an account, the user or the host. The caller joins the halves with "@"
// outside the quotes, so an "@" within a name stays part of that name. A backquote is doubled: a`b
// becomes `a``b`.
std::string QuoteAccountPart(std::string_view value) {
  std::string out = "`";
  for (char c : value) {
    out.push_back(c);
    if (c == '`') out.push_back('`');
  }
  return out + "`";
}

// Builds the form in which mysql_native_password stores a password: "*" and the upper-case hex of
// SHA1(SHA1(password)), 20 bytes and so 41 characters in all. An empty password has to return
// early, because hashing zero bytes would yield an ordinary hash, while an account without a
// password is stored with an empty one.
std::string NativePasswordHash(std::string_view password) {
  if (password.empty()) return "";
  unsigned char first[EVP_MAX_MD_SIZE];
  unsigned char second[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), first, &n, EVP_sha1(), nullptr);
  // The second round digests the 20 raw bytes of the first, not their hex text. The length n goes
  // in by value before the call writes the new length back to it.
  EVP_Digest(first, n, second, &n, EVP_sha1(), nullptr);
  return "*" + base::HexEncode(second, n, /*upper=*/true);
}

// Runs the client five times in a fixed order: create the account, grant the NDB role, then grant
// on each of the three patterns. The first failure ends the call and nothing is rolled back, so an
// account may be left with part of its grants. A repeated call gets past the creation through IF
// NOT EXISTS, which leaves an existing account's password alone, and grants again.
base::Result<::fa_v1::GenericReply> MysqldServer::CreateUser(const base::ContextPtr& ctx,
                                                             const ::fa_v1::CreateMysqlUserParams& req) {
  Log->Infof("starting createUser");
  const std::string& username = req.username();
  if (username.empty()) {
    return grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                  "could not create new MySQL user, username is empty");
  }
  // An argument list cannot carry a NUL byte.
  if (username.find('\0') != std::string::npos) {
    return grpctools::StatusError(grpc::StatusCode::INVALID_ARGUMENT,
                                  "could not create new MySQL user, username holds a NUL byte");
  }
  // The 60 seconds cover all five client runs together, since every command is built with this one
  // context.
  auto limited = base::Context::WithTimeout(ctx, 60s);
  // The account as quoted identifiers: in backquotes no character but the
  // backquote itself is special, whatever the server's SQL mode. The
  // password reaches the client only as its stored hash, so that no local
  // user can read it from the client's argument list; the hash is still
  // masked where the command is shown.
  const std::string user = QuoteAccountPart(username) + "@" + QuoteAccountPart("%");
  const std::string hash = NativePasswordHash(req.password());
  std::vector<std::string> secrets;
  // An empty password has an empty hash, which leaves no text to mask.
  if (!hash.empty()) secrets.push_back(hash);

  // With an empty hash the statement ends in AS '', which creates an account without a password.
  auto create = clientCommand(
      limited,
      base::Sprintf("CREATE USER IF NOT EXISTS %s IDENTIFIED WITH mysql_native_password AS %s", user,
                    QuoteStringLiteral(hash)),
      secrets);
  if (!create.ok()) return Internal(base::Sprintf("failed to create SystemCommand; reason: %v", create.error()));
  Log->Debugf("Creating user %s", username);
  if (auto out = executor_->Execute(*create, true); !out.ok()) {
    return Internal(base::Sprintf("failed to add MySQL user %s; reason: %v", username, out.error()));
  }
  Log->Infof("Successfully created user %s", username);

  // NDB_STORED_USER makes NDB keep the account, so that the other MySQL servers of the cluster
  // share it. It is a global privilege, hence the *.* target.
  auto role = clientCommand(limited, base::Sprintf("GRANT NDB_STORED_USER ON *.* TO %s", user), secrets);
  if (!role.ok()) {
    return Internal(
        base::Sprintf("failed to add MySQL user %s; failed to construct command; reason: %v", username, role.error()));
  }
  Log->Debugf("Granting NDB_STORED_USER to %s", username);
  if (auto out = executor_->Execute(*role, true); !out.ok()) {
    return Internal(base::Sprintf("failed to add MySQL user %s; could not grant NDB_STORED_USER; reason: %v",
                                  username, out.error()));
  }
  Log->Infof("Successfully granted NDB_STORED_USER to %s", username);

  // In the database name of a GRANT, "%" is a wildcard even within backquotes: `dbt%` covers dbt3
  // as well as dbt. The patterns are constants without backquotes and can go into the statement as
  // they are.
  for (std::string_view pattern : kBenchmarkDatabasePatterns) {
    auto grant = clientCommand(limited, base::Sprintf("GRANT ALL PRIVILEGES ON `%s`.* TO %s", pattern, user), secrets);
    if (!grant.ok()) {
      return Internal(base::Sprintf("failed to add MySQL user %s; could not construct command; reason: %v", username,
                                    grant.error()));
    }
    Log->Debugf("Granting privileges to %s on database %s", username, pattern);
    if (auto out = executor_->Execute(*grant, true); !out.ok()) {
      return Internal(base::Sprintf("failed to add MySQL user %s; could not grant privileges on database %s; reason: %v",
                                    username, pattern, out.error()));
    }
    Log->Infof("Granted privileges on database %s to user %s", pattern, username);
  }

  ::fa_v1::GenericReply reply;
  reply.set_message(base::Sprintf("Created new user %s and granted privileges", username));
  return reply;
}

// Opens a connection with `schema` as its default database, because a bare SHOW TABLES lists that
// one. The rows are dropped; only whether the statement ran counts. A schema that no longer exists
// already fails in Connect.
base::Status showTablesForDatabase(const base::ContextPtr& ctx, const base::Clock& clock, const std::string& schema) {
  auto db = database::CreateDatabaseConnectionToSchema(schema, clock);
  if (auto st = db->Connect(); !st.ok()) return st;
  auto shown = db->Connection()->Query(ctx, "SHOW TABLES");
  (void)db->Close();
  if (!shown.ok()) return base::Errorf("error executing SHOW TABLES for schema %s. Reason: %w", schema, shown.error());
  return base::Ok();
}

// Reads the list of schemata once, then visits them one by one, each over a second connection, and
// stops at the first failure. `beforeVisit` may be empty; it is called with the name just before
// that schema is opened. With no rows the result stays Ok.
base::Status showTables(const base::ContextPtr& ctx, const base::Clock& clock,
                        const std::function<void(const std::string&)>& beforeVisit) {
  auto db = database::CreateDatabaseConnection(clock);
  if (auto st = db->Connect(); !st.ok()) return st;
  auto schemata = db->Connection()->Query(ctx, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
  if (!schemata.ok()) {
    (void)db->Close();
    return schemata.error();
  }
  base::Status result = base::Ok();
  for (const auto& row : schemata->rows) {
    // The column value is optional and is dereferenced below, so a NULL must end the loop here.
    if (row.empty() || !row[0]) {
      result = base::Errorf("failed to read schema name; reason: %w", base::Error("the schema name is NULL"));
      break;
    }
    if (beforeVisit) beforeVisit(*row[0]);
    result = showTablesForDatabase(ctx, clock, *row[0]);
    if (!result.ok()) break;
  }
  (void)db->Close();
  return result;
}

base::Result<::fa_v1::GenericReply> MysqldServer::CheckAllTablesInSchema(const base::ContextPtr&,
                                                                         const ::fa_v1::Empty&) {
  Log->Infof("Received a call to check whether we can run `SHOW TABLES` on all DBs on this MySQLd");
  // The statements are bound by the caller's own limit only.
  if (auto st = showTables(base::Context::Background(), clock_); !st.ok()) {
    // The full reason is logged and then sent as text in an INTERNAL status, so the caller sees
    // one code whether the connection, the list or a single schema failed.
    base::Error err = base::Errorf("failed executing SHOW TABLES; reason: %w", st.error());
    Log->Errorf("%v", err);
    return Internal(err.Text());
  }
  Log->Infof("Finished executing SHOW TABLES for all databases");
  ::fa_v1::GenericReply reply;
  reply.set_message("Successfully executed MySQL post backup actions");
  return reply;
}

}  // namespace merrow::mysqlds
