/*
 * Keeps a Raft term and vote as two 8-byte little-endian values under fixed keys, with copies in
 * memory. Open loads both values into the copies. Both setters go through Put, which writes the
 * pair together and then updates the copies.
 */
#include "raft/stable_store.h"

#include <string_view>

#include "base/format.h"
#include "raft/lmdb_file.h"

namespace merrow::raft {

namespace {

constexpr std::string_view kCurrentTermKey = "CurrentTerm";
constexpr std::string_view kLastVoteKey = "LastVoteCand";

MDB_val StableKey(std::string_view name) { return MDB_val{name.size(), const_cast<char*>(name.data())}; }

}  // namespace

StableStore::StableStore(std::unique_ptr<LmdbFile> file) : file_(std::move(file)) {}
// Defined here because the header only forward-declares LmdbFile, and destroying the unique_ptr
// needs the complete type.
StableStore::~StableStore() = default;

const std::string& StableStore::path() const { return file_->path(); }

base::Result<std::unique_ptr<StableStore>> StableStore::Open(const std::string& path) {
  auto file = LmdbFile::Open(path, size_t{1} << 20);
  if (!file.ok()) return file.error();
  std::unique_ptr<StableStore> store(new StableStore(std::move(*file)));
  uint64_t term = 0, vote = 0;
  bool malformed = false;
  MERROW_RETURN_IF_ERROR(store->file_->Read([&](MDB_txn* txn, MDB_dbi dbi) {
    for (auto [name, out] : {std::pair{kCurrentTermKey, &term}, std::pair{kLastVoteKey, &vote}}) {
      MDB_val k = StableKey(name), v;
      int rc = mdb_get(txn, dbi, &k, &v);
      // A missing key leaves its 0, so a new file opens with term 0 and no vote.
      if (rc == MDB_NOTFOUND) continue;
      if (rc != 0) return rc;
      if (v.mv_size != 8) {
        // Flagged rather than returned, since the callback's result is an LMDB code; the error is
        // built after the read.
        malformed = true;
        continue;
      }
      *out = GetLittleEndian64(v.mv_data);
    }
    return 0;
  }));
  if (malformed) return base::Errorf("the stable store %q holds a malformed value", path);
  store->term_ = term;
  store->vote_ = vote;
  return store;
}

base::Status StableStore::Put(uint64_t term, uint64_t vote) {
  MERROW_RETURN_IF_ERROR(file_->Write([&](MDB_txn* txn, MDB_dbi dbi) {
    for (auto [name, value] : {std::pair{kCurrentTermKey, term}, std::pair{kLastVoteKey, vote}}) {
      unsigned char buf[8];
      PutLittleEndian64(value, buf);
      MDB_val k = StableKey(name), v{8, buf};
      int rc = mdb_put(txn, dbi, &k, &v, 0);
      if (rc != 0) return rc;
    }
    return 0;
  }));
  // Reached only once the write succeeded, so a failed one leaves term() and vote() unchanged.
  term_ = term;
  vote_ = vote;
  return base::Ok();
}

// With term 5 and vote 77, SetTerm(6) stores 6 and 0.
base::Status StableStore::SetTerm(uint64_t term) { return Put(term, 0); }
base::Status StableStore::SetVote(uint64_t server) { return Put(term_, server); }

}  // namespace merrow::raft
