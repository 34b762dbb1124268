// The file-system core: stat, whole-file reads, atomic replacement, mkdir -p,
// walks, directory listings and an owning file-descriptor holder. Errors are
// PathErrors ("<op> <path>: <reason>", carrying OsErrno).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merrow::base {

// Owns one file descriptor and closes it on destruction; -1 means none.
// Not copyable; movable. Not thread-safe.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor held (its close result is not looked at) and holds `fd`.
  void Reset(int fd = -1);
  // Gives up ownership without closing; the holder then holds none.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_ = -1;
};

// stat / lstat with "<op> <path>: <reason>" errors.
Result<struct stat> Stat(const std::string& path);
Result<struct stat> Lstat(const std::string& path);
// Whether the path exists (following links); an error for any other failure
// to examine it.
Result<bool> Exists(const std::string& path);

Result<std::string> ReadWholeFile(const std::string& path);

// Opens `path` with `flags` (and `mode` when they create it) as a regular
// file only: a symbolic link at `path` is not followed and nothing blocks (a
// named pipe without a partner, a device), so the open returns at once.
// Anything but a regular file is refused with "open <path>: not a regular
// file (<kind>)", the kind as FileKind names it; other failures are the usual
// PathError (a missing file: IsNotExist). The descriptor is close-on-exec and
// non-blocking, which changes nothing for a regular file.
Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode = 0);

// What kind of file a mode describes: "regular file", "directory", "symbolic
// link", "named pipe", "socket", "character device", "block device".
std::string FileKind(mode_t mode);

// Replaces the file at `path` with `data`: writes a new file in the same
// directory, gives it `mode` (permission and special bits) and the owner
// uid:gid, syncs it and renames it over `path`. A failure leaves `path` as it
// was. A symbolic link at `path` is followed: the file it names is replaced.
Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode, uid_t uid, gid_t gid);

// A new, empty file beside `path` (same directory, a hidden unique name),
// created with `mode` (before the umask) and opened for writing.
struct TempFile {
  int fd = -1;
  std::string name;
};
Result<TempFile> CreateTempBeside(const std::string& path, mode_t mode);
// Syncs and closes the file and renames it to `path`; on failure it is removed.
Status CommitTemp(TempFile& tmp, const std::string& path);
// Closes and removes the file.
void DiscardTemp(TempFile& tmp);

// The file a path finally names when it is a symbolic link (resolved in full);
// else the path unchanged.
std::string ResolveLinkTarget(const std::string& path);

// Creates the directory and its missing parents with `perm` (before the
// umask); an existing directory is success.
Status MkdirP(const std::string& path, mode_t perm);

// Visits `root` and then every entry below it in lexical order, without
// following symbolic links (entries are examined with lstat). The first error,
// of the walk or of `visit`, ends the walk and is returned.
using WalkFunc = std::function<Status(const std::string& path, const struct stat& st)>;
Status Walk(const std::string& root, const WalkFunc& visit);

// The entry names of a directory, sorted.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Go's FileMode text of a mode ("-rw-r--r--", "drwxr-x---").
std::string FileModeString(mode_t mode);

}  // namespace merrow::base
