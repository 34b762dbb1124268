// StateManager: what the rest of the agent holds of the replicated state.
//
// Write side: one setter per named action (actions.h). A setter writes one
// Raft log entry through the leader's Raft node and returns once the entry
// is committed and applied on this agent, or with Raft's error (not the
// leader, leadership lost, time-out, shutting down) unchanged; Raft is given
// 1 s to accept the entry. Only the leader writes: on a follower every setter
// fails with the not-leader error and nothing is written. A payload holding
// an enumeration value outside its table is refused before anything is
// written. After a fatal stop of the state machine (state_tracker.h) every
// setter fails with its StateMachineHalted error.
//
// Read side: GetState gives a copy of the whole state that shares nothing
// with the live one. The error and at-desired checks answer on such a copy:
// the read lock is held only while copying, so that a check never holds up
// the Raft loop's apply. The small queries answer on the live state under
// the read lock.
//
// Threads: every method may be called from any thread, except that no
// caller may hold a lock that the state machine's Apply needs. The
// StateTracker and the Raft node must outlive the StateManager.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/host_dialer.h"
#include "agent_state/link_probe.h"
#include "agent_state/state.h"
#include "base/logger.h"
#include "base/result.h"
#include "config_virelo/slots.h"
#include "raft/raft_node.h"
#include "state_manager/actions.h"
#include "state_manager/state_tracker.h"

namespace merrow::state_manager {

// The kind of error (base::Error::As) that marks a desired state as
// invalid: the caller declines that state and goes on, while any other
// error of SetNewDesiredState is a failure. Its text is the text of `err`,
// the wrapped error.
struct ValidationError {
  base::Error err;
};
// An error of kind ValidationError around `err`, with its text.
base::Error NewValidationError(const base::Error& err);

class StateManager {
 public:
  struct Options {
    // Asked by the error check whether the desired download link answers;
    // an HttpHeadProbe when null.
    std::shared_ptr<agent_state::DownloadLinkProbe> linkProbe;
    // Dials the externally managed hosts of a candidate desired state; a
    // GrpcHostDialer when null.
    std::shared_ptr<agent_state::HostDialer> dialer;
  };

  StateManager(base::LoggerPtr log, StateTracker& st, raft::RaftNode& raft, Options options = {});
  StateManager(const StateManager&) = delete;
  StateManager& operator=(const StateManager&) = delete;

  // The agent's Raft node (leader queries, observers).
  raft::RaftNode& Raft() const { return raft_; }
  const base::LoggerPtr& log() const { return log_; }

  // ---- read side ----

  // A copy of the whole public state; it and its internal state carry the
  // agent's logger. The caller may change it freely.
  base::Result<agent_state::PublicState> GetState() const;
  // Whether reconciliation gives up on the current desired state (the
  // state model's error check, on a copy; the download link is probed too).
  bool AreInErrorState() const;
  // The state model's at-desired check, on a copy of the state.
  bool AreAtDesiredState() const;
  // Whether the live state has no internal state.
  bool IsInternalStateNil() const;
  // Validates a candidate desired state without changing anything: on its
  // own and against the current desired state ("new desired state is
  // invalid; reason: ..."), then, in a state holding only a copy of the
  // live internal state (none while there is none) and the candidate,
  // against the current cluster ("cannot move to desired state with current
  // state; it is thereby invalid; reason: ..."). Both failures are
  // ValidationErrors. The checks run on copies taken under the read lock,
  // after it is released: the reachability dials may take up to 15 s.
  base::Status ValidateNewDesiredState(const agent_state::DesiredState& candidate) const;

  // ---- write side: one setter per action, in lookup order ----

  base::Status SetReconciliationState(agent_state::ReconciliationState state);
  base::Status SetLeaderInfo(const agent_state::LeaderAgentInfo& info);
  base::Status SetUserLog(const std::string& userLog);
  base::Status SetDeveloperError(const std::string& message);
  base::Status SetInternalState(const agent_state::InternalState& state);
  // Copies the candidate through JSON ("failed marshaling desired state,
  // whilst setting it; reason: ..." / "failed unmarshaling ..."), validates
  // the copy (ValidateNewDesiredState; its error unchanged, nothing written)
  // and writes setNewDesiredState with the candidate.
  base::Status SetNewDesiredState(const agent_state::DesiredState& candidate);
  base::Status InitialiseInternalStateIfNil();
  base::Status SetStateNil();
  base::Status SetSingleSlotVireloRunningSince(int64_t nodeId, agent_state::LogicalClock startTime);
  base::Status SetMysqldsVireloRunningSince(const std::string& ip, agent_state::LogicalClock startTime);
  base::Status SetSingleSlotLiveInfo(int64_t nodeId, const agent_state::VireloSlotLiveInfo& liveInfo);
  base::Status SetSlotLiveInfoMysqlds(const std::string& ip, const agent_state::VireloSlotLiveInfo& liveInfo);
  base::Status SetAllSlotLiveInfos(const agent_state::VireloSlotLiveInfoPerNodeId& all);
  base::Status SetInstalledVireloVersion(const std::string& ip, const std::string& version);
  base::Status SetAllInstalledVireloVersions(const agent_state::VireloVersionInstalledPerIp& versions);
  base::Status SetAllPostInitRun(const agent_state::PostInitPerIp& postInit);
  base::Status SetPostInitRun(const std::string& ip);
  base::Status SetAllMySQLdConsulStatus(const agent_state::ConsulStatusPerIp& status);
  base::Status SetMySQLdConsulStatus(const std::string& ip, agent_state::ConsulStatus status);
  base::Status SetApiBenchmarkingPrivilegesGranted(bool granted);
  base::Status SetRestoredFromBackup(const agent_state::Backup& backup);
  base::Status SetInstalledAgentVersion(const std::string& ip, const std::string& version);
  base::Status SetAgentAvailable(const std::string& ip, bool available);
  base::Status SetAgentInfo(const std::string& ip, const agent_state::AgentInfo& info);
  base::Status SetAllAgentsInfo(const agent_state::MerrowInfoPerIp& info);
  base::Status SetAllBenchConfPerIP(const agent_state::BenchConfigPerIp& config);
  base::Status SetManagedVMs(const agent_state::Vms& vms);
  base::Status AddCreatedBackup(const agent_state::Backup& backup);
  base::Status RemoveDeletedBackup(const agent_state::Backup& backup);
  base::Status SetConfigIni(const agent_state::IniFile& ini);
  base::Status IncreaseReconciliationLoopCount();
  base::Status UpdateNdbdSlotState(int64_t nodeId);
  base::Status RemoveNdbdSlotStates(const std::vector<int64_t>& nodeIds);
  base::Status UpdateApiSlotState(const std::string& ip);
  base::Status RemoveApiSlotStates(const std::vector<std::string>& ips);

  // By slot: a MySQL-server slot writes the value for every MySQL-server
  // slot of its host (setMysqldsVireloRunningSince / setSlotLiveInfoMysqlds
  // with GetHostname), any other slot for its node id alone.
  base::Status SetVireloRunningSince(const config_virelo::SlotIntf& slot, agent_state::LogicalClock startTime);
  base::Status SetSlotLiveInfo(const config_virelo::SlotIntf& slot, const agent_state::VireloSlotLiveInfo& liveInfo);
  base::Status SetSlotLiveInfo(const config_virelo::SlotIntf& slot, agent_state::VireloSlotStatus status,
                               const std::string& runningVireloVersion);

  // Derives the reconciliation state (ERROR_STATE when in error, else
  // AT_DESIRED_STATE when at the desired state, else
  // WORKING_TOWARDS_DESIRED_STATE), logs it and writes it. A failed write
  // returns the derived state with "failed setting new reconciliation state;
  // reason: ..."; the lock is never held while writing.
  struct DerivedReconciliationState {
    agent_state::ReconciliationState state{};
    base::Status status;  // the write's failure, if any
  };
  DerivedReconciliationState CheckAndSetReconciliationState();

  // Writes the action that `record` names (its kName), with the record as
  // payload (JSON null for a record marked kNoPayload), through
  // marshallAndApply. Every setter writes through it.
  template <class Record>
  base::Status Write(const Record& record) {
    if constexpr (NoPayload<Record>) {
      return marshallAndApply(Record::kName);
    } else {
      return marshallAndApply(Record::kName, &record);
    }
  }

  // The one write path: the entry {AgentVersion, ActionType, Payload} of
  // `actionType` with `payload` (null: JSON null) through Raft.
  template <class Payload>
  base::Status marshallAndApply(std::string_view actionType, const Payload* payload) {
    auto entry = EncodeEntry(actionType, payload);
    if (!entry.ok()) return entry.error();
    return ApplyEntry(std::move(*entry));
  }
  base::Status marshallAndApply(std::string_view actionType) {
    return marshallAndApply(actionType, static_cast<const setStateNil*>(nullptr));
  }

 private:
  base::Status ApplyEntry(std::string entry);
  // Decides the error state: the pure decision on a copy of the state, then
  // the link probe when the decision needs it.
  bool DecideErrorStateProbingOutsideLock() const;

  base::LoggerPtr log_;
  StateTracker& st_;
  raft::RaftNode& raft_;
  std::shared_ptr<agent_state::DownloadLinkProbe> link_probe_;
  std::shared_ptr<agent_state::HostDialer> dialer_;
};

// New (logger, StateTracker, Raft node).
std::shared_ptr<StateManager> New(base::LoggerPtr log, StateTracker& st, raft::RaftNode& raft,
                                  StateManager::Options options = {});

}  // namespace merrow::state_manager
