// Copying and moving files with their owner and mode, and copying trees.
// Stateless free functions; safe to call from any thread.
#pragma once

#include <string>

#include "base/logger.h"
#include "base/result.h"

namespace merrow::utils {

class SysExecutor;

// Copies one regular file's bytes to `dstFile`; with preserveOwnership the
// target gets the source's owner (as `owners` reports it) and mode.
//
// The copy is written to a new file beside the target, readable by its owner
// only, and renamed over the target once its owner and mode are set: other
// users never see a partial copy or a copy with a wider mode, and a failure
// leaves the target as it was. Without preserveOwnership an existing target
// keeps its mode and owner; a new one gets mode 0666 before the umask. The
// source is opened first, and copying a file onto itself (or onto a hard link
// of it) leaves it untouched.
base::Status Copy(const base::LoggerPtr& log, SysExecutor& owners, const std::string& srcFile,
                  const std::string& dstFile, bool preserveOwnership);

// Copies the tree below `scrDir` into `dest` (created when missing; merged
// into when present), keeping owners and modes; symbolic links are copied as
// links with the same target text. Stops at the first failure and leaves what
// was copied so far.
base::Status CopyDirectory(const base::LoggerPtr& log, SysExecutor& owners, const std::string& scrDir,
                           const std::string& dest);

// Moves one file by copying it (owner and mode included) and deleting the
// source. Succeeds without doing anything when only the target exists, or
// when both paths name the same directory entry.
base::Status Move(const base::LoggerPtr& log, SysExecutor& owners, const std::string& srcFilepath,
                  const std::string& tgtFilepath);

}  // namespace merrow::utils
