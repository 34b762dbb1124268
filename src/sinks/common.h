// Helpers shared by the sink kinds (not part of the package's interface).
#pragma once

#include <sys/types.h>

#include <functional>
#include <source_location>
#include <string>

#include "base/context.h"
#include "base/fs.h"
#include "base/logger.h"
#include "base/result.h"

namespace merrow::sinks {
class Sink;
}  // namespace merrow::sinks

namespace merrow::sinks::internal {

// Whether the object name lies under the remote path `p`: equal to it (a
// trailing "/" of p ignored) or starting with it followed by "/". Every name
// is under the empty path.
bool UnderPath(const std::string& name, const std::string& p);

// Go's filepath.Rel on cleaned, slash-separated paths: the name of `target`
// relative to `base` ("../x" when it lies outside). Both must be relative or
// both absolute.
std::string RelPath(const std::string& base, const std::string& target);

// The local path of `object` listed under `source`, below `destination`;
// an error naming the object when the cleaned path would leave the cleaned
// destination.
base::Result<std::string> LocalPathFor(const std::string& destination, const std::string& object,
                                       const std::string& source);

// Creates the missing parents of `path` with `dir_mode` and creates or
// truncates the file with mode 0666 (both before the umask). Whatever stands
// at `path` must be a regular file: a symbolic link is not followed, and a
// named pipe or device is refused at once instead of blocking the open
// (base::OpenRegularFile). Returns the open descriptor.
base::Result<base::UniqueFd> CreateLocalFile(const std::string& path, mode_t dir_mode);

// Closes `fd` and reports a failure to close as a PathError for `path`.
base::Status Close(base::UniqueFd& fd, const std::string& path);

// Called for a file below a walk's root with its path and its path relative
// to the root.
using FileVisitor = std::function<base::Status(const std::string& local, const std::string& rel)>;
// A walk over the files below `root`: the first error, of the walk or of
// `fn`, is returned unchanged.
using TreeWalk = std::function<base::Status(const std::string& root, const FileVisitor& fn)>;

// The walk of CopyFilesToRemoteRecursive: every entry below `source` that is
// not a directory, depth-first in lexical order, with its path relative to
// `source`. The first error, of the walk or of `fn`, is returned unchanged.
base::Status WalkFiles(const std::string& source, const FileVisitor& fn);

// The upload of CopyFilesToRemoteRecursive: every file that `walk` finds
// below `source_directory` goes through sink.CopyFileToRemote to
// `target_directory` joined with its relative path, and `copied(local,
// target)` runs after each (the kind's log line). The first failure ends it
// and is returned unchanged; the files uploaded before it stay.
base::Status UploadTree(Sink& sink, const base::ContextPtr& ctx, const std::string& source_directory,
                        const std::string& target_directory,
                        const std::function<void(const std::string& local, const std::string& target)>& copied,
                        const TreeWalk& walk = WalkFiles);

// Logs `message` at error level with the error as the field "error".
void LogError(const base::LoggerPtr& log, const std::string& message, const base::Error& err,
              std::source_location loc = std::source_location::current());

}  // namespace merrow::sinks::internal
