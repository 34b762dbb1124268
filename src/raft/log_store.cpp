#include "raft/log_store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/format.h"
#include "base/mutex.h"
#include "base/os_error.h"

namespace merrow::raft {

namespace sqlite_detail {

// A prepared statement, reset after each use.
class Statement {
 public:
  Statement() = default;
  ~Statement() { sqlite3_finalize(stmt_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  int Prepare(sqlite3* db, const char* sql) { return sqlite3_prepare_v3(db, sql, -1, SQLITE_PREPARE_PERSISTENT, &stmt_, nullptr); }
  sqlite3_stmt* get() const { return stmt_; }
  // Binds the 64-bit values to the parameters 1, 2, ...
  void Bind(std::initializer_list<uint64_t> values) const {
    int i = 1;
    for (uint64_t v : values) sqlite3_bind_int64(stmt_, i++, static_cast<sqlite3_int64>(v));
  }
  void Reset() const {
    sqlite3_reset(stmt_);
    sqlite3_clear_bindings(stmt_);
  }
  // Runs a statement that returns no rows.
  int Run() const {
    int rc = sqlite3_step(stmt_);
    Reset();
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
  }

 private:
  sqlite3_stmt* stmt_ = nullptr;
};

uint64_t Column64(sqlite3_stmt* s, int i) { return static_cast<uint64_t>(sqlite3_column_int64(s, i)); }

}  // namespace sqlite_detail

using sqlite_detail::Column64;
using sqlite_detail::Statement;

struct LogStore::Impl {
  std::string path;
  LogStoreOptions opts;
  sqlite3* db = nullptr;
  Statement begin, commit, rollback, insert, delete_from, delete_up_to, select_from, term_at, bounds;

  // The copy of the write-ahead log into the main file runs on a thread of
  // its own with a connection of its own, woken when a commit leaves the log
  // longer than opts.checkpoint_pages.
  sqlite3* checkpoint_db = nullptr;
  std::thread checkpointer;
  base::Mutex mu;
  base::CondVar cv;
  bool checkpoint_wanted GUARDED_BY(mu) = false;
  bool stopping GUARDED_BY(mu) = false;
  // The checkpointer's restart waits for the writer to pause.
  bool restarting GUARDED_BY(mu) = false;
  base::CondVar restart_cv;

  ~Impl() {
    if (checkpointer.joinable()) {
      {
        base::MutexLock l(mu);
        stopping = true;
      }
      cv.notify_all();
      checkpointer.join();
    }
    if (checkpoint_db != nullptr) sqlite3_close_v2(checkpoint_db);
    // The connection closes once the statements (members, finalised after
    // this) are gone; the last one to close copies the log into the file.
    if (db != nullptr) sqlite3_close_v2(db);
  }

  base::Error Fail(const char* what, int rc) const {
    const char* detail = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return base::Errorf("%s in %q failed: %s", what, path, detail);
  }

  // Waits up to 10 s in all, 50 µs at a time at first, then 1 ms at a time.
  static int OnBusy(void*, int count) {
    constexpr int kShort = 200;  // 10 ms in short steps
    if (count >= kShort + 9990) return 0;
    std::this_thread::sleep_for(count < kShort ? std::chrono::microseconds(50) : std::chrono::milliseconds(1));
    return 1;
  }

  static int OnCommit(void* arg, sqlite3*, const char*, int pages) {
    auto* self = static_cast<Impl*>(arg);
    if (pages >= self->opts.checkpoint_pages) {
      {
        base::MutexLock l(self->mu);
        self->checkpoint_wanted = true;
      }
      self->cv.notify_one();
    }
    return SQLITE_OK;
  }

  void ReportCheckpoint(const char* what, int rc) const {
    // Busy: another connection kept the copy from finishing, which a later
    // checkpoint does; nothing failed.
    if (rc == SQLITE_OK || rc == SQLITE_BUSY || !opts.on_checkpoint_failure) return;
    opts.on_checkpoint_failure(
        base::Sprintf("%s of %q failed: %s", what, path, sqlite3_errstr(rc)));
  }

  void RunCheckpoints() {
    base::MutexLock l(mu);
    for (;;) {
      cv.wait(l, [&]() REQUIRES(mu) { return stopping || checkpoint_wanted; });
      if (stopping) return;
      checkpoint_wanted = false;
      l.unlock();
      // Passive first: copies what it can while the writer goes on. Then a
      // restart, which holds the writer off while it copies the few frames
      // committed meanwhile, so that the next commit starts the log from its
      // beginning again. Without it, a writer that never pauses keeps the
      // copy from ever catching up, the log grows for as long as commits
      // come, and every commit that grows the file also syncs its new size.
      // The writer starts no transaction while the restart waits for the
      // lock, or it would take the lock back after each commit.
      int rc = sqlite3_wal_checkpoint_v2(checkpoint_db, "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      ReportCheckpoint("copying the write-ahead log into the main file", rc);
      l.lock();
      restarting = true;
      l.unlock();
      rc = sqlite3_wal_checkpoint_v2(checkpoint_db, "main", SQLITE_CHECKPOINT_RESTART, nullptr, nullptr);
      ReportCheckpoint("restarting the write-ahead log", rc);
      l.lock();
      restarting = false;
      restart_cv.notify_all();
    }
  }

  // Fills the write-ahead log's file with zeros from its end up to
  // opts.wal_reserve_bytes and syncs it. Only what lies beyond the file's end
  // is written, so frames it holds stay as they are.
  base::Status ReserveWal() {
    sqlite3_file* wal = nullptr;
    int rc = sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &wal);
    if (rc != SQLITE_OK || wal == nullptr || wal->pMethods == nullptr) return base::Ok();  // no log open yet
    sqlite3_int64 size = 0;
    rc = wal->pMethods->xFileSize(wal, &size);
    if (rc != SQLITE_OK) return Fail("reading the size of the write-ahead log", rc);
    if (size >= opts.wal_reserve_bytes) return base::Ok();
    // The default file system layer writes less than 128 KiB per call.
    const std::string zeros(size_t{64} << 10, '\0');
    for (sqlite3_int64 at = size; at < opts.wal_reserve_bytes;) {
      int n = static_cast<int>(std::min<sqlite3_int64>(static_cast<sqlite3_int64>(zeros.size()),
                                                        opts.wal_reserve_bytes - at));
      rc = wal->pMethods->xWrite(wal, zeros.data(), n, at);
      if (rc != SQLITE_OK) return Fail("reserving room for the write-ahead log", rc);
      at += n;
    }
    rc = wal->pMethods->xSync(wal, SQLITE_SYNC_NORMAL);
    if (rc != SQLITE_OK) return Fail("reserving room for the write-ahead log", rc);
    return base::Ok();
  }

  // Runs `fn` between BEGIN and COMMIT; rolls back when it fails.
  base::Status Transaction(const char* what, const std::function<int()>& fn) {
    {
      // Bounded: a restart that cannot finish (a reader of the log holds
      // it) must not hold the writes up.
      base::MutexLock l(mu);
      restart_cv.wait_for(l, std::chrono::milliseconds(100), [&]() REQUIRES(mu) { return !restarting; });
    }
    int rc = begin.Run();
    if (rc != SQLITE_OK) return Fail("starting a transaction", rc);
    rc = fn();
    if (rc == SQLITE_OK) rc = commit.Run();
    if (rc != SQLITE_OK) {
      base::Error err = Fail(what, rc);
      if (!sqlite3_get_autocommit(db)) rollback.Run();
      return err;
    }
    return base::Ok();
  }
};

LogStore::LogStore(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LogStore::~LogStore() = default;

const std::string& LogStore::path() const { return impl_->path; }

namespace {

int Exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr); }

}  // namespace

base::Result<std::unique_ptr<LogStore>> LogStore::Open(const std::string& path, LogStoreOptions options) {
  // SQLite creates files readable by all; the log holds the replicated
  // state, so the file is made here first, and its write-ahead log and index
  // take their mode from it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return base::Errorf("failed opening %q: %s", path, base::ErrnoText(errno));
  ::close(fd);

  auto impl = std::make_unique<Impl>();
  impl->path = path;
  impl->opts = options;
  const char* vfs = options.vfs.empty() ? nullptr : options.vfs.c_str();
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &impl->db, flags, vfs);
  if (rc != SQLITE_OK) return impl->Fail("opening", rc);
  sqlite3_extended_result_codes(impl->db, 1);
  // A writer that finds the file locked (the checkpointer finishing a copy)
  // waits, in short steps: the lock is held for about one sync.
  sqlite3_busy_handler(impl->db, &Impl::OnBusy, nullptr);
  const char* setup =
      "PRAGMA journal_mode=WAL;"
      "PRAGMA synchronous=FULL;"
      "PRAGMA wal_autocheckpoint=0;"
      "PRAGMA journal_size_limit=67108864;"
      // The writer appends at the end of the table and deletes at its
      // start; 64 pages of cache are plenty for that, and the system's file
      // cache holds the rest (the default 2 MiB would fill with pages of
      // entries written once).
      "PRAGMA cache_size=-256;"
      "CREATE TABLE IF NOT EXISTS log(idx INTEGER PRIMARY KEY, term INTEGER NOT NULL, type INTEGER NOT NULL, "
      "data BLOB NOT NULL);";
  rc = Exec(impl->db, setup);
  if (rc != SQLITE_OK) return impl->Fail("setting up", rc);
  struct {
    Statement* stmt;
    const char* sql;
  } statements[] = {
      {&impl->begin, "BEGIN IMMEDIATE"},
      {&impl->commit, "COMMIT"},
      {&impl->rollback, "ROLLBACK"},
      {&impl->insert, "INSERT OR REPLACE INTO log(idx, term, type, data) VALUES(?, ?, ?, ?)"},
      {&impl->delete_from, "DELETE FROM log WHERE idx >= ?"},
      {&impl->delete_up_to, "DELETE FROM log WHERE idx <= ?"},
      {&impl->select_from, "SELECT idx, term, type, data FROM log WHERE idx >= ? ORDER BY idx"},
      {&impl->term_at, "SELECT term FROM log WHERE idx = ?"},
      {&impl->bounds, "SELECT MIN(idx), MAX(idx) FROM log"},
  };
  for (auto& s : statements) {
    rc = s.stmt->Prepare(impl->db, s.sql);
    if (rc != SQLITE_OK) return impl->Fail("preparing a statement", rc);
  }
  // Before the checkpoint connection exists: nothing else uses the log.
  MERROW_RETURN_IF_ERROR(impl->ReserveWal());
  rc = sqlite3_open_v2(path.c_str(), &impl->checkpoint_db, flags, vfs);
  if (rc != SQLITE_OK) {
    sqlite3_close_v2(impl->checkpoint_db);
    impl->checkpoint_db = nullptr;
    return impl->Fail("opening the checkpoint connection", rc);
  }
  // The restart waits for the writer's transaction under way.
  sqlite3_busy_handler(impl->checkpoint_db, &Impl::OnBusy, nullptr);
  // A connection learns that the file is in write-ahead-log mode when it
  // first reads it; until then a checkpoint through it does nothing.
  rc = Exec(impl->checkpoint_db, "PRAGMA cache_size=-256; PRAGMA journal_mode");
  if (rc != SQLITE_OK) return impl->Fail("setting up the checkpoint connection", rc);
  sqlite3_wal_hook(impl->db, &Impl::OnCommit, impl.get());
  impl->checkpointer = std::thread([p = impl.get()] { p->RunCheckpoints(); });

  std::unique_ptr<LogStore> store(new LogStore(std::move(impl)));
  MERROW_RETURN_IF_ERROR(store->LoadBounds());
  return store;
}

base::Status LogStore::LoadBounds() {
  const Statement& s = impl_->bounds;
  int rc = sqlite3_step(s.get());
  uint64_t first = 0, last = 0;
  if (rc == SQLITE_ROW && sqlite3_column_type(s.get(), 0) != SQLITE_NULL) {
    first = Column64(s.get(), 0);
    last = Column64(s.get(), 1);
  }
  s.Reset();
  if (rc != SQLITE_ROW) return impl_->Fail("reading the bounds", rc);
  first_ = first;
  last_ = last;
  return base::Ok();
}

base::Status LogStore::Append(uint64_t first_index, const std::vector<StoredEntry>& entries) {
  if (entries.empty()) return base::Ok();
  bool overwrite = last_ != 0 && first_index <= last_;
  MERROW_RETURN_IF_ERROR(impl_->Transaction("appending", [&] {
    if (overwrite) {
      impl_->delete_from.Bind({first_index});
      int rc = impl_->delete_from.Run();
      if (rc != SQLITE_OK) return rc;
    }
    uint64_t index = first_index;
    sqlite3_stmt* s = impl_->insert.get();
    for (const StoredEntry& e : entries) {
      impl_->insert.Bind({index++, e.term, e.type});
      // An empty blob, not NULL, for entries without data.
      sqlite3_bind_blob64(s, 4, e.data.empty() ? "" : e.data.data(), e.data.size(), SQLITE_STATIC);
      int rc = impl_->insert.Run();
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }));
  if (first_ == 0 || first_index < first_) first_ = first_index;
  last_ = first_index + entries.size() - 1;
  return base::Ok();
}

base::Status LogStore::DeleteFrom(uint64_t index) {
  if (last_ == 0 || index > last_) return base::Ok();
  MERROW_RETURN_IF_ERROR(impl_->Transaction("truncating", [&] {
    impl_->delete_from.Bind({index});
    return impl_->delete_from.Run();
  }));
  if (index <= first_) {
    first_ = last_ = 0;
  } else {
    last_ = index - 1;
  }
  return base::Ok();
}

void LogStore::ReleaseCache() { sqlite3_db_release_memory(impl_->db); }

base::Status LogStore::DeleteUpTo(uint64_t index) {
  if (last_ == 0 || index < first_) return base::Ok();
  MERROW_RETURN_IF_ERROR(impl_->Transaction("compacting", [&] {
    impl_->delete_up_to.Bind({index});
    return impl_->delete_up_to.Run();
  }));
  if (index >= last_) {
    first_ = last_ = 0;
  } else {
    first_ = index + 1;
  }
  return base::Ok();
}

base::Status LogStore::ForEach(uint64_t from, const std::function<void(uint64_t, const StoredEntry&)>& fn) const {
  const Statement& st = impl_->select_from;
  sqlite3_stmt* s = st.get();
  st.Bind({from});
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    uint64_t index = Column64(s, 0);
    sqlite3_int64 type = sqlite3_column_int64(s, 2);
    if (sqlite3_column_type(s, 3) != SQLITE_BLOB && sqlite3_column_type(s, 3) != SQLITE_NULL) {
      st.Reset();
      return base::Errorf("log entry %d in %q is malformed", index, impl_->path);
    }
    if (type < 0 || type > 255) {
      st.Reset();
      return base::Errorf("log entry %d in %q is malformed", index, impl_->path);
    }
    const void* data = sqlite3_column_blob(s, 3);
    int size = sqlite3_column_bytes(s, 3);
    StoredEntry e{Column64(s, 1), static_cast<uint8_t>(type),
                  size > 0 ? std::string_view(static_cast<const char*>(data), static_cast<size_t>(size))
                           : std::string_view()};
    fn(index, e);
  }
  st.Reset();
  if (rc != SQLITE_DONE) return impl_->Fail("reading", rc);
  return base::Ok();
}

base::Result<uint64_t> LogStore::TermAt(uint64_t index) const {
  const Statement& st = impl_->term_at;
  st.Bind({index});
  int rc = sqlite3_step(st.get());
  uint64_t term = rc == SQLITE_ROW ? Column64(st.get(), 0) : 0;
  st.Reset();
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) return impl_->Fail("reading", rc);
  return term;
}

}  // namespace merrow::raft
