/*
 * Answers questions about the replicated agent state and turns changes to it into Raft log
 * entries. Queries read through st_, and the longer checks work on copies, so that link probes and
 * dials run with no read lock held. Setters wrap their arguments in an action record; Write
 * encodes it and ApplyEntry hands it to raft_, after which the change can be read back through
 * st_. Two paths join both sides: a new desired state is validated before it is written, and the
 * reconciliation state is derived from the current state and then written like any other value.
 */
#include "state_manager/state_manager.h"

#include <chrono>
#include <optional>
#include <utility>

#include "agent_state/enum_check.h"
#include "base/json.h"

namespace merrow::state_manager {

using agent_state::PublicState;
using agent_state::ReconciliationState;

namespace {
// How long Raft may take to accept an entry.
constexpr auto kApplyTimeout = std::chrono::seconds(1);
}  // namespace

// Null arguments are replaced here, so log_, link_probe_ and dialer_ are never null and the
// methods below use them without a check. st and raft are kept as references and stay owned by the
// caller.
StateManager::StateManager(base::LoggerPtr log, StateTracker& st, raft::RaftNode& raft, Options options)
    : log_(log ? std::move(log) : base::Logger::NewNop()),
      st_(st),
      raft_(raft),
      link_probe_(options.linkProbe ? std::move(options.linkProbe)
                                   : std::make_shared<agent_state::HttpHeadProbe>()),
      dialer_(options.dialer ? std::move(options.dialer) : std::make_shared<agent_state::GrpcHostDialer>()) {}

base::Error NewValidationError(const base::Error& err) {
  // The cause is kept twice, as the outer text and whole inside the ValidationError, so that a
  // caller can recognise a refusal by its kind and still reach the wrapped error.
  return base::Error::WithKind(err.Text(), ValidationError{err});
}

std::shared_ptr<StateManager> New(base::LoggerPtr log, StateTracker& st, raft::RaftNode& raft,
                                  StateManager::Options options) {
  return std::make_shared<StateManager>(std::move(log), st, raft, std::move(options));
}

// ---- read side ----

base::Result<PublicState> StateManager::GetState() const { return st_.GetState(); }

bool StateManager::DecideErrorStateProbingOutsideLock() const {
  // The decision is held by value and carries the link, so the copied state can go away before the
  // probe starts.
  const agent_state::ErrorStateDecision d = st_.GetState().DecideErrorState();
  // The && keeps the probe from running unless the verdict depends on the link. For the other
  // verdicts responded stays false and Conclude goes by the verdict.
  const bool responded = d.verdict == agent_state::ErrorStateDecision::Verdict::InErrorUnlessLinkResponds &&
                         link_probe_->Responds(d.link);
  return d.Conclude(responded, *st_.log());
}

bool StateManager::AreInErrorState() const { return DecideErrorStateProbingOutsideLock(); }

bool StateManager::AreAtDesiredState() const { return st_.GetState().AreAtDesiredState(); }

bool StateManager::IsInternalStateNil() const {
  // Looks at the live state in place, because one flag does not justify copying the whole state.
  return st_.Read([](const PublicState& s) { return !s.InternalState.has_value(); });
}

base::Status StateManager::ValidateNewDesiredState(const agent_state::DesiredState& candidate) const {
  // The two parts of the live state that validation needs, copied so that they outlive the read
  // lock.
  struct Current {
    std::optional<agent_state::DesiredState> desired;
    std::optional<agent_state::InternalState> internal;
  };
  // Both parts come from a single Read and so belong to the same moment. Two separate reads could
  // pair a desired state with an internal state from after a later entry.
  Current current = st_.Read([](const PublicState& s) { return Current{s.DesiredState, s.InternalState}; });

  // First the candidate on its own and as a successor of the current desired state. A null pointer
  // tells Validate that there is no current one. This is the step that gets the dialer, so it can
  // take long and must stay outside Read.
  if (auto st = candidate.Validate(current.desired ? &*current.desired : nullptr, *dialer_); !st.ok()) {
    return NewValidationError(base::Errorf("new desired state is invalid; reason: %w", st.error()));
  }
  // Also without an internal state: a first desired state must already
  // allow the cluster it will create to be changed later.
  PublicState hypothetical;
  // GetState would supply the loggers, but this state is put together by hand, so both it and its
  // internal state get the tracker's logger here.
  hypothetical.Log = st_.log();
  hypothetical.InternalState = std::move(current.internal);
  if (hypothetical.InternalState) hypothetical.InternalState->Log = st_.log();
  hypothetical.DesiredState = candidate;
  // Second the candidate against the cluster. With no internal state and 9 MySQL-server slots, for
  // example, this step refuses with "we need at least 10 mysqld slots".
  if (auto st = hypothetical.Validate(); !st.ok()) {
    return NewValidationError(
        base::Errorf("cannot move to desired state with current state; it is thereby invalid; reason: %w", st.error()));
  }
  return base::Ok();
}

StateManager::DerivedReconciliationState StateManager::CheckAndSetReconciliationState() {
  using Verdict = agent_state::ErrorStateDecision::Verdict;
  // Both checks on one copy of the state, the error check first.
  struct Reading {
    // The verdict, with the link to probe when the verdict depends on it.
    agent_state::ErrorStateDecision decision;
    // Filled in only for NotInError; for the other verdicts it stays false and is not read.
    bool atDesired = false;
  };
  const PublicState copy = st_.GetState();
  Reading r{copy.DecideErrorState(), false};
  // Skipped when in error or undecided, so that an agent in error does not run, or log, the
  // at-desired check.
  if (r.decision.verdict == Verdict::NotInError) r.atDesired = copy.AreAtDesiredState();
  // The fallback: it stands when no branch below finds an error or the desired state reached.
  ReconciliationState state = ReconciliationState::WORKING_TOWARDS_DESIRED_STATE;
  if (r.decision.verdict == Verdict::InError) {
    state = ReconciliationState::ERROR_STATE;
  } else if (r.decision.verdict == Verdict::InErrorUnlessLinkResponds) {
    // Here the link decides. With no answer the state is ERROR_STATE; with an answer the
    // at-desired check still has to choose between AT_DESIRED_STATE and working towards it.
    if (r.decision.Conclude(link_probe_->Responds(r.decision.link), *st_.log())) {
      state = ReconciliationState::ERROR_STATE;
    } else if (AreAtDesiredState()) {
      state = ReconciliationState::AT_DESIRED_STATE;
    }
  } else if (r.atDesired) {
    state = ReconciliationState::AT_DESIRED_STATE;
  }
  // The log level follows the state: an error needs attention, being at the desired state is the
  // quiet normal case, and work in progress is information.
  switch (state) {
    case ReconciliationState::ERROR_STATE:
      log_->Errorf("Our reconciliation state: %s; Giving up reconciliation until we accept a new desired state",
                   agent_state::ToString(state));
      break;
    case ReconciliationState::AT_DESIRED_STATE:
      log_->Debugf("Our reconciliation state: %s", agent_state::ToString(state));
      break;
    default:
      log_->Infof("Our reconciliation state: %s", agent_state::ToString(state));
      break;
  }
  if (auto st = SetReconciliationState(state); !st.ok()) {
    // The derived state is returned with the error, so that the caller can still act on it when,
    // for example, this agent's Raft node has shut down.
    return {state, base::Errorf("failed setting new reconciliation state; reason: %w", st.error())};
  }
  return {state, base::Ok()};
}

// ---- write side ----

base::Status StateManager::ApplyEntry(std::string entry) {
  auto applied = raft_.Apply(std::move(entry), kApplyTimeout);
  // Raft's own failure, passed on unchanged so that callers can read its kind, such as
  // RaftErrorKind::NotLeader.
  if (!applied.ok()) return applied.error();
  // The state machine's answer matters only when it has stopped applying:
  // the entry then took no effect.
  if (!applied->response.ok() && applied->response.error().Is<raft::StateMachineHalted>()) {
    return applied->response.error();
  }
  // Reached also when the state machine answered with another error: the entry is committed, and
  // the setter reports success.
  return base::Ok();
}

// This setter and the plain ones below only fill an action record and pass it to Write. The braces
// fill the fields by position, so the arguments must keep the order of the record's fields in
// actions.h.
base::Status StateManager::SetReconciliationState(ReconciliationState state) {
  return Write(setReconciliationState{state});
}
base::Status StateManager::SetLeaderInfo(const agent_state::LeaderAgentInfo& info) {
  return Write(setLeaderInfo{info});
}
base::Status StateManager::SetUserLog(const std::string& userLog) {
  return Write(setUserLog{userLog});
}
base::Status StateManager::SetDeveloperError(const std::string& message) {
  return Write(setDeveloperError{message});
}
base::Status StateManager::SetInternalState(const agent_state::InternalState& state) {
  return Write(setInternalState{state});
}
base::Status StateManager::SetNewDesiredState(const agent_state::DesiredState& candidate) {
  // The copy that is validated is the one every agent will read back.
  if (auto st = agent_state::CheckEnumerations(candidate, "DesiredState"); !st.ok()) {
    // Checked before encoding, so that a value outside its table ends here and not as a
    // ValidationError.
    return base::Errorf("failed marshaling desired state, whilst setting it; reason: %w", st.error());
  }
  auto copy = base::json::Decode<agent_state::DesiredState>(base::json::Encode(candidate));
  if (!copy.ok()) return base::Errorf("failed unmarshaling desired state, whilst setting it; reason: %w", copy.error());
  // Returns the error as it is, before Write, so a refused candidate leaves no log entry.
  MERROW_RETURN_IF_ERROR(ValidateNewDesiredState(*copy));
  return Write(setNewDesiredState{candidate});
}
base::Status StateManager::InitialiseInternalStateIfNil() { return Write(initialiseInternalStateIfNil{}); }
base::Status StateManager::SetStateNil() {
  return Write(setStateNil{});
}
base::Status StateManager::SetSingleSlotVireloRunningSince(int64_t nodeId, agent_state::LogicalClock startTime) {
  return Write(setSingleSlotVireloRunningSince{nodeId, startTime});
}
base::Status StateManager::SetMysqldsVireloRunningSince(const std::string& ip, agent_state::LogicalClock startTime) {
  return Write(setMysqldsVireloRunningSince{ip, startTime});
}
base::Status StateManager::SetSingleSlotLiveInfo(int64_t nodeId, const agent_state::VireloSlotLiveInfo& liveInfo) {
  return Write(setSingleSlotLiveInfo{nodeId, liveInfo});
}
base::Status StateManager::SetSlotLiveInfoMysqlds(const std::string& ip,
                                                  const agent_state::VireloSlotLiveInfo& liveInfo) {
  return Write(setSlotLiveInfoMysqlds{ip, liveInfo});
}
base::Status StateManager::SetAllSlotLiveInfos(const agent_state::VireloSlotLiveInfoPerNodeId& all) {
  return Write(setAllSlotLiveInfos{all});
}
base::Status StateManager::SetInstalledVireloVersion(const std::string& ip, const std::string& version) {
  return Write(setInstalledVireloVersion{ip, version});
}
base::Status StateManager::SetAllInstalledVireloVersions(const agent_state::VireloVersionInstalledPerIp& versions) {
  return Write(setAllInstalledVireloVersions{versions});
}
base::Status StateManager::SetAllPostInitRun(const agent_state::PostInitPerIp& postInit) {
  return Write(setAllPostInit{postInit});
}
base::Status StateManager::SetPostInitRun(const std::string& ip) {
  // The record holds only the address, so this can only mark a host as done; a false value needs
  // the map of SetAllPostInitRun.
  return Write(setPostInit{ip});
}
base::Status StateManager::SetAllMySQLdConsulStatus(const agent_state::ConsulStatusPerIp& status) {
  return Write(setAllMySQLdConsulStatus{status});
}
base::Status StateManager::SetMySQLdConsulStatus(const std::string& ip, agent_state::ConsulStatus status) {
  return Write(setMySQLdConsulStatus{ip, status});
}
base::Status StateManager::SetApiBenchmarkingPrivilegesGranted(bool granted) {
  return Write(setApiBenchmarkingPrivilegesGranted{granted});
}
base::Status StateManager::SetRestoredFromBackup(const agent_state::Backup& backup) {
  return Write(setRestoredFromBackup{backup});
}
base::Status StateManager::SetInstalledAgentVersion(const std::string& ip, const std::string& version) {
  return Write(setInstalledAgentVersion{ip, version});
}
base::Status StateManager::SetAgentAvailable(const std::string& ip, bool available) {
  return Write(setAgentAvailable{ip, available});
}
base::Status StateManager::SetAgentInfo(const std::string& ip, const agent_state::AgentInfo& info) {
  return Write(setAgentInfo{ip, info});
}
base::Status StateManager::SetAllAgentsInfo(const agent_state::MerrowInfoPerIp& info) {
  return Write(setAllAgentsInfo{info});
}
base::Status StateManager::SetAllBenchConfPerIP(const agent_state::BenchConfigPerIp& config) {
  return Write(setAllBenchConfPerIP{config});
}
base::Status StateManager::SetManagedVMs(const agent_state::Vms& vms) {
  return Write(setManagedVMs{vms});
}
base::Status StateManager::AddCreatedBackup(const agent_state::Backup& backup) {
  return Write(addCreatedBackup{backup});
}
base::Status StateManager::RemoveDeletedBackup(const agent_state::Backup& backup) {
  return Write(removeDeletedBackup{backup});
}
base::Status StateManager::SetConfigIni(const agent_state::IniFile& ini) {
  return Write(setConfigIni{ini});
}
base::Status StateManager::IncreaseReconciliationLoopCount() { return Write(increaseReconciliationLoopCount{}); }
base::Status StateManager::UpdateNdbdSlotState(int64_t nodeId) {
  return Write(updateNdbdSlotState{nodeId});
}
base::Status StateManager::RemoveNdbdSlotStates(const std::vector<int64_t>& nodeIds) {
  // The whole list travels in one entry, so the removals are applied as one action.
  return Write(removeNdbdSlotStates{nodeIds});
}
base::Status StateManager::UpdateApiSlotState(const std::string& ip) {
  return Write(updateApiSlotState{ip});
}
base::Status StateManager::RemoveApiSlotStates(const std::vector<std::string>& ips) {
  return Write(removeApiSlotStates{ips});
}

base::Status StateManager::SetVireloRunningSince(const config_virelo::SlotIntf& slot,
                                                 agent_state::LogicalClock startTime) {
  if (slot.GetVireloType() == config_virelo::VireloNodeType::MYSQLD) {
    return SetMysqldsVireloRunningSince(slot.GetHostname(), startTime);
  }
  return SetSingleSlotVireloRunningSince(slot.GetNodeId(), startTime);
}

base::Status StateManager::SetSlotLiveInfo(const config_virelo::SlotIntf& slot,
                                           const agent_state::VireloSlotLiveInfo& liveInfo) {
  // The same choice as in SetVireloRunningSince, so that both values of a slot are written with
  // the same reach.
  if (slot.GetVireloType() == config_virelo::VireloNodeType::MYSQLD) {
    return SetSlotLiveInfoMysqlds(slot.GetHostname(), liveInfo);
  }
  return SetSingleSlotLiveInfo(slot.GetNodeId(), liveInfo);
}

base::Status StateManager::SetSlotLiveInfo(const config_virelo::SlotIntf& slot, agent_state::VireloSlotStatus status,
                                           const std::string& runningVireloVersion) {
  // Builds the live info from its two parts and leaves the choice between host and node id to the
  // overload above.
  return SetSlotLiveInfo(slot, agent_state::VireloSlotLiveInfo{status, runningVireloVersion});
}

}  // namespace merrow::state_manager
