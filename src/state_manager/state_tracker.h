// StateTracker: the Raft state machine that holds this agent's copy of the
// replicated PublicState. The state changes only here: when the Raft node
// applies a committed entry (one named action, actions.h) or restores a
// snapshot. Everything else reads copies (GetState) or asks StateManager.
//
// Threads: Apply, Snapshot and Restore run on the Raft node's loop thread,
// one at a time; the read side (GetState and StateManager's queries) runs on
// any thread under the read lock. Apply decodes an entry before it takes the
// write lock and holds that lock only for the effect; no reader holds the
// read lock across I/O.
//
// Entries that cannot be applied: an entry that is not a JSON object is
// answered with the decoding error and changes nothing. An entry whose
// action fails (unknown name, undecodable payload, an action that needs an
// internal state or a config.ini that is not there) is logged and skipped
// when another build version wrote it. When this build wrote it, the agent
// must stop (exit code 1): the tracker sets its fatal flag, offers SIGABRT to
// the signal queue without waiting, and from then on applies nothing (it
// answers raft::StateMachineHalted, so the node's applied index stays before
// that entry and no later snapshot is taken).
#pragma once

#include <atomic>
#include <csignal>
#include <memory>
#include <string>
#include <string_view>

#include "agent_state/state.h"
#include "base/channel.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"
#include "raft/state_machine.h"

namespace merrow::state_manager {

class StateManager;

class StateTracker final : public raft::StateMachine {
 public:
  // A tracker holding NewPublicState(log): reconciliation state
  // AT_DESIRED_STATE and this agent's leader information.
  explicit StateTracker(base::LoggerPtr log);

  // raft::StateMachine. Apply answers "" for an applied or skipped entry.
  base::Result<std::string> Apply(std::string_view entry) override;
  // The JSON text of the state, taken under the read lock.
  base::Result<std::string> Snapshot() override;
  // Replaces the state with a snapshot's, carrying this agent's own leader
  // information (general.agent-hostname and the build values). A snapshot
  // of another build is restored after a warning. On an error, and after a
  // fatal stop, the state stays as it was.
  base::Status Restore(std::string_view snapshot) override;

  // A copy of the whole state that shares nothing with the live one; it
  // and its internal state carry the tracker's logger.
  agent_state::PublicState GetState() const;

  // The fatal stop: true once an entry of this build failed to apply. The
  // main thread reads it besides its signal queue.
  bool FatalStopRequested() const { return fatal_.load(); }
  // The main thread's signal queue (one slot, signal numbers). A fatal stop
  // offers SIGABRT to it without waiting; one requested before the queue
  // was given is offered when it is.
  void SetSignalQueue(std::shared_ptr<base::Channel<int>> queue);

  const base::LoggerPtr& log() const { return log_; }

 private:
  friend class StateManager;

  // Runs `f(const PublicState&)` under the read lock.
  template <class F>
  auto Read(F&& f) const {
    base::ReaderLock l(mu_);
    return f(static_cast<const agent_state::PublicState&>(state_));
  }

  void RequestFatalStop() EXCLUDES(signal_mu_);

  base::LoggerPtr log_;
  mutable base::SharedMutex mu_;
  agent_state::PublicState state_ GUARDED_BY(mu_);
  std::atomic<bool> fatal_{false};
  base::Mutex signal_mu_;
  std::shared_ptr<base::Channel<int>> signal_queue_ GUARDED_BY(signal_mu_);
};

// NewStateTracker (logger).
std::unique_ptr<StateTracker> NewStateTracker(base::LoggerPtr log);

}  // namespace merrow::state_manager
