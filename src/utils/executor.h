// SysExecutor: every program the agent starts on its host and every edit of a
// host file goes through this interface.
//
// SystemExecutor acts on the host; EmptySystemExecutor only records what it is
// asked to do (detached test mode). The agent's start-up picks them once
// (ChooseExecutors) and hands them to the parts that use them. One executor
// object serves many concurrent calls.
#pragma once

#include <sys/types.h>

#include <istream>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/regex.h"
#include "base/result.h"
#include "utils/command.h"
#include "utils/os_error.h"
#include "utils/process.h"

namespace merrow::utils {

// What Execute returns: the output bytes, and the run's error. On failure the
// output is still there (see SystemExecutor::Execute).
struct CommandOutput {
  std::string output;
  base::Status status;
  bool ok() const { return status.ok(); }
  const base::Error& error() const { return status.error(); }
};

struct Owner {
  int uid = -1;
  int gid = -1;
};

class SysExecutor {
 public:
  virtual ~SysExecutor() = default;
  // Gives every entry of the tree below `path` (the path itself first) the
  // owner uid:gid; symbolic links get the owner themselves, their targets are
  // never touched or followed. The trees are unpacked archives: a device
  // node, FIFO or socket in one is refused ("<path> is a device node, FIFO or
  // socket; ...") before it gets an owner.
  virtual base::Status ChownRecursive(const std::string& path, int uid, int gid) = 0;
  // Fetches `url` into `filepath` with an HTTP GET. `ctx` (may be null) bounds
  // the whole download.
  virtual base::Status DownloadFile(const base::ContextPtr& ctx, const std::string& filepath,
                                    const std::string& url) = 0;
  // Runs the command until one run succeeds or it gives up.
  virtual CommandOutput Execute(const SystemCommand& cmd, bool combineOutput) = 0;
  // Owner of the path, following symbolic links.
  virtual base::Result<Owner> GetOwner(const std::string& path) = 0;
  // Inserts `insertedString` right after the first match of `reg` in the file.
  virtual base::Status InsertStringAfterRegInFile(const std::string& filepath, const std::string& insertedString,
                                                  const base::Regex& reg) = 0;
  // Creates the directory with its missing parents; an existing path fails with
  // the already-exists error (IsExist). uid or gid -1: the owner is not changed.
  virtual base::Status MkdirAll(const std::string& path, int uid, int gid, mode_t perm) = 0;
  // Replaces every match of `match` in the file; "$1", "${name}" in the
  // replacement stand for submatches.
  virtual base::Status Sed(const std::string& file, const std::string& replacementString, const base::Regex& match) = 0;
  // Sed on every non-directory entry of the tree below `root`, in lexical order.
  virtual base::Status SeekAndSed(const std::string& root, const std::string& replacementString,
                                  const base::Regex& match) = 0;
};

using SysExecutorPtr = std::shared_ptr<SysExecutor>;

// Acts on the host. Holds no state but its logger.
//
// Files are rewritten safely: Sed, SeekAndSed and InsertStringAfterRegInFile
// write a new file beside the original (same directory, same mode and owner)
// and rename it over the original, so a failure never leaves a truncated file.
class SystemExecutor : public SysExecutor {
 public:
  explicit SystemExecutor(base::LoggerPtr log);

  base::Status ChownRecursive(const std::string& path, int uid, int gid) override;
  base::Status DownloadFile(const base::ContextPtr& ctx, const std::string& filepath, const std::string& url) override;
  CommandOutput Execute(const SystemCommand& cmd, bool combineOutput) override;
  base::Result<Owner> GetOwner(const std::string& path) override;
  base::Status InsertStringAfterRegInFile(const std::string& filepath, const std::string& insertedString,
                                          const base::Regex& reg) override;
  base::Status MkdirAll(const std::string& path, int uid, int gid, mode_t perm) override;
  base::Status Sed(const std::string& file, const std::string& replacementString, const base::Regex& match) override;
  base::Status SeekAndSed(const std::string& root, const std::string& replacementString,
                          const base::Regex& match) override;

  // Everything the reader yields with every match replaced, or the read failure.
  base::Result<std::string> ReplaceContent(std::istream& input, const base::Regex& match,
                                           const std::string& replacement) const;
  // `input` with every match replaced.
  std::string Replace(const base::Regex& match, const std::string& input, const std::string& replacement) const;

  const base::LoggerPtr Log;

 private:
  CommandOutput RunOnce(const SystemCommand& cmd, bool combineOutput);
};

// Records what it is asked to do and acts on nothing (detached test mode).
// Safe for concurrent use: the record is guarded by a lock.
class EmptySystemExecutor : public SysExecutor {
 public:
  // The output of every Execute.
  static constexpr std::string_view kDetachedOutput = "skipping this command because we are detached";

  base::Status ChownRecursive(const std::string& path, int uid, int gid) override;
  base::Status DownloadFile(const base::ContextPtr& ctx, const std::string& filepath, const std::string& url) override;
  CommandOutput Execute(const SystemCommand& cmd, bool combineOutput) override;
  // Always 0:0.
  base::Result<Owner> GetOwner(const std::string& path) override;
  base::Status InsertStringAfterRegInFile(const std::string& filepath, const std::string& insertedString,
                                          const base::Regex& reg) override;
  base::Status MkdirAll(const std::string& path, int uid, int gid, mode_t perm) override;
  // Records a command "a_sed" with the arguments [replacementString, pattern].
  base::Status Sed(const std::string& file, const std::string& replacementString, const base::Regex& match) override;
  // Records a command "a_s_sed" with the arguments [replacementString, pattern].
  base::Status SeekAndSed(const std::string& root, const std::string& replacementString,
                          const base::Regex& match) override;

  // A copy of every command recorded so far, in call order.
  std::vector<SystemCommand> Executed() const;

  int Count = 0;  // kept for callers that read it; nothing changes it

 private:
  void Record(SystemCommand cmd) EXCLUDES(mu_);
  mutable base::Mutex mu_;
  std::vector<SystemCommand> executed_ GUARDED_BY(mu_);
};

// The executor for host work: a new EmptySystemExecutor when
// test.detached-from-virelo is set, else a new SystemExecutor logging to `log`.
// Reads the setting on every call. Only a composition root (the agent's
// start-up, a test's set-up) calls it.
SysExecutorPtr GetExecutor(base::LoggerPtr log);

// The two executors of the follower services.
struct HostExecutors {
  // Acts on the host even in the detached test mode (agent installs, the
  // Api service).
  SysExecutorPtr real;
  // GetExecutor's: in the detached test mode it only records.
  SysExecutorPtr detachedOrReal;
};

// A new SystemExecutor and GetExecutor's, both logging to `log`.
HostExecutors ChooseExecutors(const base::LoggerPtr& log);

}  // namespace merrow::utils
