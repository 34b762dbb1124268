#include "base/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/os_error.h"

namespace merrow::base {

void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<struct stat> Stat(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return PathError("stat", path, errno);
  return st;
}

Result<struct stat> Lstat(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return PathError("lstat", path, errno);
  return st;
}

Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return PathError("stat", path, errno);
}

std::string FileKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG: return "regular file";
    case S_IFDIR: return "directory";
    case S_IFLNK: return "symbolic link";
    case S_IFIFO: return "named pipe";
    case S_IFSOCK: return "socket";
    case S_IFCHR: return "character device";
    case S_IFBLK: return "block device";
    default: return "unknown kind of file";
  }
}

Result<UniqueFd> OpenRegularFile(const std::string& path, int flags, mode_t mode) {
  const auto notRegular = [&](mode_t m) {
    return Error(Sprintf("open %s: not a regular file (%s)", path, FileKind(m)));
  };
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    // A link (ELOOP), a pipe without a reader (ENXIO), a directory (EISDIR):
    // name what is there rather than the errno's reason.
    const int err = errno;
    struct stat st;
    if (err != ENOENT && ::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return notRegular(st.st_mode);
    return PathError("open", path, err);
  }
  UniqueFd held(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return PathError("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return notRegular(st.st_mode);
  return held;
}

Result<std::string> ReadWholeFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return PathError("open", path, errno);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      data.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n == 0) break;
    if (errno == EINTR) continue;
    return PathError("read", path, errno);
  }
  return data;
}

namespace {

Status WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

std::string ResolveLinkTarget(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    char buf[PATH_MAX];
    if (::realpath(path.c_str(), buf) != nullptr) return buf;
  }
  return path;
}

Result<TempFile> CreateTempBeside(const std::string& path, mode_t mode) {
  const std::string dir = path::Dir(path);
  const std::string base_name = path::Base(path);
  static std::atomic<uint64_t> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t salt = (static_cast<uint64_t>(::getpid()) << 32) ^ counter.fetch_add(1) ^
                    static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::string name = path::Join(dir, Sprintf(".%s.tmp-%x", base_name, salt));
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) return TempFile{fd, name};
    if (errno != EEXIST) return PathError("open", path, errno);
  }
  return PathError("open", path, EEXIST);
}

void DiscardTemp(TempFile& tmp) {
  if (tmp.fd >= 0) ::close(tmp.fd);
  tmp.fd = -1;
  if (!tmp.name.empty()) ::unlink(tmp.name.c_str());
  tmp.name.clear();
}

Status CommitTemp(TempFile& tmp, const std::string& path) {
  if (::fsync(tmp.fd) != 0) {
    int err = errno;
    DiscardTemp(tmp);
    return PathError("sync", path, err);
  }
  int rc = ::close(tmp.fd);
  tmp.fd = -1;
  if (rc != 0) {
    int err = errno;
    DiscardTemp(tmp);
    return PathError("close", path, err);
  }
  if (::rename(tmp.name.c_str(), path.c_str()) != 0) {
    int err = errno;
    DiscardTemp(tmp);
    return PathError("rename", path, err);
  }
  tmp.name.clear();
  return Ok();
}

Status ReplaceFileAtomically(const std::string& path_in, std::string_view data, mode_t mode, uid_t uid,
                                   gid_t gid) {
  const std::string path = ResolveLinkTarget(path_in);
  auto tmp = CreateTempBeside(path, 0600);  // no one else reads it while it is written
  if (!tmp.ok()) return tmp.error();
  if (::fchown(tmp->fd, uid, gid) != 0) {
    int err = errno;
    DiscardTemp(*tmp);
    return PathError("chown", path, err);
  }
  if (::fchmod(tmp->fd, mode & 07777) != 0) {
    int err = errno;
    DiscardTemp(*tmp);
    return PathError("chmod", path, err);
  }
  Status st = WriteAll(tmp->fd, data, path);
  if (!st.ok()) {
    DiscardTemp(*tmp);
    return st;
  }
  return CommitTemp(*tmp, path);
}

Status MkdirP(const std::string& path, mode_t perm) {
  std::string cleaned = path::Clean(path);
  std::vector<std::string> missing;
  for (std::string p = cleaned;; p = path::Dir(p)) {
    struct stat st;
    if (::stat(p.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return PathError("mkdir", p, ENOTDIR);
      break;
    }
    if (errno != ENOENT) return PathError("stat", p, errno);
    missing.push_back(p);
    if (path::Dir(p) == p) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), perm) != 0) {
      int err = errno;
      struct stat st;
      if (err == EEXIST && ::stat(it->c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return PathError("mkdir", *it, err);
    }
  }
  return Ok();
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return PathError("open", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return PathError("readdirent", dir, err);
  std::sort(names.begin(), names.end());
  return names;
}

namespace {

Status WalkAt(const std::string& path, const struct stat& st, const WalkFunc& visit) {
  MERROW_RETURN_IF_ERROR(visit(path, st));
  if (!S_ISDIR(st.st_mode)) return Ok();
  auto names = ReadDirNames(path);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    std::string child = path::Join(path, n);
    auto cst = Lstat(child);
    if (!cst.ok()) return cst.error();
    MERROW_RETURN_IF_ERROR(WalkAt(child, *cst, visit));
  }
  return Ok();
}

}  // namespace

Status Walk(const std::string& root, const WalkFunc& visit) {
  auto st = Lstat(root);
  if (!st.ok()) return st.error();
  return WalkAt(root, *st, visit);
}

std::string FileModeString(mode_t mode) {
  std::string s;
  if (S_ISDIR(mode)) s += 'd';
  if (S_ISLNK(mode)) s += 'L';
  if (S_ISBLK(mode) || S_ISCHR(mode)) s += 'D';
  if (S_ISFIFO(mode)) s += 'p';
  if (S_ISSOCK(mode)) s += 'S';
  if (mode & S_ISUID) s += 'u';
  if (mode & S_ISGID) s += 'g';
  if (S_ISCHR(mode)) s += 'c';
  if (mode & S_ISVTX) s += 't';
  if (s.empty()) s += '-';
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (mode & (1 << (8 - i))) ? rwx[i] : '-';
  return s;
}

}  // namespace merrow::base
