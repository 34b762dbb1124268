// File helpers shared by the executor and the file utilities.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace merrow::utils {

// stat / lstat with "<op> <path>: <reason>" errors.
base::Result<struct stat> Stat(const std::string& path);
base::Result<struct stat> Lstat(const std::string& path);
// Whether the path exists (following links); an error for any other failure
// to examine it.
base::Result<bool> Exists(const std::string& path);

base::Result<std::string> ReadWholeFile(const std::string& path);

// Replaces the file at `path` with `data`: writes a new file in the same
// directory, gives it `mode` (permission and special bits) and the owner
// uid:gid, syncs it and renames it over `path`. A failure leaves `path` as it
// was. A symbolic link at `path` is followed: the file it names is replaced.
base::Status ReplaceFileAtomically(const std::string& path, std::string_view data, mode_t mode, uid_t uid, gid_t gid);

// A new, empty file beside `path` (same directory, a hidden unique name),
// created with `mode` (before the umask) and opened for writing.
struct TempFile {
  int fd = -1;
  std::string name;
};
base::Result<TempFile> CreateTempBeside(const std::string& path, mode_t mode);
// Syncs and closes the file and renames it to `path`; on failure it is removed.
base::Status CommitTemp(TempFile& tmp, const std::string& path);
// Closes and removes the file.
void DiscardTemp(TempFile& tmp);

// The file a path finally names when it is a symbolic link (resolved in full);
// else the path unchanged.
std::string ResolveLinkTarget(const std::string& path);

// Creates the directory and its missing parents with `perm` (before the
// umask); an existing directory is success.
base::Status MkdirP(const std::string& path, mode_t perm);

// Visits `root` and then every entry below it in lexical order, without
// following symbolic links (entries are examined with lstat). The first error,
// of the walk or of `visit`, ends the walk and is returned.
using WalkFunc = std::function<base::Status(const std::string& path, const struct stat& st)>;
base::Status Walk(const std::string& root, const WalkFunc& visit);

// The entry names of a directory, sorted.
base::Result<std::vector<std::string>> ReadDirNames(const std::string& dir);

// Go's FileMode text of a mode ("-rw-r--r--", "drwxr-x---").
std::string FileModeString(mode_t mode);

}  // namespace merrow::utils
