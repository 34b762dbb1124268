#include "database/pool.h"

#include <errmsg.h>
#include <fcntl.h>
#include <mysql.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <deque>
#include <mutex>
#include <utility>

#include "base/detached.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/scope_guard.h"
#include "base/strconv.h"

namespace merrow::database {

namespace {

void LibraryInit() {
  static std::once_flag once;
  std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
}

base::Error DriverError(MYSQL* h) {
  return base::Error(base::Sprintf("Error %d (%s): %s", mysql_errno(h), mysql_sqlstate(h), mysql_error(h)));
}

// Client-side errors (2000 to 2999) after which the connection is unusable.
bool ConnectionLost(MYSQL* h) {
  unsigned e = mysql_errno(h);
  return e == CR_SERVER_GONE_ERROR || e == CR_SERVER_LOST || e == CR_CONNECTION_ERROR ||
         e == CR_CONN_HOST_ERROR || e == CR_COMMANDS_OUT_OF_SYNC;
}

// What a call answers when the server kept it past its context: the server
// hangs or is too slow to stop the work.
constexpr const char* kNoAnswer = "the server did not answer before the context ended; reason: %w";

// How long a statement whose context has ended waits for the server to stop
// it before its socket is shut.
constexpr auto kKillGrace = std::chrono::milliseconds(500);

}  // namespace

struct Session::Conn {
  MYSQL* h = nullptr;
  base::TimePoint created;
  bool broken = false;
  ~Conn() {
    if (h != nullptr) mysql_close(h);
  }
};

struct Session::Shared {
  DataSourceName dsn;
  PoolSettings settings;
  const base::Clock* clock = nullptr;
  mutable base::Mutex mu;
  base::CondVar cv;
  std::deque<std::unique_ptr<Conn>> idle GUARDED_BY(mu);  // oldest returned first
  int open GUARDED_BY(mu) = 0;
  int opened GUARDED_BY(mu) = 0;
  bool closed GUARDED_BY(mu) = false;

  base::TimePoint Now() const { return clock->Now(); }
  bool Expired(const Conn& c) const { return Now() - c.created >= settings.max_lifetime; }

  // Opens a new connection (without holding mu). The TCP connect and the
  // handshake take at most the connect limit, or `within` when that is
  // sooner (rounded up to whole seconds, the client library's unit). With
  // `io_limit` every later read and write of the connection is bounded too.
  base::Result<std::unique_ptr<Conn>> Open(std::optional<base::Duration> within = std::nullopt, bool io_limit = false) {
    const std::string protocol = base::Lower(dsn.Protocol);
    if (protocol != "" && protocol != "tcp" && protocol != "unix") {
      return base::Errorf("unknown network %s", dsn.Protocol);
    }
    auto c = std::make_unique<Conn>();
    c->h = mysql_init(nullptr);
    if (c->h == nullptr) return base::Error("cannot create a MySQL client: out of memory");
    base::Duration limit = settings.connect_timeout;
    if (within && *within < limit) limit = *within;
    unsigned int timeout = static_cast<unsigned int>(
        std::max<int64_t>(1, std::chrono::ceil<std::chrono::seconds>(limit).count()));
    mysql_optionsv(c->h, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    if (io_limit) {
      mysql_optionsv(c->h, MYSQL_OPT_READ_TIMEOUT, &timeout);
      mysql_optionsv(c->h, MYSQL_OPT_WRITE_TIMEOUT, &timeout);
    }
    mysql_optionsv(c->h, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    const bool unix_socket = protocol == "unix";
    unsigned int proto = unix_socket ? MYSQL_PROTOCOL_SOCKET : MYSQL_PROTOCOL_TCP;
    mysql_optionsv(c->h, MYSQL_OPT_PROTOCOL, &proto);
    const char* host = unix_socket ? "localhost" : dsn.Hostname.c_str();
    const char* socket = unix_socket ? dsn.Hostname.c_str() : nullptr;
    const char* db = dsn.Database.empty() ? nullptr : dsn.Database.c_str();
    if (mysql_real_connect(c->h, host, dsn.Username.c_str(), dsn.Password.c_str(), db,
                           unix_socket ? 0 : static_cast<unsigned int>(dsn.Port), socket, 0) == nullptr) {
      return DriverError(c->h);
    }
    c->created = Now();
    return c;
  }

  // Takes back a borrowed connection.
  void Return(std::unique_ptr<Conn> c) {
    base::MutexLock l(mu);
    if (closed || c->broken || Expired(*c) || static_cast<int>(idle.size()) >= settings.max_idle) {
      --open;
      l.unlock();
      cv.notify_all();
      c.reset();  // closes outside the lock
      return;
    }
    idle.push_back(std::move(c));
    l.unlock();
    cv.notify_all();
  }
};

Session::Session(std::shared_ptr<Shared> shared, std::unique_ptr<Conn> conn)
    : shared_(std::move(shared)), conn_(std::move(conn)) {}
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    Release();
    shared_ = std::move(o.shared_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}
Session::~Session() { Release(); }

void Session::Release() {
  if (shared_ && conn_) shared_->Return(std::move(conn_));
  shared_.reset();
}

base::Result<QueryResult> Session::Query(std::string_view sql) {
  MYSQL* h = conn_->h;
  if (mysql_real_query(h, sql.data(), sql.size()) != 0) {
    conn_->broken = ConnectionLost(h);
    return DriverError(h);
  }
  QueryResult out;
  MYSQL_RES* res = mysql_store_result(h);
  if (res == nullptr) {
    if (mysql_field_count(h) != 0) {
      conn_->broken = ConnectionLost(h);
      return DriverError(h);
    }
    return out;  // a statement without rows
  }
  const unsigned int n = mysql_num_fields(res);
  MYSQL_FIELD* fields = mysql_fetch_fields(res);
  for (unsigned int i = 0; i < n; ++i) out.columns.emplace_back(fields[i].name, fields[i].name_length);
  while (MYSQL_ROW row = mysql_fetch_row(res)) {
    unsigned long* lengths = mysql_fetch_lengths(res);
    auto& r = out.rows.emplace_back();
    for (unsigned int i = 0; i < n; ++i) {
      if (row[i] == nullptr) {
        r.emplace_back(std::nullopt);
      } else {
        r.emplace_back(std::string(row[i], lengths[i]));
      }
    }
  }
  mysql_free_result(res);
  return out;
}

base::Status Session::Exec(std::string_view sql) {
  auto r = Query(sql);
  if (!r.ok()) return r.error();
  return base::Ok();
}

base::Status Session::Ping() {
  if (mysql_ping(conn_->h) != 0) {
    conn_->broken = true;
    return DriverError(conn_->h);
  }
  return base::Ok();
}

ConnectionPool::ConnectionPool(DataSourceName dsn, const base::Clock& clock, PoolSettings settings)
    : shared_(std::make_shared<Session::Shared>()) {
  LibraryInit();
  shared_->dsn = std::move(dsn);
  shared_->settings = settings;
  shared_->clock = &clock;
}

ConnectionPool::~ConnectionPool() { (void)Close(); }

base::Result<Session> ConnectionPool::Acquire(const base::ContextPtr& ctx) {
  // Wakes this waiter when ctx ends; ctx is never asked while holding mu (a
  // passed deadline runs this callback on the asking thread).
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<Session::Shared> weak = shared_;
  uint64_t hook = ctx->OnDone([ended, weak] {
    ended->store(true);
    if (auto s = weak.lock()) {
      base::MutexLock l(s->mu);
      s->cv.notify_all();
    }
  });
  base::ScopeGuard unhook([&ctx, hook] { ctx->RemoveOnDone(hook); });

  Session::Shared& s = *shared_;
  base::MutexLock l(s.mu);
  for (;;) {
    if (s.closed) return base::Error("sql: database is closed");
    if (ended->load()) {
      l.unlock();
      return ctx->Err().value_or(base::Error(base::kContextCanceled));
    }
    while (!s.idle.empty()) {
      std::unique_ptr<Session::Conn> c = std::move(s.idle.front());
      s.idle.pop_front();
      if (!s.Expired(*c)) return Session(shared_, std::move(c));
      --s.open;
      l.unlock();
      c.reset();  // too old to reuse: closed outside the lock
      l.lock();
    }
    if (s.open < s.settings.max_open) {
      ++s.open;
      ++s.opened;
      l.unlock();
      auto c = s.Open(ctx->Remaining());
      if (!c.ok()) {
        l.lock();
        --s.open;
        l.unlock();
        s.cv.notify_all();
        if (std::optional<base::Error> err = ctx->Err()) return base::Errorf(kNoAnswer, *err);
        return c.error();
      }
      return Session(shared_, std::move(*c));
    }
    s.cv.wait(l);
  }
}

namespace {

// What one statement and the helpers that its context's end starts share.
struct StatementWatch {
  base::Mutex mu;
  base::CondVar cv;
  bool finished GUARDED_BY(mu) = false;    // the statement has returned
  bool ended GUARDED_BY(mu) = false;       // its context ended while it ran
  bool killing GUARDED_BY(mu) = false;     // a kill is under way
  bool grace_over GUARDED_BY(mu) = false;  // the statement no longer waits for the kill
  bool shut GUARDED_BY(mu) = false;        // the statement's socket was shut
  // A duplicate of the statement's socket: it stays the same socket while
  // the client library may close its own descriptor, and is used only until
  // the statement has returned.
  int fd = -1;
};

// Stops the statement that connection `id` runs: "KILL QUERY <id>" from a
// connection of its own, opened within the pool's connect limit, whose reads
// and writes are bounded by that limit too.
void KillQuery(Session::Shared& shared, unsigned long id);

}  // namespace

// The context ends the statement too, whatever the server does. When it ends
// while the statement runs, a helper kills the statement on the server from
// another connection, and a second one waits kKillGrace for the statement to
// return; if it has not (the server hangs or the kill cannot get through), it
// shuts the statement's socket, which ends the statement's wait for the
// server at once. The call then answers the context's error (wrapped in
// kNoAnswer when the socket was shut), and the connection is closed instead of
// being reused. The statement does not return before the kill is done or the
// grace is over; a kill that lands later finds its connection gone, so it
// never reaches a later statement.
base::Result<QueryResult> ConnectionPool::Query(const base::ContextPtr& ctx, std::string_view sql) {
  auto session = Acquire(ctx);
  if (!session.ok()) return session.error();
  if (std::optional<base::Error> err = ctx->Err()) return *err;
  MYSQL* h = session->conn_->h;
  const unsigned long id = mysql_thread_id(h);
  auto watch = std::make_shared<StatementWatch>();
  watch->fd = ::fcntl(static_cast<int>(mysql_get_socket(h)), F_DUPFD_CLOEXEC, 0);
  std::shared_ptr<Session::Shared> shared = shared_;
  const uint64_t hook = ctx->OnDone([watch, shared, id] {
    {
      base::MutexLock l(watch->mu);
      if (watch->finished) return;
      watch->ended = true;
      watch->killing = true;
    }
    // Both helpers own what they touch (shared ownership), so they may end
    // after the statement has returned.
    base::StartDetached("kill-query", nullptr, [watch, shared, id] {
      KillQuery(*shared, id);
      {
        base::MutexLock l(watch->mu);
        watch->killing = false;
      }
      watch->cv.notify_all();
    });
    base::StartDetached("statement-watch", nullptr, [watch] {
      {
        base::MutexLock l(watch->mu);
        watch->cv.wait_for(l, kKillGrace, [&]() REQUIRES(watch->mu) { return watch->finished && !watch->killing; });
        if (!watch->finished && watch->fd >= 0) {
          ::shutdown(watch->fd, SHUT_RDWR);
          watch->shut = true;
        }
        watch->grace_over = true;
      }
      watch->cv.notify_all();
    });
  });
  // A context that ended while the hook was set may have sent its kill
  // before the statement started: the statement is then not run.
  const bool endedFirst = ctx->Done();
  base::Result<QueryResult> result =
      endedFirst ? base::Result<QueryResult>(base::Error(base::kContextCanceled)) : session->Query(sql);
  ctx->RemoveOnDone(hook);
  bool ended;
  bool shut;
  {
    base::MutexLock l(watch->mu);
    watch->finished = true;
    watch->cv.notify_all();
    watch->cv.wait(l, [&]() REQUIRES(watch->mu) { return !watch->killing || watch->grace_over; });
    ended = watch->ended;
    shut = watch->shut;
    if (watch->fd >= 0) ::close(watch->fd);
    watch->fd = -1;
  }
  if (ended || endedFirst) session->conn_->broken = true;
  if (!result.ok()) {
    if (std::optional<base::Error> err = ctx->Err()) return shut ? base::Errorf(kNoAnswer, *err) : *err;
  }
  return result;
}

base::Status ConnectionPool::Exec(const base::ContextPtr& ctx, std::string_view sql) {
  auto r = Query(ctx, sql);
  if (!r.ok()) return r.error();
  return base::Ok();
}

namespace {

void KillQuery(Session::Shared& shared, unsigned long id) {
  auto c = shared.Open(std::nullopt, true);
  if (!c.ok()) return;  // the statement then runs on; nothing else can stop it
  const std::string kill = "KILL QUERY " + std::to_string(id);
  (void)mysql_real_query((*c)->h, kill.data(), kill.size());
}

}  // namespace

base::Status ConnectionPool::Ping(const base::ContextPtr& ctx) {
  auto session = Acquire(ctx);
  if (!session.ok()) return session.error();
  return session->Ping();
}

base::Status ConnectionPool::Close() {
  std::deque<std::unique_ptr<Session::Conn>> idle;
  {
    base::MutexLock l(shared_->mu);
    shared_->closed = true;
    shared_->open -= static_cast<int>(shared_->idle.size());
    idle.swap(shared_->idle);
  }
  shared_->cv.notify_all();
  return base::Ok();  // idle connections close as `idle` goes
}

ConnectionPool::Stats ConnectionPool::stats() const {
  base::MutexLock l(shared_->mu);
  return Stats{shared_->open, static_cast<int>(shared_->idle.size()), shared_->opened};
}

}  // namespace merrow::database
