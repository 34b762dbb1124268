#include "sinks/docker_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

#include "base/format.h"
#include "base/mutex.h"
#include "base/path.h"
#include "configuration/configuration.h"
#include "sinks/common.h"
#include "base/fs.h"
#include "base/os_error.h"

namespace merrow::sinks {

namespace {

base::Mutex g_base_mu;
std::optional<std::string> g_base_override GUARDED_BY(g_base_mu);


base::Status WriteAll(int fd, const std::string& path, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return base::PathError("write", path, errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return base::Ok();
}


// The walk of both directions: every regular file strictly below `root`,
// depth-first in lexical order, with its path relative to `root`. Links are
// not followed; a named pipe, a link, a socket or a device below the root is
// skipped with a warning (opening one could block or lead out of the tree),
// and so is a root that is no directory, which has nothing below it. The
// first error, of the walk or of `fn`, is returned unchanged.
base::Status WalkRegularFiles(const base::LoggerPtr& log, const std::string& root, const internal::FileVisitor& fn) {
  return base::Walk(root, [&](const std::string& path, const struct stat& st) -> base::Status {
    if (S_ISDIR(st.st_mode)) return base::Ok();
    if (path == root) {
      log->Warnf("Not copying from %s: it is a %s, not a directory", path, base::FileKind(st.st_mode));
      return base::Ok();
    }
    if (!S_ISREG(st.st_mode)) {
      log->Warnf("Skipping %s: it is a %s, not a regular file", path, base::FileKind(st.st_mode));
      return base::Ok();
    }
    return fn(path, internal::RelPath(root, path));
  });
}

}  // namespace

void SetDockerSinkBaseTargetForTesting(std::optional<std::string> base) {
  base::MutexLock lock(g_base_mu);
  g_base_override = std::move(base);
}

std::string DockerSink::BaseTarget() const {
  base::MutexLock lock(g_base_mu);
  return g_base_override.value_or("/home/sink");
}

base::Status DockerSink::CopyToRemote(const base::ContextPtr&, Reader& content, const std::string& target) {
  Log->Debugf("Copying to %s", target);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  const std::string parent = base::path::Dir(target);
  Log->Debugf("Creating parent directory %s", parent);
  if (auto st = base::MkdirP(parent, 0777); !st.ok()) return base::Errorf("failed creating parent dir: %w", st.error());
  base::Result<base::UniqueFd> opened = base::OpenRegularFile(target, O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (!opened.ok()) return opened.error();
  base::UniqueFd out = std::move(*opened);
  // Reads of up to 1024 bytes, gathered in a 4096-byte write buffer.
  std::string wbuf;
  wbuf.reserve(4096);
  char rbuf[1024];
  for (;;) {
    auto n = content.Read(rbuf, sizeof rbuf);
    if (!n.ok()) return n.error();
    if (*n == 0) break;
    if (wbuf.size() + *n > 4096) {
      MERROW_RETURN_IF_ERROR(WriteAll(out.get(), target, wbuf.data(), wbuf.size()));
      wbuf.clear();
    }
    wbuf.append(rbuf, *n);
  }
  MERROW_RETURN_IF_ERROR(WriteAll(out.get(), target, wbuf.data(), wbuf.size()));
  return internal::Close(out, target);
}

base::Status DockerSink::CopyFileToRemote(const base::ContextPtr& ctx, const std::string& local_file,
                                          const std::string& target) {
  base::Result<base::UniqueFd> in = base::OpenRegularFile(local_file, O_RDONLY);
  if (!in.ok()) return base::Errorf("failed to upload file %s to %s Reason: %w", local_file, target, in.error());
  FdReader reader(in->get(), local_file, 4096);
  return CopyToRemote(ctx, reader, target);
}

base::Status DockerSink::CopyFilesToRemoteRecursive(const base::ContextPtr& ctx, const std::string& source_directory,
                                                    const std::string& target_directory) {
  Log->Debugf("Starting copying recursively from %s", source_directory);
  MERROW_RETURN_IF_ERROR(internal::UploadTree(
      *this, ctx, source_directory, target_directory,
      [&](const std::string& local, const std::string& target) { Log->Infof("Finished copying %s to %s", local, target); },
      [&](const std::string& root, const internal::FileVisitor& fn) { return WalkRegularFiles(Log, root, fn); }));
  Log->Infof("Finished copying all files from %s to %s", source_directory, target_directory);
  return base::Ok();
}

base::Status DockerSink::CopyFilesToRemote(const std::string& source_directory, const std::string& target_directory) {
  return CopyFilesToRemoteRecursive(base::Context::Background(), source_directory, target_directory);
}

base::Status DockerSink::CopyToLocal(const base::ContextPtr&, const std::string& source,
                                     const std::string& destination) {
  Log->Infof("Downloading recursively from %s to %s", source, destination);
  auto st = WalkRegularFiles(Log, source, [&](const std::string& local, const std::string& rel) -> base::Status {
    // Unreadable entries are left out, and so is one that is no longer a
    // regular file when it is opened.
    base::Result<base::UniqueFd> opened = base::OpenRegularFile(local, O_RDONLY);
    if (!opened.ok()) return base::Ok();
    base::UniqueFd in = std::move(*opened);
    std::string target = base::path::Join(destination, rel);
    auto out_fd = internal::CreateLocalFile(target, 0777);
    if (!out_fd.ok()) return out_fd.error();
    base::UniqueFd out = std::move(*out_fd);
    char buf[64 * 1024];
    for (;;) {
      ssize_t r = ::read(in.get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return base::PathError("read", local, errno);
      if (r == 0) break;
      MERROW_RETURN_IF_ERROR(WriteAll(out.get(), target, buf, static_cast<size_t>(r)));
    }
    Log->Infof("Finished copying %s to %s", local, target);
    return internal::Close(out, target);
  });
  if (!st.ok()) return base::Errorf("failed to copy all files from %s to %s; Reason: %w", source, destination, st.error());
  Log->Infof("Finished copying all files from %s to %s", source, destination);
  return base::Ok();
}

base::Result<std::string> DockerSink::CatRemoteFile(const base::ContextPtr&, const std::string& path) {
  return base::ReadWholeFile(path);
}

base::Status DockerSink::DeleteRemote(const base::ContextPtr&, const std::string& path) {
  // Removes the tree without following links inside it.
  std::vector<std::pair<std::string, bool>> entries;  // path, is directory
  auto st = base::Walk(path, [&](const std::string& p, const struct stat& s) {
    entries.emplace_back(p, S_ISDIR(s.st_mode));
    return base::Ok();
  });
  if (!st.ok()) {
    if (base::IsNotExist(st.error())) return base::Ok();
    return st.error();
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    int rc = it->second ? ::rmdir(it->first.c_str()) : ::unlink(it->first.c_str());
    if (rc != 0 && errno != ENOENT) return base::PathError(it->second ? "rmdir" : "unlink", it->first, errno);
  }
  return base::Ok();
}

}  // namespace merrow::sinks
