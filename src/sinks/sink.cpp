/*
 * Feeds uploads with bytes and translates between backups, remote object names and local files. A
 * reader is drained by repeated Read calls until it returns 0. On the way up, UploadTree joins
 * each walked entry's relative path to a remote directory; on the way down, LocalPathFor reverses
 * this through NormalizeObjectPath and RelPath and refuses names that leave the destination. These
 * path functions work on text alone, so links on disk play no part in their answers. SinkDestroyer
 * ends the life of a sink that has been handed out.
 */
#include "sinks/sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "sinks/common.h"
#include "base/fs.h"
#include "base/os_error.h"

namespace merrow::sinks {

// ---- readers ----

base::Result<size_t> StringReader::Read(char* buf, size_t n) {
  // At the end of the text k becomes 0, which is the end-of-stream answer. Five bytes read with n
  // = 3 give 3, then 2, then 0.
  size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

// A buffer_size of 0 or 1 gives a one-byte buffer, which all non-empty requests bypass.
FdReader::FdReader(int fd, std::string path, size_t buffer_size)
    : fd_(fd), path_(std::move(path)), buf_(std::max<size_t>(buffer_size, 1), '\0') {}

base::Result<size_t> FdReader::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  // The descriptor is read only once the buffer is drained, so bytes keep their order and a call
  // may return less than asked: with 100 bytes buffered, a request for 500 gets 100.
  if (begin_ == end_) {
    // A request as large as the buffer bypasses it, as a buffered reader does.
    char* into = n >= buf_.size() ? buf : buf_.data();
    size_t want = n >= buf_.size() ? n : buf_.size();
    ssize_t r;
    // A signal that interrupts the read before any data arrives is not a failure, so the call is
    // repeated.
    do {
      r = ::read(fd_, into, want);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return base::PathError("read", path_, errno);
    if (into == buf) return static_cast<size_t>(r);
    begin_ = 0;
    end_ = static_cast<size_t>(r);
    if (r == 0) return size_t{0};
  }
  size_t k = std::min(n, end_ - begin_);
  std::memcpy(buf, buf_.data() + begin_, k);
  begin_ += k;
  return k;
}

// ---- destroy on every way out ----

void SinkDestroyer::operator()(Sink* s) const {
  if (s == nullptr) return;
  // Destroy must come before delete. A deleter cannot return an error, so a failure is only logged
  // and the memory is freed either way.
  auto st = s->Destroy();
  if (!st.ok() && log) log->Errorf("failed to destroy backup sink; reason: %v", st.error());
  delete s;
}

// ---- paths ----

std::string NormalizeObjectPath(const std::string& object, const std::string& prefix) {
  std::string rel = internal::RelPath(base::path::Clean(prefix), base::path::Clean(object));
  // Equal paths would give ".", which names no file. The base name comes from the object as
  // listed, not cleaned, so "p/sql/." still yields "." and LocalPathFor refuses it.
  if (rel == ".") return base::path::Base(object);
  return rel;
}

std::string GetBackupSinkBaseTarget(const Sink& sink, const agent_state::Backup& backup) {
  return base::path::Join(sink.BaseTarget(), std::to_string(backup.Id));
}

std::string GetVireloBackupSinkBaseTarget(const Sink& sink, const agent_state::Backup& backup, int32_t node_id) {
  return base::path::Join(GetBackupSinkBaseTarget(sink, backup), "virelo", std::to_string(node_id));
}

// ---- shared helpers ----

namespace internal {

namespace {

// Splits at slashes and drops empty elements, so "/a//b/" gives a and b. The views point into the
// text behind `p`, which must outlive them.
std::vector<std::string_view> Elements(std::string_view p) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    if (j > i) out.push_back(p.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

}  // namespace

bool UnderPath(const std::string& name, const std::string& p) {
  std::string_view dir = p;
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  // An empty `p` matches all names, while one made only of slashes matches just the names that
  // begin with it.
  if (dir.empty()) return p.empty() || name.starts_with(p);
  if (name == dir) return true;
  // The slash after the prefix is what keeps b/70 out of b/7; the size test keeps that index in
  // range.
  return name.size() > dir.size() && name.compare(0, dir.size(), dir) == 0 && name[dir.size()] == '/';
}

// Drops the leading elements both paths share, then climbs once for each base element left and
// descends into the rest of the target. From p/sql to x nothing is shared, which gives "../../x".
std::string RelPath(const std::string& base, const std::string& target) {
  std::string b = base::path::Clean(base);
  std::string t = base::path::Clean(target);
  if (b == t) return ".";
  std::vector<std::string_view> be = b == "." ? std::vector<std::string_view>{} : Elements(b);
  std::vector<std::string_view> te = t == "." ? std::vector<std::string_view>{} : Elements(t);
  size_t common = 0;
  while (common < be.size() && common < te.size() && be[common] == te[common]) ++common;
  std::string out;
  for (size_t i = common; i < be.size(); ++i) out += out.empty() ? ".." : "/..";
  for (size_t i = common; i < te.size(); ++i) {
    if (!out.empty()) out += "/";
    out += te[i];
  }
  return out.empty() ? "." : out;
}

base::Result<std::string> LocalPathFor(const std::string& destination, const std::string& object,
                                       const std::string& source) {
  const std::string dest = base::path::Clean(destination);
  const std::string local = base::path::Join(dest, NormalizeObjectPath(object, source));
  // A bare prefix test would not do: p/sql/../sql2/x under p/sql becomes /stage/sql2/x, which
  // begins with /stage/sql, and only the missing slash gives it away. The destination itself is
  // refused too. For "/" no second slash follows, so any longer path counts as inside.
  const bool inside = dest == "/" ? local.size() > 1 : (local.size() > dest.size() && local.starts_with(dest) &&
                                                        local[dest.size()] == '/');
  if (!inside) {
    return base::Errorf("object %q would be written to %q, which is not inside the destination %q", object, local,
                        dest);
  }
  return local;
}

base::Result<base::UniqueFd> CreateLocalFile(const std::string& path, mode_t dir_mode) {
  // The parent directories come first because O_CREAT makes only the file itself.
  MERROW_RETURN_IF_ERROR(base::MkdirP(base::path::Dir(path), dir_mode));
  return base::OpenRegularFile(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
}

base::Status Close(base::UniqueFd& fd, const std::string& path) {
  // Release gives up ownership before the close, so the descriptor is not closed a second time
  // even when this fails. Closing explicitly lets a late write error reach the caller.
  if (::close(fd.Release()) != 0) return base::PathError("close", path, errno);
  return base::Ok();
}

base::Status WalkFiles(const std::string& source, const FileVisitor& fn) {
  return base::Walk(source, [&](const std::string& p, const struct stat& st) -> base::Status {
    // Only directories are dropped here; other kinds of entry the walk yields reach `fn`, which
    // has to deal with them.
    if (S_ISDIR(st.st_mode)) return base::Ok();
    return fn(p, RelPath(source, p));
  });
}

base::Status UploadTree(Sink& sink, const base::ContextPtr& ctx, const std::string& source_directory,
                        const std::string& target_directory,
                        const std::function<void(const std::string& local, const std::string& target)>& copied,
                        const TreeWalk& walk) {
  // The walk is passed in, so the caller decides which entries are visited. `copied` runs only
  // after an upload succeeded, and a failed upload is handed back to the walk as its error.
  return walk(source_directory, [&](const std::string& local, const std::string& rel) -> base::Status {
    const std::string target = base::path::Join(target_directory, rel);
    MERROW_RETURN_IF_ERROR(sink.CopyFileToRemote(ctx, local, target));
    copied(local, target);
    return base::Ok();
  });
}

void LogError(const base::LoggerPtr& log, const std::string& message, const base::Error& err,
              std::source_location loc) {
  // The level is checked before the message is built. The given `loc` is logged in place of this
  // helper's own position.
  if (!log || !log->Enabled(base::LogLevel::Error)) return;
  log->Write(base::LogLevel::Error, loc, message + "\t{\"error\": " + base::Quote(err.Text()) + "}");
}

}  // namespace internal

}  // namespace merrow::sinks
