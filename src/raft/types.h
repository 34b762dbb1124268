// Plain C++ forms of the consensus library's records, owned and copyable, for
// the stores and the transport. The library's own structs stay inside the
// package's .cpp files.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "raft/identity.h"

namespace merrow::raft {

// A server's role, numbered as the library numbers it.
enum class Role : int {
  Standby = 0,  // replicates the log, has no vote
  Voter = 1,    // replicates the log and votes
  Spare = 2,    // neither
};

// One server of a group configuration as the library sees it.
struct ConfigServer {
  RaftId id = 0;
  std::string address;
  Role role = Role::Voter;
  bool operator==(const ConfigServer&) const = default;
};

// Entry types, numbered as the library numbers them.
enum class EntryType : uint8_t { Command = 1, Barrier = 2, Change = 3 };

// One log entry with its data.
struct LogEntry {
  uint64_t term = 0;
  EntryType type = EntryType::Command;
  std::string data;
  bool operator==(const LogEntry&) const = default;
};

}  // namespace merrow::raft
