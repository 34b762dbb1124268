// ConnectionPool: a small pool of MySQL client connections (MariaDB
// Connector/C) to one server, account and default schema.
//
// Connections are opened on demand, at most `max_open` at a time; a returned
// connection is kept for reuse while fewer than `max_idle` wait idle; a
// connection older than `max_lifetime` is closed instead of being reused, and
// one that lost its server is closed instead of being returned. Opening a
// connection (TCP connect and handshake) is bounded by `connect_timeout` and
// by the caller's deadline, so that a server that accepts and never answers
// cannot block a caller for ever. A statement run through the pool (Query,
// Exec) ends when its context ends, whatever the server does: the pool kills
// it on the server from a connection of its own and, when the server does not
// give the statement up within half a second (it hangs), shuts the
// statement's socket.
//
// Threads: every method may be called from any thread; a Session belongs to
// one thread at a time. Sessions share the pool's state, so a Session may
// outlive Close (its connection is then closed when the Session ends).
// The password is handed to the client library only; it appears in no error
// text.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace merrow::database {

// Where and as whom to connect. `Protocol` is "" or "tcp" (any letter case)
// for TCP to Hostname:Port, "unix" for the socket at Hostname; any other
// protocol cannot be used. An empty `Database` connects without a default
// schema. Holds the password: never log or format it.
struct DataSourceName {
  std::string Protocol;
  std::string Hostname;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::string Database;
};

struct PoolSettings {
  int max_open = 10;
  int max_idle = 10;
  base::Duration max_lifetime = std::chrono::seconds(240);
  // Whole seconds; at least one.
  base::Duration connect_timeout = std::chrono::seconds(10);
};

// The rows of a query: every value as text, SQL NULL as none.
struct QueryResult {
  std::vector<std::string> columns;
  std::vector<std::vector<std::optional<std::string>>> rows;
};

class ConnectionPool;

// One borrowed connection; returned to its pool when the Session ends.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  ~Session();

  base::Result<QueryResult> Query(std::string_view sql);
  base::Status Exec(std::string_view sql);
  base::Status Ping();

 private:
  friend class ConnectionPool;
  struct Conn;

 public:
  struct Shared;  // the pool's state; opaque outside pool.cpp

 private:
  Session(std::shared_ptr<Shared> shared, std::unique_ptr<Conn> conn);
  void Release();
  std::shared_ptr<Shared> shared_;
  std::unique_ptr<Conn> conn_;
};

class ConnectionPool {
 public:
  // Opens nothing yet. `clock` ages the connections; it must outlive the
  // pool and every Session of it.
  ConnectionPool(DataSourceName dsn, const base::Clock& clock, PoolSettings settings = {});
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // An idle connection, else a new one while fewer than max_open are open;
  // else waits until one comes back or `ctx` ends (then ctx's error).
  // Opening one fails with the driver's error, or, when `ctx` has ended by
  // then, with "the server did not answer before the context ended; reason: "
  // and ctx's error. Fails after Close with "sql: database is closed".
  base::Result<Session> Acquire(const base::ContextPtr& ctx);

  // One statement on a borrowed connection. `ctx` bounds the borrowing and
  // the statement: when it ends first, the statement is killed on the server
  // and the call answers ctx's error; when the server does not answer the
  // kill in time, the connection's socket is shut and the call answers "the
  // server did not answer before the context ended; reason: " and ctx's
  // error. Either way the connection is not reused.
  base::Result<QueryResult> Query(const base::ContextPtr& ctx, std::string_view sql);
  base::Status Exec(const base::ContextPtr& ctx, std::string_view sql);
  // Borrows a connection (opening one when none is idle) and pings the server.
  base::Status Ping(const base::ContextPtr& ctx);

  // Closes the idle connections and refuses new borrowing; connections still
  // borrowed are closed when they come back. Idempotent.
  base::Status Close();

  struct Stats {
    int open = 0;    // idle and borrowed
    int idle = 0;
    int opened = 0;  // connections opened over the pool's life
  };
  Stats stats() const;

 private:
  std::shared_ptr<Session::Shared> shared_;
};

}  // namespace merrow::database
