// Access to the MySQL server of this host: a pooled connection to one
// default schema or to none, built from the "database." settings. Each
// operation creates its own access object, connects, runs its statements
// and closes it; nothing is shared between operations.
//
//   auto db = CreateDatabaseConnection(clock);
//   if (auto st = db->Connect(); !st.ok()) return st;
//   auto rows = db->Connection()->Query(ctx, "SELECT SCHEMA_NAME FROM information_schema.SCHEMATA");
//   db->Close();
//
// The password lives only in the DataSourceName and the client library: it
// is never logged and never part of an error text, and ConnectionString,
// which holds it, must not be logged either.
#pragma once

#include <memory>
#include <string>

#include "base/result.h"
#include "database/pool.h"

namespace merrow::database {

// "user[:password]@address/[schema]": the colon and password only for a
// non-empty password, the schema only when set; the address is
// "tcp(host:port)" for the protocol "tcp" or "" (any letter case),
// "unix(path)" for "unix", and empty for any other protocol.
// Holds the password: never log it.
std::string ConnectionString(const DataSourceName& dsn);
std::string ConnectionAddress(const DataSourceName& dsn);

class DatabaseDataAccess {
 public:
  virtual ~DatabaseDataAccess() = default;
  // Closes the pool when one was opened and returns the result; success
  // otherwise.
  virtual base::Status Close() = 0;
  // Opens the pool and pings the server; does nothing when the pool is open.
  // Errors: "failed to connect to database; reason: %w" around "username
  // cannot be empty" or "hostname cannot be empty" (checked first, before
  // any network traffic); "could not ping database. %w" when the server
  // cannot be reached or refuses the account (the pool is then closed).
  virtual base::Status Connect() = 0;
  // The pool on which callers run statements; null until Connect succeeded.
  virtual ConnectionPool* Connection() = 0;
};

class MysqlDataAccess : public DatabaseDataAccess {
 public:
  // `clock` ages the pool's connections and must outlive this object.
  MysqlDataAccess(DataSourceName dsn, const base::Clock& clock, PoolSettings settings = {});
  ~MysqlDataAccess() override;

  base::Status Close() override;
  base::Status Connect() override;
  ConnectionPool* Connection() override { return db_.get(); }

 private:
  base::Status Sanitize() const;

  std::unique_ptr<ConnectionPool> db_;
  DataSourceName data_source_name_;
  const base::Clock& clock_;
  PoolSettings settings_;
};

// Not yet connected. The pool holds at most 10 open and 10 idle connections,
// none used for longer than 240 s, and gives up opening one after 10 s.
std::unique_ptr<MysqlDataAccess> NewMysqlDataAccess(DataSourceName dsn, const base::Clock& clock,
                                                    PoolSettings settings = {});

// The local server from database.hostname, database.port,
// database.username and database.password over TCP, with `database` as
// the default schema (empty: none), its connections aged on `clock` (which
// must outlive the result). Not yet connected; cannot fail.
std::unique_ptr<DatabaseDataAccess> CreateDatabaseConnectionToSchema(const std::string& database,
                                                                     const base::Clock& clock);
// The same without a default schema.
std::unique_ptr<DatabaseDataAccess> CreateDatabaseConnection(const base::Clock& clock);

}  // namespace merrow::database
