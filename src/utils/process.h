// Running one host program without a shell; used by SystemExecutor.
//
// The program runs in a process group of its own, with standard input from
// /dev/null and none of the agent's descriptors besides the three standard
// ones. When the context ends before the run is over, the whole group is
// killed with SIGKILL (so a child of a wrapper script dies with it) and reading
// stops after a short grace even if a process outside the group still holds the
// output pipe. Combined output uses one pipe for standard output and standard
// error, so it keeps the order in which the program wrote.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace merrow::utils {

// The payload of a run's failure when the process ended: its exit status, or
// -1 when a signal ended it.
struct ExitError {
  int exit_status = 0;
};

// The exit status carried anywhere in the error's chain, if any.
std::optional<int> ExitStatusOf(const base::Error& e);

// A bare name is looked up in the agent's PATH; a name with a slash is
// returned unchanged. Fails with `exec: "name": executable file not found in $PATH`.
base::Result<std::string> LookPath(const std::string& name);

struct ProcessRun {
  std::string out;  // combined output, or standard output
  std::string err;  // standard error, when not combined
  // Unset on success; else why the run failed: the start failure, "exit status N",
  // "signal: killed", or the context's error when it ended the run.
  std::optional<base::Error> failure;
  // Set when the process ran and ended: its exit status, -1 when a signal ended it.
  std::optional<int> exit_status;
};

// Runs `path` with `args` (argv[1...]). `env` null: the agent's environment is
// inherited; else exactly those "NAME=value" entries. Blocks until the process
// has ended and its output is read, or the context has ended.
ProcessRun RunProcess(const std::string& path, const std::vector<std::string>& args,
                      const std::vector<std::string>* env, bool combine, const base::ContextPtr& ctx);

}  // namespace merrow::utils
