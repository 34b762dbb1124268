/*
 * Brings a cluster to its desired state while this agent leads, in a loop of runs that observe,
 * derive the state, and then either idle or walk the reconciliation actors. Run drives SingleRun
 * on the caller's thread until it is interrupted. Beside it, a detached heartbeat task posts the
 * current state for the whole term, and a detached poller fetches and validates desired states
 * during the idle phase and the pauses after failed runs. The poller hands a valid state over
 * through a queue, and the caller's thread stores and accepts it. Both threads share the
 * acceptance ids under accept_mu_.
 */
#include "reconciliation/reconciliation.h"

#include <algorithm>
#include <exception>

#include "base/detached.h"
#include "base/format.h"
#include "base/json.h"
#include "base/scope_guard.h"
#include "base/stacktrace.h"
#include "configuration/configuration.h"
#include "leader_actions/observation_actions/observation_actors.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"
#include "utils/host.h"

namespace merrow::reconciliation {

namespace {

using agent_state::ReconciliationState;

// How often the idle phase looks at its interrupt and hand-over queues.
constexpr base::Duration kIdleStep = std::chrono::milliseconds(100);

// The kind of the error of a post that was not sent because this agent
// could not confirm that it still leads.
struct NotLeading {};

// An error state counts as rest too: the worker then keeps observing and polling instead of
// walking the actors again, until an observation or a new desired state changes the derived state.
bool AtRest(ReconciliationState s) {
  return s == ReconciliationState::AT_DESIRED_STATE || s == ReconciliationState::ERROR_STATE;
}

}  // namespace

// A null dialer or an empty confirmLeadership in the options selects the default: a
// GrpcHostDialer, and a barrier on the state manager's Raft. The actors are not set here; New adds
// them, so a worker is complete only after New.
ReconciliationWorker::ReconciliationWorker(base::LoggerPtr log,
                                           std::shared_ptr<state_manager::StateManager> stateManager,
                                           std::shared_ptr<http_client::ManagementService> httpClient,
                                           base::Clock& clock, base::Sleeper& sleeper, Options options)
    : log_(std::move(log)),
      state_manager_(std::move(stateManager)),
      http_client_(std::move(httpClient)),
      clock_(clock),
      sleeper_(sleeper),
      dialer_(options.dialer ? options.dialer : std::make_shared<agent_state::GrpcHostDialer>()),
      confirm_leadership_(options.confirmLeadership) {
  if (!confirm_leadership_) {
    // The manager outlives every task of the worker (shared ownership).
    confirm_leadership_ = [sm = state_manager_] { return sm->Raft().Barrier(kLeadershipCheck); };
  }
}

// Builds the worker and its two sets of actors. The worker has to be owned by a shared_ptr,
// because Run and startPoller call shared_from_this to keep it alive for their detached tasks.
base::Result<std::shared_ptr<ReconciliationWorker>> New(base::LoggerPtr log,
                                                        std::shared_ptr<state_manager::StateManager> stateManager,
                                                        std::shared_ptr<http_client::ManagementService> httpClient,
                                                        std::shared_ptr<sinks::SinkFactory> sinks, base::Clock& clock,
                                                        base::Sleeper& sleeper, Options options) {
  auto w = std::make_shared<ReconciliationWorker>(log, stateManager, httpClient, clock, sleeper, options);
  auto resourceManager = std::make_shared<resource_manager::ResourceManager>(log, httpClient, sleeper);
  // The actors' work runs under one context for the worker's life: a walk
  // stops only between actors, so nothing may end an action that runs.
  const base::ContextPtr walk = base::Context::Background();
  // Both sets of actors get the same parts apart from the reconciliation flag, which is true for
  // the actors that do the work and false for those that observe.
  auto parts = [&](bool reconciliation) {
    return base_actor::BaseActor::Parts{.log = log,
                                        .stateManager = stateManager,
                                        .reconciliation = reconciliation,
                                        .walk = walk,
                                        .clock = clock,
                                        .sleeper = sleeper,
                                        .sinks = sinks,
                                        .resolve = utils::ResolveHost};
  };
  auto reconciliationBase = std::make_shared<base_actor::BaseActor>(parts(true));
  w->reconciliation_actors_ = reconciliation_actions::InitialiseOrderedActors(reconciliationBase, resourceManager);
  auto observationBase = std::make_shared<base_actor::BaseActor>(parts(false));
  w->read_state_actors_ = observation_actions::InitialiseObservationActors(observationBase, resourceManager);
  w->reconciliation_base_ = reconciliationBase;
  w->observation_base_ = observationBase;
  return w;
}

// Returns Ok once an interrupt is received; a failed run does not end the loop but leads to a
// pause and another run. An exception from the actors is not caught here and leaves this method,
// with the heartbeat stopped by the guard on the way out.
base::Status ReconciliationWorker::Run(InterruptQueue& interrupt) {
  // One heartbeat task for the whole term, also through failed runs and the
  // pauses after them.
  base::ContextPtr heartbeatStop = base::Context::WithCancel(base::Context::Background());
  // Shared with the detached task, which may still hold it after this method has returned.
  auto nudge = std::make_shared<HeartbeatNudge>();
  {
    auto self = shared_from_this();
    base::StartDetached("heartbeat", log_,
                        [self, heartbeatStop, nudge] { self->heartbeatCurrentState(heartbeatStop, nudge); });
  }
  // Cancels the heartbeat on each way out, exceptions included. It does not wait for the task to
  // end, which is why the task holds its own reference to the worker.
  base::ScopeGuard stopHeartbeat([this, heartbeatStop] {
    log_->Infof("Closing channels to heartbeat the current state");
    heartbeatStop->Cancel();
  });

  // The pause doubles after each failed run in a row, up to kMaxRunBackoff: kRunBackoff, then
  // twice that, then four times. A run without any failure sets it back.
  base::Duration backoff = kRunBackoff;
  for (bool first = true;; first = false) {
    if (interrupt.TryReceive()) {
      log_->Infof("Reconciliation worker received signal to stop");
      return base::Ok();
    }
    // Every run posts its first heartbeat at once; the task posted the
    // first run's when it started.
    if (!first) nudge->PostNow();
    RunResult r = SingleRun(interrupt);
    if (r.interrupted) return base::Ok();
    // A walk can fail while the run's status is still ok, since SingleRun goes on to count the
    // loop and derive the state. Both have to be checked, or failing actors would be run again
    // without a pause.
    if (r.status.ok() && !r.walkFailed) {
      backoff = kRunBackoff;
      continue;
    }
    if (!r.status.ok()) {
      log_->Errorf("Failed during a reconciliation run; starting a new run in %s; reason: %v",
                   base::FormatDuration(backoff), r.status.error());
    } else {
      log_->Warnf("The reconciliation actors failed; starting a new run in %s", base::FormatDuration(backoff));
    }
    // True means interrupted. When a new desired state cuts the pause short, the next run starts
    // early, but the backoff still doubles until a run succeeds.
    if (waitBeforeNextRun(interrupt, backoff)) return base::Ok();
    backoff = std::min<base::Duration>(2 * backoff, kMaxRunBackoff);
  }
}

// The queue is shared between the poller and the caller, so it stays valid for a poller that is
// still busy when the caller has already left its phase.
std::shared_ptr<ReconciliationWorker::HandOver> ReconciliationWorker::startPoller(const base::ContextPtr& stop) {
  auto handOver = std::make_shared<HandOver>(1);
  auto self = shared_from_this();
  base::StartDetached("desired-poller", log_, [self, stop, handOver] { self->pollDesiredState(stop, handOver); });
  return handOver;
}

// Waits out the pause, but keeps taking new desired states, as one of them may remove the cause of
// the failure. Returns true only for an interrupt; the end of the pause and a new desired state
// both return false.
bool ReconciliationWorker::waitBeforeNextRun(InterruptQueue& interrupt, base::Duration pause) {
  base::ContextPtr pollerStop = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<HandOver> handOver = startPoller(pollerStop);
  base::ScopeGuard stopPoller([this, pollerStop] {
    log_->Infof("Closing channel to poll the desired state");
    pollerStop->Cancel();
  });

  const base::TimePoint until = clock_.Now() + pause;
  while (clock_.Now() < until) {
    if (interrupt.TryReceive()) {
      log_->Infof("Reconciliation worker received signal to stop");
      return true;
    }
    if (std::optional<agent_state::DesiredState> offered = handOver->TryReceive()) {
      Taken t = takeOffered(*offered);
      // The state was no longer valid and nothing was stored, so the pause goes on. A state that
      // was stored, or one that failed for another reason, ends the pause.
      if (!t.applied && t.status.ok()) continue;
      if (!t.status.ok()) log_->Errorf("Failed taking the new desired state; reason: %v", t.status.error());
      log_->Infof("A new desired state ends the pause before the next run");
      return false;
    }
    sleeper_.Sleep(kIdleStep);
  }
  return false;
}

// One run: observe, derive the state, idle while at rest, then walk the actors once and derive the
// state again. A result that is interrupted makes Run return; a bad status or a failed walk makes
// it pause.
ReconciliationWorker::RunResult ReconciliationWorker::SingleRun(InterruptQueue& interrupt) {
  log_->Infof("Starting fresh run of reconciliation worker");
  // Without an internal state there is nothing to observe yet. A failed observation is only
  // logged, and the run goes on with the state as it is known.
  if (!state_manager_->IsInternalStateNil()) {
    log_->Infof("Starting to observe the internal state before starting the reconciliation loop");
    observation_actions::PassResult pass = observation_actions::RunAllActions(log_, read_state_actors_, interrupt);
    if (!pass.status.ok()) log_->Errorf("Failed running through all observation actions: %v", pass.status.error());
    if (pass.interrupted) return {true, base::Ok()};
  }
  auto derived = state_manager_->CheckAndSetReconciliationState();
  if (!derived.status.ok()) {
    return {false, base::Errorf("failed setting reconciliation state; reason: %w", derived.status.error())};
  }
  // The idle phase returns without an interrupt or an error only when the derived state has left
  // rest, so whatever passes this block has work to do.
  if (AtRest(derived.state)) {
    RunResult idle = observeWhilstNotWorking(interrupt);
    if (idle.interrupted) return {true, base::Ok()};
    if (!idle.status.ok()) {
      return {false, base::Errorf("failed running through all observation actions: %v", idle.status.error())};
    }
  }
  log_->Infof(
      "We are neither in an error state, nor at the desired state; time to work towards the desired state");
  // Has to come before the walk, since the check at the start of the run let a missing internal
  // state through.
  if (base::Status st = state_manager_->InitialiseInternalStateIfNil(); !st.ok()) return {false, st};
  bool walkFailed = false;
  if (runActionsHandlePanic(interrupt, &walkFailed)) return {true, base::Ok()};
  // A failed walk is counted like a good one, but an interrupted walk has already returned above
  // and is not counted. A walk that throws does not get here; runActionsHandlePanic counts it
  // instead.
  if (base::Status st = state_manager_->IncreaseReconciliationLoopCount(); !st.ok()) {
    return {false, base::Errorf("failed increasing reconciliation loop count; reason: %w", st.error()), walkFailed};
  }
  // Derived again after the walk and the count, so that the stored state is up to date before the
  // next run starts. walkFailed is passed along in each result from here on, so that Run still
  // pauses.
  derived = state_manager_->CheckAndSetReconciliationState();
  if (!derived.status.ok()) {
    return {false, base::Errorf("failed setting reconciliation state; reason: %w", derived.status.error()),
            walkFailed};
  }
  return {false, base::Ok(), walkFailed};
}

// Loops in steps of kIdleStep until an interrupt, an error, or a derived state that is no longer
// at rest. The state is derived again only after a new desired state was taken or an observation
// pass has run.
ReconciliationWorker::RunResult ReconciliationWorker::observeWhilstNotWorking(InterruptQueue& interrupt) {
  log_->Infof("Starting to poll for a new desired state whilst observing internal state");
  base::ContextPtr pollerStop = base::Context::WithCancel(base::Context::Background());
  std::shared_ptr<HandOver> handOver = startPoller(pollerStop);
  base::ScopeGuard stopPoller([this, pollerStop] {
    log_->Infof("Closing channel to poll the desired state");
    pollerStop->Cancel();
  });

  // The first pass is due one full tick after entry, because SingleRun has just observed the
  // internal state before coming here.
  base::TimePoint nextTick = clock_.Now() + kObservationTick;
  while (true) {
    if (interrupt.TryReceive()) return {true, base::Ok()};
    bool changed = false;
    if (std::optional<agent_state::DesiredState> offered = handOver->TryReceive()) {
      Taken t = takeOffered(*offered);
      // The offer was not valid any more and changed nothing, so there is no state to derive.
      if (!t.applied && t.status.ok()) continue;
      // Covers a state that could not be stored and one that was stored but not accepted. In the
      // second case a later poll finds its id current and sends the acceptance again.
      if (!t.status.ok()) return {false, t.status};
      changed = true;
    } else if (clock_.Now() >= nextTick) {
      // Set before the nil check, so that a missing internal state is logged once a tick and not
      // at every step.
      nextTick = clock_.Now() + kObservationTick;
      if (state_manager_->IsInternalStateNil()) {
        log_->Infof("The internal state is nil, so we are not running the observation actions");
        continue;
      }
      observation_actions::PassResult pass = observation_actions::RunAllActions(log_, read_state_actors_, interrupt);
      if (!pass.status.ok()) log_->Errorf("Failed running through all observation actions: %v", pass.status.error());
      if (pass.interrupted) return {true, base::Ok()};
      changed = true;
    }
    if (!changed) {
      sleeper_.Sleep(kIdleStep);
      continue;
    }
    auto derived = state_manager_->CheckAndSetReconciliationState();
    if (!derived.status.ok()) {
      return {false, base::Errorf("failed setting reconciliation state; reason: %w", derived.status.error())};
    }
    if (AtRest(derived.state)) continue;
    log_->Warnf("We got out of sync with the desired state; time for reconciliation");
    return {false, base::Ok()};
  }
}

// Stores a state that the poller found valid, then accepts it with the service. The result tells
// four cases apart: not applied with an ok status means no longer valid; not applied with an error
// means storing failed; applied with an error means stored but not accepted; applied with ok means
// both succeeded.
ReconciliationWorker::Taken ReconciliationWorker::takeOffered(const agent_state::DesiredState& offered) {
  {
    // A poll that finds this Id current meanwhile leaves its acceptance to us.
    base::MutexLock l(accept_mu_);
    // Set before the state is stored: from that moment a poll can see this id as current, and
    // would otherwise send a second acceptance alongside the one below.
    accepting_id_ = offered.Id;
  }
  base::Status st = state_manager_->SetNewDesiredState(offered);
  if (!st.ok()) {
    base::MutexLock l(accept_mu_);
    // Clears the mark only if it is still for this id, since the poller may have set another one
    // through accept in the meantime.
    if (accepting_id_ == offered.Id) accepting_id_ = 0;
  }
  // The poller judged the state against an earlier snapshot, and the internal state can change
  // before it is taken here. This is not treated as a failure, and the state is not declined here;
  // a later poll judges it afresh.
  if (!st.ok() && st.error().Is<state_manager::ValidationError>()) {
    log_->Errorf(
        "Failed setting the new desired state because it is not valid anymore. The internal state has changed "
        "since we received the desired state; reason: %v",
        st.error());
    return {false, base::Ok()};
  }
  if (!st.ok()) return {false, st};
  log_->Infof("Successfully set new desired state with id '%d'", offered.Id);
  if (base::Status acc = accept(offered.Id, false); !acc.ok()) return {true, acc};
  log_->Infof("Successfully accepted new desired state with id '%d'", offered.Id);
  return {true, base::Ok()};
}

// Called by the worker for a state it has just stored, and by the poller to repeat an acceptance.
// The lock is not held during the request, so the other thread can still ask whether an acceptance
// is outstanding.
base::Status ReconciliationWorker::accept(agent_state::LogicalClock id, bool again) {
  {
    base::MutexLock l(accept_mu_);
    accepting_id_ = id;
  }
  base::Status st = http_client_->AcceptDesiredState(
      id, leadCheck(base::Sprintf("accepting desired state with id '%d'%s", id, again ? " again" : "")));
  // Both ids change under one lock. Otherwise acceptanceOutstanding could run between the two
  // changes and report an id that has just been accepted.
  base::MutexLock l(accept_mu_);
  if (accepting_id_ == id) accepting_id_ = 0;
  if (st.ok()) accepted_id_ = id;
  return st;
}

// With 7 accepted and nothing in progress, id 8 is outstanding and id 7 is not; while 8 is being
// accepted, it is not outstanding either. Id 0 stands for having no desired state and is never
// outstanding.
bool ReconciliationWorker::acceptanceOutstanding(agent_state::LogicalClock id) {
  base::MutexLock l(accept_mu_);
  return id != 0 && accepted_id_ != id && accepting_id_ != id;
}

// Sleeps before each poll, so the first one comes kPollInterval after the phase began. A failed
// poll is logged and does not end the loop; cancelling the context does, either in the sleep or in
// the hand-over.
void ReconciliationWorker::pollDesiredState(const base::ContextPtr& stop, const std::shared_ptr<HandOver>& handOver) {
  log_->Infof("Starting loop to poll new desired state");
  while (true) {
    if (!sleeper_.Sleep(kPollInterval, stop.get()) || stop->Done()) break;
    base::Result<std::optional<agent_state::DesiredState>> judged = getValidDesiredState();
    if (!judged.ok()) {
      log_->Errorf("failed getting valid desired state; continuing with polling though; reason: %v", judged.error());
    } else if (*judged) {
      // Given up once the idle phase has ended: the state was neither
      // accepted nor declined, so it is offered again later.
      if (!handOver->Send(std::move(**judged), stop.get())) break;
    } else {
      log_->Debugf("No new desired state retrieved..");
    }
  }
  log_->Infof("Received signal to stop polling new desired state");
}

// Builds the check that goes with a request to the service. It copies the confirming function
// instead of capturing the worker. For an acceptance sent again the text begins "not accepting
// desired state with id '8' again", so the error already names what was held back.
http_client::AttemptCheck ReconciliationWorker::leadCheck(std::string what) const {
  return [confirm = confirm_leadership_, what = std::move(what)]() -> base::Status {
    if (base::Status led = confirm(); !led.ok()) {
      return base::Error::WithKind(base::Sprintf("not %s, since this agent could not confirm that it still leads; "
                                                 "reason: %v",
                                                 what, led.error()),
                                   NotLeading{});
    }
    return base::Ok();
  };
}

base::Status ReconciliationWorker::Decline(agent_state::LogicalClock id, const std::string& reason) {
  return http_client_->DeclineDesiredState(id, reason,
                                           leadCheck(base::Sprintf("declining desired state with id '%d'", id)));
}

// Returns an error in either case, so callers may use error() without testing the status: the
// given reason if the decline went through, or both errors together if it did not.
base::Status ReconciliationWorker::DeclineOrError(agent_state::LogicalClock id, const base::Error& reason) {
  if (base::Status st = Decline(id, reason.Text()); !st.ok()) {
    return base::Errorf("failed declining state; reason: %v; initial error: %w", st.error(), reason);
  }
  return reason;
}

// Fetches and judges the offered state without storing it. A value is a valid new state, an empty
// optional means there is nothing new to take, and an error covers the rest. The checks use one
// snapshot of the current state, which is why takeOffered must be ready for a state that has
// become invalid since.
base::Result<std::optional<agent_state::DesiredState>> ReconciliationWorker::getValidDesiredState() {
  base::Result<agent_state::PublicState> current = state_manager_->GetState();
  if (!current.ok()) return current.error();
  const agent_state::LogicalClock currentId = current->DesiredState ? current->DesiredState->Id : 0;

  http_client::DesiredStateReply reply = http_client_->GetDesiredState();
  if (!reply.status.ok()) {
    // An id of 0 means that not even the id could be read, so there is nothing to decline by.
    if (reply.id == 0) return reply.status.error();
    base::Error reason = base::Errorf(
        "failed unmarshaling new desired state, but managed to extract the Id '%d'; declining this state via the Id "
        "now; reason: %w",
        reply.id, reply.status.error());
    base::Status st = DeclineOrError(reply.id, reason);
    return st.error();
  }
  if (!reply.desired_state) return base::Error("did not receive a desired state");
  agent_state::DesiredState offered = std::move(*reply.desired_state);
  // Also true when there is no current state and the offer has id 0: both sides are 0, nothing is
  // outstanding, and the offer is ignored.
  if (offered.Id == currentId) {
    if (!acceptanceOutstanding(offered.Id)) {
      log_->Debugf("Received desired state with old id '%d'; ignoring this", offered.Id);
      return std::optional<agent_state::DesiredState>();
    }
    // Taken, but its acceptance failed, or was sent by an earlier leader:
    // the service hears of it again until an acceptance succeeds here.
    log_->Infof("Desired state with id '%d' is current, but no acceptance of it was seen to succeed; accepting it again",
                offered.Id);
    if (base::Status acc = accept(offered.Id, true); !acc.ok()) {
      // This error already says what was not done and why, so it is returned without another
      // prefix.
      if (acc.error().Is<NotLeading>()) return acc.error();
      return base::Errorf("failed accepting desired state with id '%d' again; reason: %w", offered.Id, acc.error());
    }
    log_->Infof("Successfully accepted new desired state with id '%d'", offered.Id);
    return std::optional<agent_state::DesiredState>();
  }
  // Reached only when a desired state with another id is already set, because two zeros are caught
  // above.
  if (offered.Id == 0) {
    base::Error reason("desired state Id can only be 0 if we have never set one before");
    log_->Debugf("%v; entire parsed desired state: %v", reason, base::json::Encode(offered));
    return DeclineOrError(0, reason).error();
  }

  log_->Infof("Received new desired state:\n%+v", base::json::Encode(offered));
  const agent_state::DesiredState* old = nullptr;
  // Both sides are sorted so that the diff shows changed values and not a different order. The
  // sort works in place, so the state handed over is the sorted one.
  if (current->DesiredState) {
    current->DesiredState->SortAllFields();
    offered.SortAllFields();
    log_->Infof("Diff between current and new desired state:\n%s",
                base::json::Diff(base::json::Encode(*current->DesiredState), base::json::Encode(offered)));
    old = &*current->DesiredState;
  }
  if (base::Status st = offered.Validate(old, *dialer_); !st.ok()) {
    base::Error reason = base::Errorf("new desired state is invalid; reason: %w", st.error());
    log_->Errorf("%s", reason.Text());
    // The reason has been logged just above, so when the decline fails its own error can be
    // returned alone.
    if (base::Status dec = Decline(offered.Id, reason.Text()); !dec.ok()) return dec.error();
    return reason;
  }
  log_->Infof("The new desired state is valid by itself");
  // Also without an internal state: a first desired state must still suit
  // the cluster that would be started from it.
  if (!current->InternalState) log_->Infof("We have no internal state, so no need to validate reconfiguration");
  // Pairs the present internal state with the offered desired state, to check the change from one
  // to the other. This is a local value; nothing is stored.
  agent_state::PublicState candidate;
  candidate.Log = log_;
  candidate.InternalState = current->InternalState;
  candidate.DesiredState = offered;
  if (base::Status st = candidate.Validate(); !st.ok()) {
    base::Error reason = base::Errorf("reconfiguration to new desired state is invalid; reason: %w", st.error());
    if (base::Status dec = Decline(offered.Id, reason.Text()); !dec.ok()) {
      log_->Errorf("%s", reason.Text());
      return base::Errorf("failed declining state; reason: %v; initial error: %w", dec.error(), reason);
    }
    return reason;
  }
  log_->Infof("A potential reconfiguration to the new desired state is also valid");
  return std::optional<agent_state::DesiredState>(std::move(offered));
}

// Works at any point of the heartbeat's cycle: a running pause is cancelled, and if the task is
// busy posting, due_ stays set and the next Pause returns at once.
void ReconciliationWorker::HeartbeatNudge::PostNow() {
  base::MutexLock l(mu_);
  due_ = true;
  if (pause_) pause_->Cancel();
}

// Waits for the interval, a nudge or the stop, whichever comes first. Returns false once stop is
// done and true when a heartbeat is to be posted.
bool ReconciliationWorker::HeartbeatNudge::Pause(base::Sleeper& sleeper, base::Duration interval,
                                                 const base::ContextPtr& stop) {
  // A child of stop, so the sleep ends on either one, while a nudge cancels only this pause and
  // not the whole task.
  base::ContextPtr pause = base::Context::WithCancel(stop);
  {
    base::MutexLock l(mu_);
    if (due_) {
      due_ = false;
      return !stop->Done();
    }
    pause_ = pause;
  }
  sleeper.Sleep(interval, pause.get());
  base::MutexLock l(mu_);
  pause_.reset();
  // A nudge that arrived during the sleep is answered by the post that follows, so it must not
  // cause a second one.
  due_ = false;
  return !stop->Done();
}

// Posts once before the first pause, which is why Run does not nudge for its first run. The
// interval is read once, so a changed setting applies from the next call of Run.
void ReconciliationWorker::heartbeatCurrentState(const base::ContextPtr& stop,
                                                 const std::shared_ptr<HeartbeatNudge>& nudge) {
  log_->Infof("Starting loop to heartbeat public state");
  singleCurrentStateHeartbeat();
  const base::Duration interval = configuration::GetBool(configuration::DETACHED_FROM_VIRELO)
                                      ? kHeartbeatIntervalDetached
                                      : kHeartbeatInterval;
  while (nudge->Pause(sleeper_, interval, stop)) singleCurrentStateHeartbeat();
  log_->Infof("Received signal to stop heartbeating public state");
}

void ReconciliationWorker::singleCurrentStateHeartbeat() {
  // Before every attempt: a leader that was paused may not have noticed yet
  // that another took over, and its state would take the service back in
  // time; and a retry carries the state of its own moment.
  std::optional<base::Error> notLeading;
  std::optional<base::Error> unread;
  // The callback notes which step failed, so that the log can tell a lost lead (a warning) from an
  // unreadable state and from a failed post. Leadership is confirmed first, and without it the
  // state is not even read.
  base::Status st = http_client_->PostCurrentState([&]() -> base::Result<agent_state::PublicState> {
    if (base::Status led = confirm_leadership_(); !led.ok()) {
      notLeading = led.error();
      return led.error();
    }
    base::Result<agent_state::PublicState> state = state_manager_->GetState();
    if (!state.ok()) unread = state.error();
    return state;
  });
  if (notLeading) {
    log_->Warnf("Not posting the current state, since this agent could not confirm that it still leads; reason: %v",
                *notLeading);
  } else if (unread) {
    log_->Errorf("Cannot get state, so cannot update cloud with current state; reason: %v", *unread);
  } else if (!st.ok()) {
    log_->Errorf("Failed posting current state; reason: %v", st.error());
  }
}

// Returns true if the walk was interrupted, and reports through failed whether an actor's error
// ended it badly. The log and the count in the handler come before the exception goes on.
bool ReconciliationWorker::runActionsHandlePanic(InterruptQueue& interrupt, bool* failed) {
  try {
    reconciliation_actions::WalkResult walk =
        reconciliation_actions::RunAllActions(log_, reconciliation_actors_, interrupt);
    log_->Infof("All run reconciliation actors: %v", walk.acted);
    if (!walk.status.ok()) log_->Errorf("Failed running through reconciliation actions; reason: %v", walk.status.error());
    if (failed) *failed = !walk.status.ok();
    return walk.interrupted;
  } catch (...) {
    const std::string what = base::ExceptionText(std::current_exception());
    log_->Errorf("Caught a panic when running reconciliation actions;\nrecovery: %s\nstacktrace:\n%s", what,
                 base::StackTrace());
    // The exception skips the count in SingleRun, so it is made up here; otherwise a walk that
    // throws would not count as a loop. If counting fails, that is only logged, so that the first
    // exception is the one passed on.
    if (base::Status st = state_manager_->IncreaseReconciliationLoopCount(); !st.ok()) {
      log_->Errorf("failed increasing reconciliation loop count; reason: %v", st.error());
    }
    throw;
  }
}

}  // namespace merrow::reconciliation
