#include "raft/log_store.h"

#include <cstring>

#include "raft/lmdb_file.h"

namespace merrow::raft {

namespace {

constexpr size_t kLogHeader = 9;  // term (8 bytes, little-endian) and type (1 byte)

bool DecodeLogValue(const MDB_val& v, StoredEntry* out) {
  if (v.mv_size < kLogHeader) return false;
  const auto* p = static_cast<const unsigned char*>(v.mv_data);
  out->term = GetLittleEndian64(p);
  out->type = p[8];
  out->data = std::string_view(reinterpret_cast<const char*>(p + kLogHeader), v.mv_size - kLogHeader);
  return true;
}

}  // namespace

LogStore::LogStore(std::unique_ptr<LmdbFile> file) : file_(std::move(file)) {}
LogStore::~LogStore() = default;

const std::string& LogStore::path() const { return file_->path(); }

base::Result<std::unique_ptr<LogStore>> LogStore::Open(const std::string& path, size_t map_size) {
  auto file = LmdbFile::Open(path, map_size);
  if (!file.ok()) return file.error();
  std::unique_ptr<LogStore> store(new LogStore(std::move(*file)));
  MERROW_RETURN_IF_ERROR(store->LoadBounds());
  return store;
}

base::Status LogStore::LoadBounds() {
  uint64_t first = 0, last = 0;
  MERROW_RETURN_IF_ERROR(file_->Read([&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return rc;
    MDB_val k, v;
    rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    if (rc == 0) {
      first = GetBigEndian64(k.mv_data);
      rc = mdb_cursor_get(cur, &k, &v, MDB_LAST);
      if (rc == 0) last = GetBigEndian64(k.mv_data);
    }
    mdb_cursor_close(cur);
    return rc;
  }));
  first_ = first;
  last_ = last;
  return base::Ok();
}

namespace {

// Deletes every key at or after `index` through `cur`.
int DeleteTail(MDB_cursor* cur, uint64_t index) {
  unsigned char key[8];
  PutBigEndian64(index, key);
  MDB_val k{8, key}, v;
  int rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
  while (rc == 0) {
    rc = mdb_cursor_del(cur, 0);
    if (rc != 0) return rc;
    rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
  }
  return rc == MDB_NOTFOUND ? 0 : rc;
}

}  // namespace

base::Status LogStore::Append(uint64_t first_index, const std::vector<StoredEntry>& entries) {
  if (entries.empty()) return base::Ok();
  bool overwrite = last_ != 0 && first_index <= last_;
  std::string value;
  MERROW_RETURN_IF_ERROR(file_->Write([&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return rc;
    if (overwrite) rc = DeleteTail(cur, first_index);
    uint64_t index = first_index;
    for (const StoredEntry& e : entries) {
      if (rc != 0) break;
      unsigned char key[8];
      PutBigEndian64(index++, key);
      value.resize(kLogHeader + e.data.size());
      PutLittleEndian64(e.term, reinterpret_cast<unsigned char*>(value.data()));
      value[8] = static_cast<char>(e.type);
      if (!e.data.empty()) std::memcpy(value.data() + kLogHeader, e.data.data(), e.data.size());
      MDB_val k{8, key}, v{value.size(), value.data()};
      rc = mdb_cursor_put(cur, &k, &v, 0);
    }
    mdb_cursor_close(cur);
    return rc;
  }));
  if (first_ == 0 || first_index < first_) first_ = first_index;
  last_ = first_index + entries.size() - 1;
  return base::Ok();
}

base::Status LogStore::DeleteFrom(uint64_t index) {
  if (last_ == 0 || index > last_) return base::Ok();
  MERROW_RETURN_IF_ERROR(file_->Write([&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return rc;
    rc = DeleteTail(cur, index);
    mdb_cursor_close(cur);
    return rc;
  }));
  if (index <= first_) {
    first_ = last_ = 0;
  } else {
    last_ = index - 1;
  }
  return base::Ok();
}

base::Status LogStore::DeleteUpTo(uint64_t index) {
  if (last_ == 0 || index < first_) return base::Ok();
  MERROW_RETURN_IF_ERROR(file_->Write([&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return rc;
    MDB_val k, v;
    rc = mdb_cursor_get(cur, &k, &v, MDB_FIRST);
    while (rc == 0 && GetBigEndian64(k.mv_data) <= index) {
      rc = mdb_cursor_del(cur, 0);
      if (rc == 0) rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    return rc == MDB_NOTFOUND ? 0 : rc;
  }));
  if (index >= last_) {
    first_ = last_ = 0;
  } else {
    first_ = index + 1;
  }
  return base::Ok();
}

base::Status LogStore::ForEach(uint64_t from, const std::function<void(uint64_t, const StoredEntry&)>& fn) const {
  bool bad = false;
  uint64_t bad_index = 0;
  MERROW_RETURN_IF_ERROR(file_->Read([&](MDB_txn* txn, MDB_dbi dbi) {
    MDB_cursor* cur = nullptr;
    int rc = mdb_cursor_open(txn, dbi, &cur);
    if (rc != 0) return rc;
    unsigned char key[8];
    PutBigEndian64(from, key);
    MDB_val k{8, key}, v;
    rc = mdb_cursor_get(cur, &k, &v, MDB_SET_RANGE);
    while (rc == 0) {
      StoredEntry e;
      uint64_t index = GetBigEndian64(k.mv_data);
      if (k.mv_size != 8 || !DecodeLogValue(v, &e)) {
        bad = true;
        bad_index = index;
        break;
      }
      fn(index, e);
      rc = mdb_cursor_get(cur, &k, &v, MDB_NEXT);
    }
    mdb_cursor_close(cur);
    return rc;
  }));
  if (bad) return base::Errorf("log entry %d in %q is malformed", bad_index, path());
  return base::Ok();
}

base::Result<uint64_t> LogStore::TermAt(uint64_t index) const {
  uint64_t term = 0;
  MERROW_RETURN_IF_ERROR(file_->Read([&](MDB_txn* txn, MDB_dbi dbi) {
    unsigned char key[8];
    PutBigEndian64(index, key);
    MDB_val k{8, key}, v;
    int rc = mdb_get(txn, dbi, &k, &v);
    StoredEntry e;
    if (rc == 0 && DecodeLogValue(v, &e)) term = e.term;
    return rc;
  }));
  return term;
}

}  // namespace merrow::raft
