// ReconciliationWorker: the leader's engine. While this agent leads, each
// run keeps the management service informed (the heartbeat), observes the
// cluster, and either waits idle (polling for, judging and accepting new
// desired states) or walks the reconciliation actors once.
//
// The agent builds one worker at start-up and calls Run on a fresh task with
// a fresh interrupt queue each time it wins the leadership; at most one Run
// is active at a time. An interrupt is seen only between actors and at the
// idle phase's waits.
//
// Tasks: the heartbeat (one per run) and the desired-state poller (one per
// idle phase) run on their own threads and are told to stop, never joined:
// a heartbeat post or a poll may wait on the management service for hours.
// Everything they use is shared-owned, so they may end after the run.
#pragma once

#include <memory>
#include <optional>

#include "agent_state/host_dialer.h"
#include "agent_state/state.h"
#include "base/channel.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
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
  // Time of the idle phase's ticker, the poller and the heartbeat (null:
  // the process's clock and sleeper). Both must outlive every task.
  base::Clock* clock = nullptr;
  base::Sleeper* sleeper = nullptr;
  // Reachability dials of the desired-state checks (null: over gRPC).
  std::shared_ptr<agent_state::HostDialer> dialer;
};

class ReconciliationWorker : public std::enable_shared_from_this<ReconciliationWorker> {
 public:
  struct RunResult {
    bool interrupted = false;
    base::Status status;
  };

  ReconciliationWorker(base::LoggerPtr log, std::shared_ptr<state_manager::StateManager> stateManager,
                       std::shared_ptr<http_client::ManagementService> httpClient, Options options);

  // Runs until interrupted (no error) or until a run fails ("failed during a
  // reconciliation run; reason: ..."). An exception escaping the walk of the
  // actors is counted as a run and passed on.
  base::Status Run(InterruptQueue& interrupt);

  // The worker's own steps, open to the tests.
  RunResult SingleRun(InterruptQueue& interrupt);
  RunResult observeWhilstNotWorking(InterruptQueue& interrupt);
  // Fetches and judges one offered desired state: the state to accept, or
  // none (nothing new), or an error (declined, or the decline failed).
  base::Result<std::optional<agent_state::DesiredState>> getValidDesiredState();
  void singleCurrentStateHeartbeat();
  void heartbeatCurrentStateForTest(const base::ContextPtr& stop) { heartbeatCurrentState(stop); }
  bool runActionsHandlePanic(InterruptQueue& interrupt);

  // The idle phase's ticker, the poller's pause and the heartbeat pauses.
  static constexpr base::Duration kObservationTick = std::chrono::seconds(8);
  static constexpr base::Duration kPollInterval = std::chrono::seconds(3);
  static constexpr base::Duration kHeartbeatInterval = std::chrono::seconds(5);
  static constexpr base::Duration kHeartbeatIntervalDetached = std::chrono::seconds(2);

  reconciliation_actions::ActorList& ReconciliationActors() { return reconciliation_actors_; }

 private:
  friend base::Result<std::shared_ptr<ReconciliationWorker>> New(base::LoggerPtr,
                                                                 std::shared_ptr<state_manager::StateManager>,
                                                                 std::shared_ptr<http_client::ManagementService>, Options);
  using HandOver = base::Channel<agent_state::DesiredState>;
  void pollDesiredState(const base::ContextPtr& stop, const std::shared_ptr<HandOver>& handOver);
  void heartbeatCurrentState(const base::ContextPtr& stop);
  base::Status DeclineOrError(agent_state::LogicalClock id, const base::Error& reason);

  base::LoggerPtr log_;
  std::shared_ptr<state_manager::StateManager> stateManager_;
  reconciliation_actions::ActorList reconciliation_actors_;
  observation_actions::ActorList read_state_actors_;
  std::shared_ptr<http_client::ManagementService> httpClient_;
  base::Clock* clock_;
  base::Sleeper* sleeper_;
  std::shared_ptr<agent_state::HostDialer> dialer_;
};

// Builds the worker with its two toolkit objects, the ordered reconciliation
// actors and the observation actors. The error is always empty.
base::Result<std::shared_ptr<ReconciliationWorker>> New(base::LoggerPtr log,
                                                        std::shared_ptr<state_manager::StateManager> stateManager,
                                                        std::shared_ptr<http_client::ManagementService> httpClient,
                                                        Options options = {});

}  // namespace merrow::reconciliation
