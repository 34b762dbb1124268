// The file snapshot store: one directory per snapshot below
// "<store dir>/snapshots", named "<term>-<index>-<milliseconds>" and holding
// "meta.json" (index, term, group configuration, size, CRC-32 of the data)
// and "state.bin" (the state machine's bytes). A snapshot is written into a
// ".tmp" directory, synced, and renamed into place, so a crash leaves either
// the whole snapshot or none; the store keeps only the `retain` newest.
// Directories are created with mode 0700 and files with 0600: a snapshot holds
// the whole replicated state. The store's own messages (a snapshot skipped as
// unreadable, a failed removal) go to its logger as warnings.
//
// Not thread-safe: the node's loop thread is the only user.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "raft/types.h"

namespace merrow::raft {

struct SnapshotMeta {
  std::string id;  // the directory name
  uint64_t index = 0;
  uint64_t term = 0;
  std::vector<ConfigServer> configuration;
  uint64_t configuration_index = 0;
  uint64_t size = 0;
  uint32_t crc = 0;
};

struct StoredSnapshot {
  SnapshotMeta meta;
  std::string data;
};

class FileSnapshotStore {
 public:
  // Uses "<dir>/snapshots", creating it when missing; leftovers of an
  // interrupted write are removed. `retain` is at least 1. Without a logger
  // the store's messages are dropped.
  static base::Result<std::unique_ptr<FileSnapshotStore>> Create(const std::string& dir, int retain,
                                                                 base::LoggerPtr log = nullptr);

  // Writes a snapshot whose data is the concatenation of `parts`; returns once
  // it is durable, after removing all but the `retain` newest.
  base::Result<SnapshotMeta> Put(uint64_t index, uint64_t term, const std::vector<ConfigServer>& configuration,
                                 uint64_t configuration_index, std::span<const std::string_view> parts);

  // The snapshots whose meta reads, newest first (by term, index, time).
  std::vector<SnapshotMeta> List() const;

  // The newest snapshot whose data reads back whole (size and CRC match);
  // older ones are tried when a newer one is damaged. nullopt when none.
  base::Result<std::optional<StoredSnapshot>> OpenLatest() const;

  const std::string& dir() const { return dir_; }

 private:
  FileSnapshotStore(std::string dir, int retain, base::LoggerPtr log)
      : dir_(std::move(dir)), retain_(retain), log_(std::move(log)) {}
  void Reap() const;

  std::string dir_;
  int retain_;
  base::LoggerPtr log_;
};

}  // namespace merrow::raft
