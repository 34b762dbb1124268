// The leadership loop: after start-up the main thread follows this agent's
// Raft leadership, runs at most one reconciliation worker while it leads,
// and waits for a stop signal; then it leaves the Raft group.
//
// Threads: RunLeadershipLoop and LeaveRaftGroup run on the main thread.
// Each won term's worker runs on a thread of its own, which the loop does not
// wait for when it returns; everything that thread uses is shared with it
// (the worker, the signal queue, the logger, the stopped token).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"
#include "cmd/agent/signals.h"
#include "raft/raft_node.h"

namespace merrow::agent {

// One flag per won term; a value in it asks that term's worker to stop.
using InterruptQueue = base::Channel<bool>;

// What the loop needs of the reconciliation worker.
class Worker {
 public:
  virtual ~Worker() = default;
  // Reconciles until a value arrives in `interrupt` (taking it) or a run
  // fails; returns success when asked to stop. May throw on a broken
  // invariant; the worker thread catches it and stops the agent.
  virtual base::Status Run(const std::shared_ptr<InterruptQueue>& interrupt) = 0;
};

// What the loop and the leave step need of the Raft node.
class LoopRaft {
 public:
  virtual ~LoopRaft() = default;
  virtual raft::LeaderInfo LeaderWithID() = 0;
  // true on a won leadership, false on a lost one.
  virtual base::Channel<bool>& LeaderCh() = 0;
  virtual base::Result<std::vector<raft::Server>> GetConfiguration() = 0;
  virtual base::Duration ElectionTimeout() = 0;
  // Asks the leader to remove (`fullyRemove`) or demote this agent; retries
  // for a bounded time and reports nothing back.
  virtual void RequestLeave(bool fullyRemove) = 0;
  // Waits at most `limit` until this agent is out of the configuration
  // (`fullyRemove`) or no longer a voter.
  virtual base::Status WaitToLeave(bool fullyRemove, base::Duration limit) = 0;
};

// LoopRaft over the agent's Raft node, leaving through the membership
// service (its retries measured on `clock`, paused with `sleeper`). `node`,
// `clock` and `sleeper` must outlive the result.
std::unique_ptr<LoopRaft> NewLoopRaft(raft::RaftNode& node, base::LoggerPtr log, std::string ownId,
                                      const base::Clock& clock, base::Sleeper& sleeper);

struct LoopParts {
  base::LoggerPtr log;
  LoopRaft* raft = nullptr;
  std::string ownId;
  // Writes this agent's host name and build values as the leader's.
  std::function<base::Status()> setLeaderInfo;
  std::shared_ptr<Worker> worker;
  std::shared_ptr<SignalQueue> signals;
  // Whether the agent must stop as after SIGABRT (may be empty): the state
  // machine's fatal stop (which also offers SIGABRT to the signal queue; the
  // flag counts when that offer found the slot taken), or a Raft node that
  // stopped taking part in the group by itself. The loop looks at it as
  // often as at the signal queue. It also ends the retries of
  // setLeaderInfo, which can no longer succeed.
  std::function<bool()> fatalStop;
  // The pause after a won election, the retry of setLeaderInfo (required).
  base::Sleeper* sleeper = nullptr;
  base::Duration pass = std::chrono::seconds(4);
  base::Duration pauseAfterWin = std::chrono::seconds(8);
  base::Duration retrySetLeaderInfo = std::chrono::seconds(1);
};

// Runs until a signal arrives; returns the exit code: `exitCode`, or 1 after
// SIGABRT or a fatal stop. A running worker is asked to stop but not waited
// for. Signals are read also while the loop pauses after a win, retries
// setLeaderInfo or waits for the worker of an earlier term to end (which may
// be blocked in a request for minutes): a signal ends the loop at once, and
// the pending term starts no worker.
int RunLeadershipLoop(const LoopParts& parts, int exitCode);

// Leaves the Raft group on the way out: for good with exit code 0 (the
// leader first pauses five election timeouts; the only member stays), as a
// demoted non-voter otherwise. Failures are logged.
void LeaveRaftGroup(const base::LoggerPtr& log, LoopRaft& raft, const std::string& ownId, int exitCode,
                    base::Sleeper& sleeper);

}  // namespace merrow::agent
