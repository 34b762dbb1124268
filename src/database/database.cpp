/*
 * Turns connection settings into MySQL address strings and manages the lifetime of one connection
 * pool. The factory functions only fill in an object, partly from the configuration store; no pool
 * exists until Connect has pinged the server. Close drops the pool, after which Connect can build
 * another.
 */
#include "database/database.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/context.h"
#include "base/format.h"
#include "base/strconv.h"
#include "configuration/configuration.h"

namespace merrow::database {

std::string ConnectionAddress(const DataSourceName& dsn) {
  const std::string protocol = base::Lower(dsn.Protocol);
  if (protocol.empty() || protocol == "tcp") return base::Sprintf("tcp(%s:%d)", dsn.Hostname, dsn.Port);
  if (protocol == "unix") return base::Sprintf("unix(%s)", dsn.Hostname);
  return "";
}

// The result holds the password in clear text, so keep it out of logs.
std::string ConnectionString(const DataSourceName& dsn) {
  std::string s = dsn.Username;
  if (!dsn.Password.empty()) s += ":" + dsn.Password;
  s += "@" + ConnectionAddress(dsn) + "/" + dsn.Database;
  return s;
}

MysqlDataAccess::MysqlDataAccess(DataSourceName dsn, const base::Clock& clock, PoolSettings settings)
    : data_source_name_(std::move(dsn)), clock_(clock), settings_(settings) {}

// A destructor has no caller to report to, so the status is dropped.
MysqlDataAccess::~MysqlDataAccess() { (void)Close(); }

base::Status MysqlDataAccess::Sanitize() const {
  if (data_source_name_.Username.empty()) return base::Error("username cannot be empty");
  if (data_source_name_.Hostname.empty()) return base::Error("hostname cannot be empty");
  return base::Ok();
}

base::Status MysqlDataAccess::Connect() {
  if (db_) return base::Ok();
  if (auto st = Sanitize(); !st.ok()) return base::Errorf("failed to connect to database; reason: %w", st.error());
  auto db = std::make_unique<ConnectionPool>(data_source_name_, clock_, settings_);
  if (auto st = db->Ping(base::Context::Background()); !st.ok()) {
    (void)db->Close();
    return base::Errorf("could not ping database. %w", st.error());
  }
  // Set only after a successful ping, so a failed Connect leaves db_ null and can be repeated.
  db_ = std::move(db);
  return base::Ok();
}

base::Status MysqlDataAccess::Close() {
  if (!db_) return base::Ok();
  auto st = db_->Close();
  // The pool goes even if closing failed; a second Close then returns Ok.
  db_.reset();
  return st;
}

std::unique_ptr<MysqlDataAccess> NewMysqlDataAccess(DataSourceName dsn, const base::Clock& clock,
                                                    PoolSettings settings) {
  return std::make_unique<MysqlDataAccess>(std::move(dsn), clock, settings);
}

std::unique_ptr<DatabaseDataAccess> CreateDatabaseConnectionToSchema(const std::string& database,
                                                                     const base::Clock& clock) {
  DataSourceName dsn;
  dsn.Protocol = "";
  dsn.Hostname = configuration::GetString(configuration::DB_HOSTNAME);
  dsn.Port = static_cast<int>(configuration::GetInt(configuration::DB_PORT));
  dsn.Username = configuration::GetString(configuration::DB_USERNAME);
  dsn.Password = configuration::GetString(configuration::DB_PASSWORD);
  dsn.Database = database;
  return NewMysqlDataAccess(std::move(dsn), clock);
}

std::unique_ptr<DatabaseDataAccess> CreateDatabaseConnection(const base::Clock& clock) {
  // Without a schema the connection string ends in a bare slash.
  return CreateDatabaseConnectionToSchema("", clock);
}

}  // namespace merrow::database
