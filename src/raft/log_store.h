// The Raft log on disk: one LMDB file ("logs.dat") mapping an entry's index
// to its term, type and data. Every write is one transaction, synced before
// it returns. Not thread-safe: the node's loop thread is the only user.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merrow::raft {

class LmdbFile;

// One entry as stored: the library's entry type (command, barrier,
// configuration change) and its data.
struct StoredEntry {
  uint64_t term = 0;
  uint8_t type = 0;
  std::string_view data;
};

class LogStore {
 public:
  // Opens or creates the file at `path` (mode 0600). A failure names the file.
  static base::Result<std::unique_ptr<LogStore>> Open(const std::string& path, size_t map_size = kDefaultMapSize);
  ~LogStore();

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
  // Calls `fn` for each entry from `from` to the last, in order; the data
  // view is valid only during the call.
  base::Status ForEach(uint64_t from, const std::function<void(uint64_t index, const StoredEntry&)>& fn) const;
  // The term of the entry at `index`, 0 when there is none.
  base::Result<uint64_t> TermAt(uint64_t index) const;

  const std::string& path() const;

  static constexpr size_t kDefaultMapSize = size_t{256} << 20;

 private:
  explicit LogStore(std::unique_ptr<LmdbFile> file);
  base::Status LoadBounds();

  std::unique_ptr<LmdbFile> file_;
  uint64_t first_ = 0;
  uint64_t last_ = 0;
};

}  // namespace merrow::raft
