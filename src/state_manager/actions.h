// The named state actions: every change of the replicated PublicState is one
// of these 35 actions, written by the leader as one Raft log entry and
// applied by every agent's StateTracker.
//
// Each action has a payload record named like the action (setAllPostInitRun
// carries setAllPostInit, setPostInitRun carries setPostInit), which carries
// the action's name as kName; in the entry the record is a JSON object whose
// keys are its member names. Two actions (initialiseInternalStateIfNil,
// increaseReconciliationLoopCount) carry no payload: their payload is JSON
// null, and their records (marked kNoPayload) only name them. setStateNil
// carries an empty record.
//
// The log entry (logData) is the JSON object
//   {"AgentVersion": <writer's build version>, "ActionType": <name>, "Payload": <record or null>}
//
// Members whose state member may be absent are optional here too, so that an
// action replaces the member exactly as the payload holds it (an absent map
// in the payload leaves the map absent).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_state/enum_check.h"
#include "agent_state/state.h"
#include "base/fields.h"
#include "base/json.h"
#include "base/result.h"

namespace merrow::state_manager {

using agent_state::AgentInfo;
using agent_state::Backup;
using agent_state::ConsulStatus;
using agent_state::DesiredState;
using agent_state::IniFile;
using agent_state::InternalState;
using agent_state::LeaderAgentInfo;
using agent_state::LogicalClock;
using agent_state::ReconciliationState;
using agent_state::VireloSlotLiveInfo;

// ---- the actions' records, each with its action's name (kName) ----
//
// A setter writes its record (StateManager::Write) and the state machine
// finds the handler by the name the record carries, so an action's name is
// spelled only here.

// Marks the records of the two actions that carry no payload (JSON null):
// they exist only to name their action.
template <class Rec>
concept NoPayload = requires { requires Rec::kNoPayload; };

struct setReconciliationState {
  static constexpr std::string_view kName = "setReconciliationState";
  ReconciliationState State{};
  MERROW_FIELDS(setReconciliationState, State)
};
struct setLeaderInfo {
  static constexpr std::string_view kName = "setLeaderInfo";
  std::optional<LeaderAgentInfo> LeaderInfo;
  MERROW_FIELDS(setLeaderInfo, LeaderInfo)
};
struct setUserLog {
  static constexpr std::string_view kName = "setUserLog";
  std::string UserLog;
  MERROW_FIELDS(setUserLog, UserLog)
};
struct setDeveloperError {
  static constexpr std::string_view kName = "setDeveloperError";
  std::string DeveloperErrorMessage;
  MERROW_FIELDS(setDeveloperError, DeveloperErrorMessage)
};
struct setInternalState {
  static constexpr std::string_view kName = "setInternalState";
  std::optional<agent_state::InternalState> InternalState;
  MERROW_FIELDS(setInternalState, InternalState)
};
struct setNewDesiredState {
  static constexpr std::string_view kName = "setNewDesiredState";
  std::optional<agent_state::DesiredState> DesiredState;
  MERROW_FIELDS(setNewDesiredState, DesiredState)
};
struct initialiseInternalStateIfNil {
  static constexpr std::string_view kName = "initialiseInternalStateIfNil";
  static constexpr bool kNoPayload = true;
};
struct setStateNil {
  static constexpr std::string_view kName = "setStateNil";
  template <class Self, class V>
  static void Fields(Self&, V&&) {}
};
struct setSingleSlotVireloRunningSince {
  static constexpr std::string_view kName = "setSingleSlotVireloRunningSince";
  int64_t NodeId = 0;
  LogicalClock StartTime = 0;
  MERROW_FIELDS(setSingleSlotVireloRunningSince, NodeId, StartTime)
};
struct setMysqldsVireloRunningSince {
  static constexpr std::string_view kName = "setMysqldsVireloRunningSince";
  std::string Ip;
  LogicalClock StartTime = 0;
  MERROW_FIELDS(setMysqldsVireloRunningSince, Ip, StartTime)
};
struct setSingleSlotLiveInfo {
  static constexpr std::string_view kName = "setSingleSlotLiveInfo";
  int64_t NodeId = 0;
  VireloSlotLiveInfo LiveInfo;
  MERROW_FIELDS(setSingleSlotLiveInfo, NodeId, LiveInfo)
};
struct setSlotLiveInfoMysqlds {
  static constexpr std::string_view kName = "setSlotLiveInfoMysqlds";
  std::string Ip;
  VireloSlotLiveInfo LiveInfo;
  MERROW_FIELDS(setSlotLiveInfoMysqlds, Ip, LiveInfo)
};
struct setAllSlotLiveInfos {
  static constexpr std::string_view kName = "setAllSlotLiveInfos";
  std::optional<agent_state::VireloSlotLiveInfoPerNodeId> AllLiveInfo;
  MERROW_FIELDS(setAllSlotLiveInfos, AllLiveInfo)
};
struct setInstalledVireloVersion {
  static constexpr std::string_view kName = "setInstalledVireloVersion";
  std::string Ip;
  std::string VireloVersion;
  MERROW_FIELDS(setInstalledVireloVersion, Ip, VireloVersion)
};
struct setAllInstalledVireloVersions {
  static constexpr std::string_view kName = "setAllInstalledVireloVersions";
  std::optional<agent_state::VireloVersionInstalledPerIp> InstalledVersionPerIp;
  MERROW_FIELDS(setAllInstalledVireloVersions, InstalledVersionPerIp)
};
struct setAllPostInit {
  static constexpr std::string_view kName = "setAllPostInitRun";
  std::optional<agent_state::PostInitPerIp> PostInitPerIp;
  MERROW_FIELDS(setAllPostInit, PostInitPerIp)
};
struct setPostInit {
  static constexpr std::string_view kName = "setPostInitRun";
  std::string IP;
  MERROW_FIELDS(setPostInit, IP)
};
struct setAllMySQLdConsulStatus {
  static constexpr std::string_view kName = "setAllMySQLdConsulStatus";
  std::optional<agent_state::ConsulStatusPerIp> MySQLdConsulStatePerIp;
  MERROW_FIELDS(setAllMySQLdConsulStatus, MySQLdConsulStatePerIp)
};
struct setMySQLdConsulStatus {
  static constexpr std::string_view kName = "setMySQLdConsulStatus";
  std::string IP;
  ConsulStatus JoinStatus{};
  MERROW_FIELDS(setMySQLdConsulStatus, IP, JoinStatus)
};
struct setApiBenchmarkingPrivilegesGranted {
  static constexpr std::string_view kName = "setApiBenchmarkingPrivilegesGranted";
  bool Granted = false;
  MERROW_FIELDS(setApiBenchmarkingPrivilegesGranted, Granted)
};
struct setRestoredFromBackup {
  static constexpr std::string_view kName = "setRestoredFromBackup";
  std::optional<agent_state::Backup> Backup;
  MERROW_FIELDS(setRestoredFromBackup, Backup)
};
struct setInstalledAgentVersion {
  static constexpr std::string_view kName = "setInstalledAgentVersion";
  std::string Ip;
  std::string InstalledVersion;
  MERROW_FIELDS(setInstalledAgentVersion, Ip, InstalledVersion)
};
struct setAgentAvailable {
  static constexpr std::string_view kName = "setAgentAvailable";
  std::string Ip;
  bool Available = false;
  MERROW_FIELDS(setAgentAvailable, Ip, Available)
};
struct setAgentInfo {
  static constexpr std::string_view kName = "setAgentInfo";
  std::string Ip;
  AgentInfo Info;
  MERROW_FIELDS(setAgentInfo, Ip, Info)
};
struct setAllAgentsInfo {
  static constexpr std::string_view kName = "setAllAgentsInfo";
  std::optional<agent_state::MerrowInfoPerIp> InfoPerIp;
  MERROW_FIELDS(setAllAgentsInfo, InfoPerIp)
};
struct setAllBenchConfPerIP {
  static constexpr std::string_view kName = "setAllBenchConfPerIP";
  std::optional<agent_state::BenchConfigPerIp> ConfigPerIp;
  MERROW_FIELDS(setAllBenchConfPerIP, ConfigPerIp)
};
struct setManagedVMs {
  static constexpr std::string_view kName = "setManagedVMs";
  std::optional<agent_state::Vms> CurrentVms;
  MERROW_FIELDS(setManagedVMs, CurrentVms)
};
struct addCreatedBackup {
  static constexpr std::string_view kName = "addCreatedBackup";
  agent_state::Backup NewBackup;
  MERROW_FIELDS(addCreatedBackup, NewBackup)
};
struct removeDeletedBackup {
  static constexpr std::string_view kName = "removeDeletedBackup";
  agent_state::Backup RemovedBackup;
  MERROW_FIELDS(removeDeletedBackup, RemovedBackup)
};
struct setConfigIni {
  static constexpr std::string_view kName = "setConfigIni";
  std::optional<IniFile> ConfigIni;
  MERROW_FIELDS(setConfigIni, ConfigIni)
};
struct increaseReconciliationLoopCount {
  static constexpr std::string_view kName = "increaseReconciliationLoopCount";
  static constexpr bool kNoPayload = true;
};
struct updateNdbdSlotState {
  static constexpr std::string_view kName = "updateNdbdSlotState";
  int64_t NodeId = 0;
  MERROW_FIELDS(updateNdbdSlotState, NodeId)
};
struct removeNdbdSlotStates {
  static constexpr std::string_view kName = "removeNdbdSlotStates";
  std::optional<std::vector<int64_t>> NodeIds;
  MERROW_FIELDS(removeNdbdSlotStates, NodeIds)
};
struct updateApiSlotState {
  static constexpr std::string_view kName = "updateApiSlotState";
  std::string ApiIp;
  MERROW_FIELDS(updateApiSlotState, ApiIp)
};
struct removeApiSlotStates {
  static constexpr std::string_view kName = "removeApiSlotStates";
  std::optional<std::vector<std::string>> ApiIps;
  MERROW_FIELDS(removeApiSlotStates, ApiIps)
};

// The log entry of `actionType` with `payload` (null when `payload` is
// null), carrying this agent's build version. Fails, encoding nothing, when
// the payload holds an enumeration value outside its table: such a value
// could never be read back, and every later snapshot would fail.
template <class Payload>
base::Result<std::string> EncodeEntry(std::string_view actionType, const Payload* payload);

// As EncodeEntry, with a given agent version (tests write entries of other
// builds with it).
template <class Payload>
base::Result<std::string> EncodeEntryAs(std::string_view agentVersion, std::string_view actionType,
                                        const Payload* payload) {
  if (payload != nullptr) MERROW_RETURN_IF_ERROR(agent_state::CheckEnumerations(*payload, "Payload"));
  base::json::Writer w;
  w.BeginObject();
  w.Key("AgentVersion");
  w.String(agentVersion);
  w.Key("ActionType");
  w.String(actionType);
  w.Key("Payload");
  if (payload != nullptr) {
    base::json::WriteValue(w, *payload);
  } else {
    w.Null();
  }
  w.EndObject();
  return w.Take();
}

// This agent's build version.
std::string_view OwnBuildVersion();

template <class Payload>
base::Result<std::string> EncodeEntry(std::string_view actionType, const Payload* payload) {
  return EncodeEntryAs(OwnBuildVersion(), actionType, payload);
}

}  // namespace merrow::state_manager
