// The Raft stable store on disk: one LMDB file ("stable.dat") with the
// current term and the vote given in it. Every write is synced before it
// returns. Not thread-safe: the node's loop thread is the only user.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"

namespace merrow::raft {

class LmdbFile;

class StableStore {
 public:
  // Opens or creates the file at `path` (mode 0600). A failure names the file.
  static base::Result<std::unique_ptr<StableStore>> Open(const std::string& path);
  ~StableStore();

  // 0 when never set.
  uint64_t term() const { return term_; }
  // The numeric id voted for in term(); 0 for none.
  uint64_t vote() const { return vote_; }

  // Stores a new term and clears the vote, in one transaction.
  base::Status SetTerm(uint64_t term);
  base::Status SetVote(uint64_t server);

  const std::string& path() const;

 private:
  explicit StableStore(std::unique_ptr<LmdbFile> file);
  base::Status Put(uint64_t term, uint64_t vote);

  std::unique_ptr<LmdbFile> file_;
  uint64_t term_ = 0;
  uint64_t vote_ = 0;
};

}  // namespace merrow::raft
