// The running-since clock: since which desired state this agent process runs.
//
// The leader reads the value through GetAgentInfo and restarts agents whose
// value is below the desired state's MerrowRunningSince; StopAgent stores the
// value the leader sends before the process stops. The value lives in memory
// and in a small file (decimal digits, no line break), so that it survives the
// restart; whether the file existed at start tells the start-up whether the
// agent has run on this host before.
//
// Ownership and threads: main() builds one AgentStarted and shares it with the
// start-up and the Cluster service; every operation may be called from any
// thread. A value lock makes each store (file and memory together) one step
// for readers; a file lock keeps reads and writes of the file apart. The value
// lock may be held while the file lock is taken, never the reverse.
#pragma once

#include <optional>
#include <string>

#include "agent_state/enums.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"

namespace merrow::agent_started {

using agent_state::LogicalClock;

class AgentStarted {
 public:
  // `filepath` is the running-since file (general.agent-running-since-filepath);
  // an empty one makes every operation that needs the file fail.
  explicit AgentStarted(std::string filepath);

  // The value in memory, or "agent_started value has not been set yet".
  base::Result<LogicalClock> GetAgentStarted() const;

  // Writes `value` to the file, then keeps it in memory. The file is replaced
  // through a synced temporary file beside it, so a crash never leaves it
  // empty or half written. A failed write leaves the value in memory as it was.
  base::Status SetAgentStarted(LogicalClock value);

  // The value in memory; on first use it is read from the file and written
  // back (without a line break), or, when there is no file, set to 1. A file
  // that cannot be read as a number is overwritten with 0, and 0 is returned:
  // 0 is older than every desired state, so the leader restarts this agent,
  // which then gets a true value.
  base::Result<LogicalClock> GetOrInitialiseAgentStarted(const base::LoggerPtr& log);

  // The start-up's form of GetOrInitialiseAgentStarted: a missing file is
  // not created yet; the value 1 is kept in memory until CreatePendingFile.
  // The agent calls that once its Raft node exists, so that a start that
  // fails before leaves no file behind and the next start still counts as
  // the first on this host (and bootstraps when it is to lead).
  base::Result<LogicalClock> InitialiseAgentStartedWithoutCreating(const base::LoggerPtr& log);
  // Writes the value kept in memory when the file is still to be created;
  // does nothing otherwise (the file exists, or a store has written it).
  base::Status CreatePendingFile();

  // Whether the file existed when the clock was initialised. Initialises the
  // clock first when that has not happened yet, and returns its failure.
  base::Result<bool> HasAgentStartedBefore(const base::LoggerPtr& log);

 private:
  base::Status SetLocked(LogicalClock value) REQUIRES(value_mu_) EXCLUDES(file_mu_);
  base::Result<LogicalClock> ReadFile() EXCLUDES(file_mu_);
  base::Result<LogicalClock> Initialise(const base::LoggerPtr& log, bool createMissing) EXCLUDES(value_mu_);

  const std::string filepath_;
  mutable base::Mutex value_mu_ ACQUIRED_BEFORE(file_mu_);
  base::Mutex file_mu_;
  std::optional<LogicalClock> value_ GUARDED_BY(value_mu_);
  bool has_run_before_ GUARDED_BY(value_mu_) = false;
  bool file_pending_ GUARDED_BY(value_mu_) = false;  // the value in memory has no file yet
};

}  // namespace merrow::agent_started
