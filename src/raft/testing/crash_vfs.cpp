/*
 * Registers a SQLite VFS whose files queue writes in memory until a sync or truncation passes them
 * to the default VFS's file, and which can drop that queue to mimic a power loss. SQLite reaches
 * Open first, which wraps a real file in a CrashFile; Read and FileSize then lay the queued writes
 * over the real contents, so the running store sees its own data. CrashFilesBelow marks open files
 * dead and remembers their directory until the next successful Open below it. CrashVfsName must
 * run first, because it sets g_real. The mutex g_mu guards the queues and the dead marks.
 */
#include "raft/testing/crash_vfs.h"

#include <sqlite3.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

namespace merrow::raft::testing {

namespace {

struct CrashFile {
  sqlite3_file base;  // first: SQLite sees a CrashFile as a sqlite3_file
  sqlite3_file* real = nullptr;
  std::string path;
  std::vector<std::pair<sqlite3_int64, std::string>> unsynced;  // writes in order
  // Set by CrashFilesBelow and not reset: a handle open at the crash keeps refusing writes even
  // after its directory is opened again.
  bool dead = false;
};

std::mutex g_mu;
std::set<CrashFile*> g_files;
std::set<std::string> g_dead_dirs;
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs g_vfs;

// The slash test keeps siblings apart: "/a/b" is below "/a", while "/ab/c" and "/a" itself are
// not. `dir` must come without a trailing slash and spelled as in the full path SQLite passes to
// Open.
bool Below(const std::string& path, const std::string& dir) {
  return path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 && path[dir.size()] == '/';
}

bool InDeadDir(const std::string& path) {
  for (const std::string& d : g_dead_dirs) {
    if (Below(path, d)) return true;
  }
  return false;
}

CrashFile* Of(sqlite3_file* f) { return reinterpret_cast<CrashFile*>(f); }

// Writes the unsynced data to the real file.
int Flush(CrashFile* f) {
  // Replays in write order, so the later of two overlapping writes wins. On an error the whole
  // queue stays, and the next flush repeats it from the start.
  for (auto& [offset, data] : f->unsynced) {
    int rc = f->real->pMethods->xWrite(f->real, data.data(), static_cast<int>(data.size()), offset);
    if (rc != SQLITE_OK) return rc;
  }
  f->unsynced.clear();
  return SQLITE_OK;
}

int Close(sqlite3_file* file) {
  CrashFile* f = Of(file);
  int rc = f->real->pMethods != nullptr ? f->real->pMethods->xClose(f->real) : SQLITE_OK;
  {
    std::lock_guard l(g_mu);
    // Leaves the set before the object is destroyed, or CrashFilesBelow could follow a dangling
    // pointer. Writes still queued go with the object.
    g_files.erase(f);
  }
  sqlite3_free(f->real);
  // SQLite owns the memory of the CrashFile itself, so the destructor is run by hand and nothing
  // is freed here but `real`.
  f->~CrashFile();
  return rc;
}

int RealSize(CrashFile* f, sqlite3_int64* size) { return f->real->pMethods->xFileSize(f->real, size); }

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
  CrashFile* f = Of(file);
  std::lock_guard l(g_mu);
  int rc = RealSize(f, size);
  if (rc != SQLITE_OK) return rc;
  // The end of the furthest queued write counts: with 4096 bytes on disk and 4096 queued at offset
  // 8192, the size is 12288.
  for (auto& [offset, data] : f->unsynced) {
    *size = std::max<sqlite3_int64>(*size, offset + static_cast<sqlite3_int64>(data.size()));
  }
  return SQLITE_OK;
}

int Read(sqlite3_file* file, void* buf, int amount, sqlite3_int64 offset) {
  CrashFile* f = Of(file);
  std::lock_guard l(g_mu);
  int rc = f->real->pMethods->xRead(f->real, buf, amount, offset);
  // A short read is no failure yet: SQLite's contract has the missing tail filled with zeros, and
  // queued writes may cover it below.
  if (rc != SQLITE_OK && rc != SQLITE_IOERR_SHORT_READ) return rc;
  sqlite3_int64 size = 0;
  if (RealSize(f, &size) != SQLITE_OK) size = 0;
  auto* out = static_cast<char*>(buf);
  // Copies the overlap of each queued write, oldest first. Reading 50 bytes at 100 over a 10-byte
  // write at 120 gives from = 120 and to = 130, so 10 bytes land at out + 20.
  for (auto& [at, data] : f->unsynced) {
    sqlite3_int64 end = at + static_cast<sqlite3_int64>(data.size());
    size = std::max(size, end);
    sqlite3_int64 from = std::max(at, offset), to = std::min(end, offset + amount);
    if (from < to) std::memcpy(out + (from - offset), data.data() + (from - at), static_cast<size_t>(to - from));
  }
  // Judged by the size including queued writes, so a range that exists just in memory still reads
  // as complete.
  return offset + amount <= size ? SQLITE_OK : SQLITE_IOERR_SHORT_READ;
}

int Write(sqlite3_file* file, const void* buf, int amount, sqlite3_int64 offset) {
  CrashFile* f = Of(file);
  std::lock_guard l(g_mu);
  if (f->dead) return SQLITE_IOERR_WRITE;
  // Copies the bytes, since SQLite may reuse its buffer once the call returns.
  f->unsynced.emplace_back(offset, std::string(static_cast<const char*>(buf), static_cast<size_t>(amount)));
  return SQLITE_OK;
}

// A truncation reaches the disk at once, with the writes before it: one of
// the states a crash may leave.
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
  CrashFile* f = Of(file);
  std::lock_guard l(g_mu);
  if (f->dead) return SQLITE_IOERR_TRUNCATE;
  // Flushing has to come first: a write left in the queue could grow the file again after the cut.
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xTruncate(f->real, size);
}

int Sync(sqlite3_file* file, int flags) {
  CrashFile* f = Of(file);
  std::lock_guard l(g_mu);
  if (f->dead) return SQLITE_IOERR_FSYNC;
  int rc = Flush(f);
  return rc != SQLITE_OK ? rc : f->real->pMethods->xSync(f->real, flags);
}

// These calls go straight to the real file without g_mu, as they use neither the queue nor the
// dead mark. Locks and shared memory therefore behave as in the default VFS, also after a
// simulated crash.
#define DELEGATE(name, signature, call) \
  int name signature { return Of(file)->real->pMethods->call; }
DELEGATE(Lock, (sqlite3_file * file, int lock), xLock(Of(file)->real, lock))
DELEGATE(Unlock, (sqlite3_file * file, int lock), xUnlock(Of(file)->real, lock))
DELEGATE(CheckReservedLock, (sqlite3_file * file, int* out), xCheckReservedLock(Of(file)->real, out))
DELEGATE(FileControl, (sqlite3_file * file, int op, void* arg), xFileControl(Of(file)->real, op, arg))
DELEGATE(SectorSize, (sqlite3_file * file), xSectorSize(Of(file)->real))
DELEGATE(DeviceCharacteristics, (sqlite3_file * file), xDeviceCharacteristics(Of(file)->real))
DELEGATE(ShmMap, (sqlite3_file * file, int page, int size, int extend, void volatile** out),
         xShmMap(Of(file)->real, page, size, extend, out))
DELEGATE(ShmLock, (sqlite3_file * file, int offset, int n, int flags), xShmLock(Of(file)->real, offset, n, flags))
DELEGATE(ShmUnmap, (sqlite3_file * file, int del), xShmUnmap(Of(file)->real, del))
#undef DELEGATE
void ShmBarrier(sqlite3_file* file) { Of(file)->real->pMethods->xShmBarrier(Of(file)->real); }

// Version 2 includes the shared-memory methods that WAL needs but not xFetch and xUnfetch, so
// SQLite does no memory-mapped reads, which would bypass the queue.
const sqlite3_io_methods kMethods = {
    2,     Close,    Read,   Write,    Truncate, Sync,    FileSize, Lock,     Unlock, CheckReservedLock,
    FileControl, SectorSize, DeviceCharacteristics, ShmMap, ShmLock, ShmBarrier, ShmUnmap, nullptr, nullptr};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  auto* f = new (file) CrashFile();
  // SQLite calls xClose on a file whose pMethods is set, even if opening failed. It stays null
  // until the real file is open, so the error paths clean up themselves.
  f->base.pMethods = nullptr;
  f->path = name != nullptr ? name : "";
  f->real = static_cast<sqlite3_file*>(sqlite3_malloc(g_real->szOsFile));
  if (f->real == nullptr) {
    f->~CrashFile();
    return SQLITE_NOMEM;
  }
  std::memset(f->real, 0, static_cast<size_t>(g_real->szOsFile));
  int rc = g_real->xOpen(g_real, name, f->real, flags, out_flags);
  if (rc != SQLITE_OK) {
    if (f->real->pMethods != nullptr) f->real->pMethods->xClose(f->real);
    sqlite3_free(f->real);
    f->~CrashFile();
    return rc;
  }
  f->base.pMethods = &kMethods;
  std::lock_guard l(g_mu);
  // A successful open below a crashed directory stands for the restart, after which deletions work
  // there again.
  for (auto it = g_dead_dirs.begin(); it != g_dead_dirs.end();) {
    it = Below(f->path, *it) ? g_dead_dirs.erase(it) : std::next(it);
  }
  g_files.insert(f);
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) {
  {
    std::lock_guard l(g_mu);
    // Reports success without deleting, so a store closing after the crash keeps, for instance,
    // its WAL file on disk for the next open.
    if (InDeadDir(name)) return SQLITE_OK;
  }
  return g_real->xDelete(g_real, name, sync_dir);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_real->xAccess(g_real, name, flags, out); }
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return g_real->xFullPathname(g_real, name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return g_real->xDlOpen(g_real, name); }
void DlError(sqlite3_vfs*, int n, char* out) { g_real->xDlError(g_real, n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_real->xDlSym(g_real, h, sym); }
void DlClose(sqlite3_vfs*, void* h) { g_real->xDlClose(g_real, h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return g_real->xRandomness(g_real, n, out); }
int SleepFor(sqlite3_vfs*, int micros) { return g_real->xSleep(g_real, micros); }
int CurrentTime(sqlite3_vfs*, double* out) { return g_real->xCurrentTime(g_real, out); }
int GetLastError(sqlite3_vfs*, int n, char* out) { return g_real->xGetLastError(g_real, n, out); }
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) { return g_real->xCurrentTimeInt64(g_real, out); }

}  // namespace

const char* CrashVfsName() {
  // The static initialiser runs once even with concurrent callers, and g_real is set before SQLite
  // can call into the layer.
  static const char* name = [] {
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    std::memset(&g_vfs, 0, sizeof g_vfs);
    g_vfs.iVersion = 2;
    // SQLite allocates this many bytes per file, and Open constructs the CrashFile in them.
    g_vfs.szOsFile = static_cast<int>(sizeof(CrashFile));
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = "merrow-crash";
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = SleepFor;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // Zero means not the default: connections use the layer by asking for its name.
    sqlite3_vfs_register(&g_vfs, 0);
    return g_vfs.zName;
  }();
  return name;
}

void CrashFilesBelow(const std::string& dir) {
  std::lock_guard l(g_mu);
  g_dead_dirs.insert(dir);
  // Runs under the same lock as Sync, so a crash falls before or after a whole flush and not in
  // the middle of one.
  for (CrashFile* f : g_files) {
    if (!Below(f->path, dir)) continue;
    f->unsynced.clear();
    f->dead = true;
  }
}

}  // namespace merrow::raft::testing
