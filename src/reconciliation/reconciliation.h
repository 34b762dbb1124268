// ReconciliationWorker: the leader's engine. While this agent leads, each
// run keeps the management service informed (the heartbeat), observes the
// cluster, and either waits idle (polling for, judging and accepting new
// desired states) or walks the reconciliation actors once.
//
// The agent builds one worker at start-up and calls Run on a fresh task with
// a fresh interrupt queue each time it wins the leadership; at most one Run
// is active at a time. An interrupt is seen only between actors and at the
// waits of the idle phase and of the pause between runs.
//
// Run keeps leading for the whole term: a run that fails, or whose walk of
// the actors fails, is followed by a pause (8 s, doubling up to 5 minutes
// while runs keep failing) and another run. The pause polls the management
// service as the idle phase does, so that a new desired state ends it early.
// One heartbeat task posts for the whole term, at once when the term's
// first run starts and again at the start of every later run, also after
// a pause.
//
// The management service hears only from a leader: every attempt of a
// heartbeat post, a decline and an acceptance, retries included, is preceded
// by a check that this agent still leads the Raft group (a barrier); a
// failed check ends that post unsent. A heartbeat's retry reads the state
// again, so that it never carries an older state than its moment's.
//
// Tasks: the heartbeat (one per Run) and the desired-state poller (one per
// idle phase or pause) run on their own threads and are told to stop, never
// joined: a heartbeat post or a poll may wait on the management service for
// hours. Everything they use is shared-owned, so they may end after Run.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "agent_state/host_dialer.h"
#include "agent_state/state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"
#include "http_client/management_service.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/observation_actions/actor.h"
#include "leader_actions/reconciliation_actions/actor.h"
#include "resource_manager/resource_manager.h"
#include "state_manager/state_manager.h"

namespace merrow::reconciliation {

// Capacity 1; a value means "stop".
using InterruptQueue = base::Channel<bool>;

struct Options {
  // Reachability dials of the desired-state checks (null: over gRPC).
  std::shared_ptr<agent_state::HostDialer> dialer;
  // Whether this agent still leads, asked before every attempt of a
  // heartbeat post, a decline and an acceptance (null: a Raft barrier on the
  // state manager's node, limited to kLeadershipCheck).
  std::function<base::Status()> confirmLeadership;
};

class ReconciliationWorker : public std::enable_shared_from_this<ReconciliationWorker> {
 public:
  struct RunResult {
    bool interrupted = false;
    base::Status status;
    bool walkFailed = false;  // the walk of the reconciliation actors failed
  };

  ReconciliationWorker(base::LoggerPtr log, std::shared_ptr<state_manager::StateManager> stateManager,
                       std::shared_ptr<http_client::ManagementService> httpClient, base::Clock& clock,
                       base::Sleeper& sleeper, Options options);

  // Runs until interrupted, then returns success. One heartbeat task posts
  // for the whole of Run, and at once at the start of every run. A failed run ("Failed during a reconciliation run;
  // ...") and a run whose walk failed are followed by a pause (see
  // waitBeforeNextRun); the pause doubles from kRunBackoff up to
  // kMaxRunBackoff while runs keep failing and starts again from kRunBackoff
  // after a run that went well. An exception escaping the walk of the actors
  // is counted as a run and passed on.
  base::Status Run(InterruptQueue& interrupt);

  // The worker's own steps, open to the tests.
  RunResult SingleRun(InterruptQueue& interrupt);
  RunResult observeWhilstNotWorking(InterruptQueue& interrupt);
  // Fetches and judges one offered desired state: the state to accept, or
  // none (nothing new), or an error (declined, or the decline failed).
  base::Result<std::optional<agent_state::DesiredState>> getValidDesiredState();
  void singleCurrentStateHeartbeat();
  void heartbeatCurrentStateForTest(const base::ContextPtr& stop) {
    heartbeatCurrentState(stop, std::make_shared<HeartbeatNudge>());
  }
  // Whether the walk was interrupted; `failed` (when given) tells whether it
  // failed.
  bool runActionsHandlePanic(InterruptQueue& interrupt, bool* failed = nullptr);
  // The pause before the next run: waits `pause` while the desired-state
  // poller runs; an interrupt (returns true) or a desired state that was
  // taken (applied, and accepted or not) ends it early.
  bool waitBeforeNextRun(InterruptQueue& interrupt, base::Duration pause);

  // The idle phase's ticker, the poller's pause and the heartbeat pauses.
  static constexpr base::Duration kObservationTick = std::chrono::seconds(8);
  static constexpr base::Duration kPollInterval = std::chrono::seconds(3);
  static constexpr base::Duration kHeartbeatInterval = std::chrono::seconds(5);
  static constexpr base::Duration kHeartbeatIntervalDetached = std::chrono::seconds(2);
  // The pause after a failed run or walk, and its ceiling.
  static constexpr base::Duration kRunBackoff = std::chrono::seconds(8);
  static constexpr base::Duration kMaxRunBackoff = std::chrono::minutes(5);
  // The limit of the default leadership check.
  static constexpr base::Duration kLeadershipCheck = std::chrono::seconds(3);

  reconciliation_actions::ActorList& ReconciliationActors() { return reconciliation_actors_; }
  // The two toolkit objects of the actors. A fan-out that returned at its
  // first failed host leaves the other hosts' tasks holding one; a test that
  // owns the state manager, clock or sleeper waits until both are gone.
  std::vector<std::weak_ptr<base_actor::BaseActor>> BaseActors() const {
    return {reconciliation_base_, observation_base_};
  }

 private:
  friend base::Result<std::shared_ptr<ReconciliationWorker>> New(base::LoggerPtr,
                                                                 std::shared_ptr<state_manager::StateManager>,
                                                                 std::shared_ptr<http_client::ManagementService>,
                                                                 std::shared_ptr<sinks::SinkFactory>, base::Clock&,
                                                                 base::Sleeper&, Options);
  using HandOver = base::Channel<agent_state::DesiredState>;
  // Asks a heartbeat task to post at once: during its pause, or right after
  // the post under way.
  class HeartbeatNudge {
   public:
    void PostNow();
    // The task's pause of `interval` (through `sleeper`), which PostNow and
    // `stop` end early; false once `stop` has ended.
    bool Pause(base::Sleeper& sleeper, base::Duration interval, const base::ContextPtr& stop);

   private:
    base::Mutex mu_;
    bool due_ GUARDED_BY(mu_) = false;
    base::ContextPtr pause_ GUARDED_BY(mu_);  // the pause under way, if any
  };
  void pollDesiredState(const base::ContextPtr& stop, const std::shared_ptr<HandOver>& handOver);
  void heartbeatCurrentState(const base::ContextPtr& stop, const std::shared_ptr<HeartbeatNudge>& nudge);
  // A check for every attempt of a post: an error when this agent could not
  // confirm that it still leads, naming what was not sent (`what`).
  http_client::AttemptCheck leadCheck(std::string what) const;
  base::Status DeclineOrError(agent_state::LogicalClock id, const base::Error& reason);
  // A decline, sent only while this agent still leads.
  base::Status Decline(agent_state::LogicalClock id, const std::string& reason);
  // Applies a handed-over desired state and accepts it. `applied` is false
  // (with no error) when it no longer validates.
  struct Taken {
    bool applied = false;
    base::Status status;
  };
  Taken takeOffered(const agent_state::DesiredState& offered);
  // Sends the acceptance of `id` (`again`: of a current state) and notes its
  // outcome.
  base::Status accept(agent_state::LogicalClock id, bool again);
  // Whether the current desired state `id` still waits for an acceptance
  // that this worker has seen succeed, and none is under way.
  bool acceptanceOutstanding(agent_state::LogicalClock id);
  std::shared_ptr<HandOver> startPoller(const base::ContextPtr& stop);

  base::LoggerPtr log_;
  std::shared_ptr<state_manager::StateManager> state_manager_;
  reconciliation_actions::ActorList reconciliation_actors_;
  observation_actions::ActorList read_state_actors_;
  std::weak_ptr<base_actor::BaseActor> reconciliation_base_;
  std::weak_ptr<base_actor::BaseActor> observation_base_;
  std::shared_ptr<http_client::ManagementService> http_client_;
  base::Clock& clock_;
  base::Sleeper& sleeper_;
  std::shared_ptr<agent_state::HostDialer> dialer_;
  std::function<base::Status()> confirm_leadership_;

  // The desired state whose acceptance this worker last saw succeed (0:
  // none), and the one whose acceptance is under way (0: none).
  base::Mutex accept_mu_;
  agent_state::LogicalClock accepted_id_ GUARDED_BY(accept_mu_) = 0;
  agent_state::LogicalClock accepting_id_ GUARDED_BY(accept_mu_) = 0;
};

// Builds the worker with its two toolkit objects, the ordered reconciliation
// actors and the observation actors. `sinks` serves the backup and restore
// actors. `clock` and `sleeper` are the time of the idle phase's ticker, the
// poller, the heartbeat, the actors' polls and waits and the resource
// manager's pauses; both must outlive every task. The error is always empty.
base::Result<std::shared_ptr<ReconciliationWorker>> New(base::LoggerPtr log,
                                                        std::shared_ptr<state_manager::StateManager> stateManager,
                                                        std::shared_ptr<http_client::ManagementService> httpClient,
                                                        std::shared_ptr<sinks::SinkFactory> sinks, base::Clock& clock,
                                                        base::Sleeper& sleeper, Options options = {});

}  // namespace merrow::reconciliation
