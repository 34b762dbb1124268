// One LMDB file (opened with MDB_NOSUBDIR) holding one unnamed table. Used by
// the log and stable stores; not thread-safe (the node's loop thread is the
// only user once the node runs).
#pragma once

#include <lmdb.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace merrow::raft {

class LmdbFile {
 public:
  // Opens or creates the file at `path` with mode 0600. The map starts at
  // `map_size` bytes and doubles whenever a write finds it full.
  static base::Result<std::unique_ptr<LmdbFile>> Open(const std::string& path, size_t map_size);
  ~LmdbFile();
  LmdbFile(const LmdbFile&) = delete;
  LmdbFile& operator=(const LmdbFile&) = delete;

  // Runs `fn` in a write transaction and commits it (the commit syncs the
  // file). `fn` returns an LMDB code; anything but 0 aborts. On MDB_MAP_FULL
  // the map grows and `fn` runs again in a new transaction.
  base::Status Write(const std::function<int(MDB_txn*, MDB_dbi)>& fn);
  // Runs `fn` in a read-only transaction. `fn` returns an LMDB code;
  // MDB_NOTFOUND counts as success.
  base::Status Read(const std::function<int(MDB_txn*, MDB_dbi)>& fn);

  const std::string& path() const { return path_; }
  size_t map_size() const { return map_size_; }

 private:
  LmdbFile(std::string path, MDB_env* env, MDB_dbi dbi, size_t map_size)
      : path_(std::move(path)), env_(env), dbi_(dbi), map_size_(map_size) {}
  base::Error Fail(const char* what, int rc) const;

  std::string path_;
  MDB_env* env_;
  MDB_dbi dbi_;
  size_t map_size_;
};

// Keys are big-endian so that LMDB's byte order is numeric order.
void PutBigEndian64(uint64_t v, unsigned char out[8]);
uint64_t GetBigEndian64(const void* p);
void PutLittleEndian64(uint64_t v, unsigned char out[8]);
uint64_t GetLittleEndian64(const void* p);

}  // namespace merrow::raft
