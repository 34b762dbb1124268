/*
 * Copies and moves files, and copies trees, replacing a target in one step instead of writing into
 * it. Copy is the core: it fills a temporary file beside the target, sets owner and mode through
 * the descriptor, and commits last. CopyDirectory walks a tree depth first and hands entries that
 * are neither links nor directories to Copy; Move is Copy followed by unlink, guarded by path
 * comparisons. No state is kept between calls.
 */
#include "utils/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "base/format.h"
#include "base/path.h"
#include "utils/executor.h"
#include "utils/fs_util.h"
#include "utils/os_error.h"

namespace merrow::utils {

namespace {

base::LoggerPtr OrNop(const base::LoggerPtr& log) { return log ? log : base::Logger::NewNop(); }

// Copies from the current offset of `in` until read reports end of file, up to 128 KiB (1 << 17)
// at a time. The two paths serve only the error texts, so Copy can pass the caller's target name
// instead of the temporary one.
base::Status CopyBytes(int in, const std::string& src, int out, const std::string& dst) {
  char buf[1 << 17];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n == 0) return base::Ok();
    if (n < 0) {
      if (errno == EINTR) continue;
      return PathError("read", src, errno);
    }
    const char* p = buf;
    size_t left = static_cast<size_t>(n);
    // write may take fewer bytes than offered: of 131072 bytes it might take 100000, and the next
    // round offers the remaining 31072. An interrupted call is repeated with `p` and `left`
    // unchanged.
    while (left > 0) {
      ssize_t w = ::write(out, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return PathError("write", dst, errno);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
}

// The path of a directory entry with its directory resolved; the last element
// is kept as it is (a link stays the link).
std::string CanonicalEntry(const std::string& p) {
  char buf[PATH_MAX];
  std::string dir = base::path::Dir(p);
  if (::realpath(dir.c_str(), buf) == nullptr) return base::path::Clean(p);
  return base::path::Join(buf, base::path::Base(p));
}

// The file a path finally names, every link resolved.
std::string CanonicalFile(const std::string& p) {
  char buf[PATH_MAX];
  // realpath fails for a target that does not exist yet, so the comparison in Move falls back to
  // its entry path.
  if (::realpath(p.c_str(), buf) == nullptr) return CanonicalEntry(p);
  return buf;
}

base::Status CreateIfNotExists(const base::LoggerPtr& log, const std::string& dir, mode_t perm) {
  auto exists = Exists(dir);
  if (!exists.ok()) return exists.error();
  if (*exists) {
    log->Debugf("dir '%s' already exists", dir);
    return base::Ok();
  }
  base::Status st = MkdirP(dir, perm);
  if (!st.ok()) return base::Errorf("failed to create directory: '%s', error: '%w'", dir, st.error());
  log->Infof("ran mkdirall for dir %s", dir);
  return base::Ok();
}

base::Status CopySymLink(const base::LoggerPtr& log, const std::string& source, const std::string& dest) {
  log->Infof("copying over symlink from %s to %s", source, dest);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(source.c_str(), buf, sizeof buf);
  if (n < 0) return PathError("readlink", source, errno);
  // readlink adds no terminating NUL, so the length has to come from its result.
  std::string target(buf, static_cast<size_t>(n));
  if (::symlink(target.c_str(), dest.c_str()) != 0) {
    // Saved at once, because building the message may change errno.
    int err = errno;
    return base::Error::WithKind(base::Sprintf("symlink %s %s: %s", target, dest, ErrnoText(err)), OsErrno{err});
  }
  return base::Ok();
}

}  // namespace

base::Status Copy(const base::LoggerPtr& log_in, SysExecutor& owners, const std::string& srcFile,
                  const std::string& dstFile, bool preserveOwnership) {
  base::LoggerPtr log = OrNop(log_in);
  log->Debugf("Copying %s to %s", srcFile, dstFile);

  // The source first: a missing source must not cost the target anything.
  const base::UniqueFd in(::open(srcFile.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return PathError("open", srcFile, errno);
  struct stat src_st;
  // Taken from the open descriptor, so the mode and inode belong to the file being read even if
  // the path is renamed meanwhile.
  if (::fstat(in.get(), &src_st) != 0) return PathError("stat", srcFile, errno);

  Owner owner;
  if (preserveOwnership) {
    auto o = owners.GetOwner(srcFile);
    if (!o.ok()) return base::Errorf("could not get ownership of file %s; reason %w", srcFile, o.error());
    owner = *o;
  }

  // A link at the target is followed, as writing through it would.
  const std::string target = ResolveLinkTarget(dstFile);
  struct stat dst_st;
  bool dst_exists = ::stat(target.c_str(), &dst_st) == 0;
  if (!dst_exists && errno != ENOENT) return PathError("stat", dstFile, errno);
  // Both numbers are needed, since an inode number is unique only within one file system. The test
  // also catches hard links, which no comparison of paths would.
  if (dst_exists && dst_st.st_dev == src_st.st_dev && dst_st.st_ino == src_st.st_ino) {
    // Source and target are one file: its bytes, owner and mode are in place.
    log->Infof("Successfully copied %s to %s", srcFile, dstFile);
    return base::Ok();
  }

  // A new target without preserved ownership gets 0666 before the umask; in
  // every other case the copy stays private until its final owner and mode are set.
  const bool plain_new = !preserveOwnership && !dst_exists;
  auto tmp = CreateTempBeside(target, plain_new ? 0666 : 0600);
  if (!tmp.ok()) return tmp.error();
  base::Status st = CopyBytes(in.get(), srcFile, tmp->fd, dstFile);
  if (!st.ok()) {
    DiscardTemp(*tmp);
    return st;
  }
  if (preserveOwnership) {
    // The owner goes first because a change of owner can clear the set-user-ID and set-group-ID
    // bits; in the other order a mode of 04750 could end as 0750.
    if (::fchown(tmp->fd, static_cast<uid_t>(owner.uid), static_cast<gid_t>(owner.gid)) != 0) {
      // The error is built before DiscardTemp runs, while errno still belongs to the failed call.
      base::Error cause = PathError("chown", dstFile, errno);
      DiscardTemp(*tmp);
      return base::Errorf("failed to chown %s; reason %w", dstFile, cause);
    }
    // The mask drops the file type and keeps permissions and special bits: a regular file's
    // st_mode of 0104750 becomes 04750.
    if (::fchmod(tmp->fd, src_st.st_mode & 07777) != 0) {
      base::Error cause = PathError("chmod", dstFile, errno);
      DiscardTemp(*tmp);
      return base::Errorf("failed to chmod %s to %s; reason %w", dstFile, FileModeString(src_st.st_mode), cause);
    }
  } else if (dst_exists) {
    // The target keeps its own owner and mode, as an overwrite in place would.
    if (::fchown(tmp->fd, dst_st.st_uid, dst_st.st_gid) != 0 || ::fchmod(tmp->fd, dst_st.st_mode & 07777) != 0) {
      base::Error cause = PathError("chmod", dstFile, errno);
      DiscardTemp(*tmp);
      return cause;
    }
  }
  MERROW_RETURN_IF_ERROR(CommitTemp(*tmp, target));
  log->Infof("Successfully copied %s to %s", srcFile, dstFile);
  return base::Ok();
}

base::Status CopyDirectory(const base::LoggerPtr& log_in, SysExecutor& owners, const std::string& scrDir,
                           const std::string& dest) {
  base::LoggerPtr log = OrNop(log_in);
  MERROW_RETURN_IF_ERROR(CreateIfNotExists(log, dest, 0755));
  auto names = ReadDirNames(scrDir);
  if (!names.ok()) return names.error();
  for (const std::string& n : *names) {
    const std::string source_path = base::path::Join(scrDir, n);
    const std::string dest_path = base::path::Join(dest, n);
    // Lstat describes a link itself, so a link to a directory is copied as a link and not
    // descended into.
    auto info = Lstat(source_path);
    if (!info.ok()) return info.error();
    const bool is_link = S_ISLNK(info->st_mode);
    if (is_link) {
      log->Infof("filemode of sourcePath %s is os.ModeSymlink", source_path);
      MERROW_RETURN_IF_ERROR(CopySymLink(log, source_path, dest_path));
    } else if (S_ISDIR(info->st_mode)) {
      log->Infof("filemode of sourcePath %s is os.ModeDir", source_path);
      // A new directory starts with 0755 and gets its source's owner and mode only after the
      // recursion. A read-only mode such as 0555 set now could stop an unprivileged caller from
      // filling it.
      MERROW_RETURN_IF_ERROR(CreateIfNotExists(log, dest_path, 0755));
      MERROW_RETURN_IF_ERROR(CopyDirectory(log, owners, source_path, dest_path));
    } else {
      log->Infof("filemode of sourcePath %s is default", source_path);
      MERROW_RETURN_IF_ERROR(Copy(log, owners, source_path, dest_path, true));
    }
    // lchown acts on a link itself, but chmod follows it and would change the file it names, hence
    // the is_link test below. The owner again comes before the mode, to keep the special bits.
    if (::lchown(dest_path.c_str(), info->st_uid, info->st_gid) != 0) return PathError("lchown", dest_path, errno);
    if (!is_link && ::chmod(dest_path.c_str(), info->st_mode & 07777) != 0) {
      return PathError("chmod", dest_path, errno);
    }
  }
  return base::Ok();
}

base::Status Move(const base::LoggerPtr& log_in, SysExecutor& owners, const std::string& srcFilepath,
                  const std::string& tgtFilepath) {
  base::LoggerPtr log = OrNop(log_in);
  auto src_exists = Exists(srcFilepath);
  if (!src_exists.ok()) return src_exists.error();
  if (*src_exists) {
    // When the source entry is the target itself, or the file the target
    // finally names, deleting it would delete the only copy: the file is
    // already where it should be.
    const std::string src_entry = CanonicalEntry(srcFilepath);
    if (src_entry == CanonicalEntry(tgtFilepath) || src_entry == CanonicalFile(tgtFilepath)) return base::Ok();
    // A failed copy returns here, before the unlink, so the source stays. For two hard links to
    // one file the paths differ and this point is reached; Copy then changes nothing and the
    // unlink removes just one of the names.
    MERROW_RETURN_IF_ERROR(Copy(log, owners, srcFilepath, tgtFilepath, true));
    log->Debugf("Deleting file '%s'", srcFilepath);
    if (::unlink(srcFilepath.c_str()) != 0) {
      return base::Errorf("failed to delete file '%s'; reason: %w", srcFilepath, PathError("remove", srcFilepath, errno));
    }
    return base::Ok();
  }
  // With the source gone, an existing target is taken as the result of an earlier run, which makes
  // Move repeatable.
  auto tgt_exists = Exists(tgtFilepath);
  if (!tgt_exists.ok()) return tgt_exists.error();
  if (*tgt_exists) return base::Ok();
  return base::Errorf("neither source file '%s' nor target file '%s' exist", srcFilepath, tgtFilepath);
}

}  // namespace merrow::utils
