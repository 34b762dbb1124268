// For tests: a SQLite file system layer over the default one that keeps
// every write in memory until the file is synced, so that a simulated power
// loss can drop whatever was not synced. A store that answers before its
// sync then loses acknowledged writes.
#pragma once

#include <string>

namespace merrow::raft::testing {

// Registers the layer (once) and returns its name, for LogStoreOptions::vfs.
const char* CrashVfsName();

// A power loss for the files below `dir` opened through the layer: their
// unsynced writes are lost; until a file below `dir` is opened again, writes
// and syncs of the files still open fail and deletions do nothing, so that
// closing the stores changes nothing on disk.
void CrashFilesBelow(const std::string& dir);

}  // namespace merrow::raft::testing
