// The Raft log on disk: one SQLite file ("logs.dat") in write-ahead-log mode
// with full synchronisation, one row per entry (index, term, type, data).
// Every write is one transaction, and its commit is one fdatasync of the
// write-ahead log ("logs.dat-wal") before the call returns; a crash keeps
// every returned write and loses at most the transaction under way (a torn
// tail of the write-ahead log fails its checksums and is dropped on open).
// The write-ahead log is copied back into the main file by a thread of the
// store's own, beside the writes and never inside one, and its file is given
// its room when the store opens, so that commits do not grow it.
//
// Not thread-safe: one thread at a time uses a store (the node's disk writer
// once the node runs).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merrow::raft {

// One entry as stored: the library's entry type (command, barrier,
// configuration change) and its data.
struct StoredEntry {
  uint64_t term = 0;
  uint8_t type = 0;
  std::string_view data;
};

struct LogStoreOptions {
  // The SQLite file system layer to use by name; the default one when empty.
  // Tests name one that can lose unsynced writes (raft/testing/crash_vfs.h).
  std::string vfs;
  // Pages in the write-ahead log after which the copy into the main file
  // starts. Small, so that the log soon starts again from its beginning and
  // a commit overwrites blocks of the file instead of growing it (a sync
  // that must also record a new file size costs several times as much).
  int checkpoint_pages = 256;
  // The write-ahead log's file is filled with zeros up to this size when the
  // store opens, for the same reason: a commit then writes into blocks the
  // file already has. SQLite takes the zeros after the last frame for the
  // end of the log.
  int64_t wal_reserve_bytes = int64_t{4} << 20;
  // Told of each copy into the main file that failed (a full disk, say),
  // with a text that names the file and the cause; called on the store's
  // own thread. Such a log keeps growing until a later copy succeeds.
  std::function<void(const std::string&)> on_checkpoint_failure = nullptr;
};

class LogStore {
 public:
  // Opens or creates the file at `path` (mode 0600). A failure names the file.
  static base::Result<std::unique_ptr<LogStore>> Open(const std::string& path, LogStoreOptions options = {});
  ~LogStore();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // The first and last stored index; both 0 when the log is empty.
  uint64_t FirstIndex() const { return first_; }
  uint64_t LastIndex() const { return last_; }

  // Stores `entries` at first_index, first_index+1, ... in one transaction,
  // first removing any stored entry at or after first_index.
  base::Status Append(uint64_t first_index, const std::vector<StoredEntry>& entries);
  // Removes every entry at or after `index`.
  base::Status DeleteFrom(uint64_t index);
  // Removes every entry at or before `index`.
  base::Status DeleteUpTo(uint64_t index);
  // Hands the pages cached by the writing connection back to the heap (the
  // next writes read what they need again). The thread that writes.
  void ReleaseCache();
  // Calls `fn` for each entry from `from` to the last, in order; the data
  // view is valid only during the call.
  base::Status ForEach(uint64_t from, const std::function<void(uint64_t index, const StoredEntry&)>& fn) const;
  // The term of the entry at `index`, 0 when there is none.
  base::Result<uint64_t> TermAt(uint64_t index) const;

  const std::string& path() const;

  struct Impl;

 private:
  explicit LogStore(std::unique_ptr<Impl> impl);
  base::Status LoadBounds();

  std::unique_ptr<Impl> impl_;
  uint64_t first_ = 0;
  uint64_t last_ = 0;
};

}  // namespace merrow::raft
