/*
 * Wraps one LMDB environment and its unnamed table, so that callers supply only the work done
 * inside a transaction. Open settles the table handle and the map size once; Write and Read then
 * lend that handle to a callback and end the transaction themselves, so a callback must neither
 * commit nor abort. The byte helpers lay 64-bit numbers out in eight bytes, whatever the host's
 * byte order.
 */
#include "raft/lmdb_file.h"

#include "base/format.h"

namespace merrow::raft {

base::Result<std::unique_ptr<LmdbFile>> LmdbFile::Open(const std::string& path, size_t map_size) {
  MDB_env* env = nullptr;
  int rc = mdb_env_create(&env);
  if (rc != 0) return base::Errorf("failed creating the LMDB environment for %q: %s", path, mdb_strerror(rc));
  rc = mdb_env_set_mapsize(env, map_size);
  if (rc == 0) rc = mdb_env_open(env, path.c_str(), MDB_NOSUBDIR | MDB_NOTLS, 0600);
  if (rc != 0) {
    // LMDB wants the environment closed even when opening it failed.
    mdb_env_close(env);
    return base::Errorf("failed opening %q: %s", path, mdb_strerror(rc));
  }
  // The map may be larger than asked when the file already is.
  MDB_envinfo info{};
  // Write doubles this figure: if 1 MiB was asked for but the file has 4, growth must go to 8, not
  // 2.
  if (mdb_env_info(env, &info) == 0 && info.me_mapsize > map_size) map_size = info.me_mapsize;
  MDB_txn* txn = nullptr;
  MDB_dbi dbi = 0;
  rc = mdb_txn_begin(env, nullptr, 0, &txn);
  if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi);
  if (rc == 0) {
    // The commit makes the table handle usable by later transactions. It frees the transaction
    // even on failure, so only the other branch aborts.
    rc = mdb_txn_commit(txn);
  } else if (txn != nullptr) {
    mdb_txn_abort(txn);
  }
  if (rc != 0) {
    mdb_env_close(env);
    return base::Errorf("failed opening the table of %q: %s", path, mdb_strerror(rc));
  }
  return std::unique_ptr<LmdbFile>(new LmdbFile(path, env, dbi, map_size));
}

LmdbFile::~LmdbFile() {
  if (env_ != nullptr) mdb_env_close(env_);
}

base::Error LmdbFile::Fail(const char* what, int rc) const {
  return base::Errorf("%s in %q failed: %s", what, path_, mdb_strerror(rc));
}

// A full map can show up in `fn` or in the commit, so `fn` must tolerate a rerun from the start,
// resetting whatever it captured.
base::Status LmdbFile::Write(const std::function<int(MDB_txn*, MDB_dbi)>& fn) {
  for (;;) {
    MDB_txn* txn = nullptr;
    int rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc != 0) return Fail("starting a write transaction", rc);
    rc = fn(txn, dbi_);
    if (rc != 0) {
      mdb_txn_abort(txn);
    } else {
      rc = mdb_txn_commit(txn);
    }
    if (rc == 0) return base::Ok();
    if (rc != MDB_MAP_FULL) return Fail("writing", rc);
    // No transaction is open now, so the map may grow.
    size_t bigger = map_size_ * 2;
    int grow = mdb_env_set_mapsize(env_, bigger);
    if (grow != 0) return Fail("growing the map", grow);
    map_size_ = bigger;
  }
}

base::Status LmdbFile::Read(const std::function<int(MDB_txn*, MDB_dbi)>& fn) {
  MDB_txn* txn = nullptr;
  int rc = mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn);
  if (rc != 0) return Fail("starting a read transaction", rc);
  rc = fn(txn, dbi_);
  // Ends the snapshot: data pointers `fn` got from LMDB are invalid from here, so it must have
  // copied what it keeps.
  mdb_txn_abort(txn);
  if (rc != 0 && rc != MDB_NOTFOUND) return Fail("reading", rc);
  return base::Ok();
}

// 258 becomes 00 00 00 00 00 00 01 02, which sorts after 255 (last bytes 00 ff).
void PutBigEndian64(uint64_t v, unsigned char out[8]) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetBigEndian64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | b[i];
  return v;
}

void PutLittleEndian64(uint64_t v, unsigned char out[8]) {
  for (int i = 0; i < 8; ++i) {
    out[i] = static_cast<unsigned char>(v & 0xff);
    v >>= 8;
  }
}

uint64_t GetLittleEndian64(const void* p) {
  const auto* b = static_cast<const unsigned char*>(p);
  uint64_t v = 0;
  // Starts at the last byte, the most significant: 02 01 followed by zeros gives 258.
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

}  // namespace merrow::raft
