#include "leader_actions/reconciliation_actions/slot_layout_actors.h"

#include <algorithm>
#include <string>
#include <vector>

#include "state_manager/state_manager.h"

namespace merrow::reconciliation_actions {

using config_virelo::SlotChanges;
using config_virelo::VireloNodeType;

// Which changes of a plan an actor keeps.
enum class LayoutKeep { Activations, IpOnlyOfActive, Deactivations, Disconnected };
// The toolkit operation that carries them out.
enum class LayoutOperation { ChangeIdle, ChangeActive, Deactivate };

struct SlotLayoutRow {
  SlotLayoutKind kind;
  const char* name;
  LayoutKeep keep;
  bool mgmdsOnly;    // only management-server slots; else all but them
  bool temporaries;  // the plan includes the temporary data nodes and MySQL servers the state needs
  const char* checkLog;
  const char* startMessage;
  LayoutOperation operation;
  bool removeNdbdSlotStates;
  const char* successMessage;
};

namespace {

constexpr SlotLayoutRow kSlotLayoutRows[] = {
    {SlotLayoutKind::ChangeIdleSlotsMgmds, "ChangeIdleSlotsMgmdsActor", LayoutKeep::Activations, true, false,
     "The following activation changes should be run for MGMd slots: %v",
     "Starting to change and activate idle MGMd slots...", LayoutOperation::ChangeIdle, false,
     "Successfully changed and activated idle MGMd slots"},
    {SlotLayoutKind::ChangeActiveSlotsMgmds, "ChangeActiveSlotsMgmdsActor", LayoutKeep::IpOnlyOfActive, true, false,
     "the following active MGMd slots require to their Ip to be changed: %v",
     "Starting to change hostnames of active MGMd slots", LayoutOperation::ChangeActive, false,
     "Successfully changed IPs of all active slots necessary"},
    {SlotLayoutKind::DeactivateSlotsMgmds, "DeactivateSlotsMgmdsActor", LayoutKeep::Deactivations, true, false,
     "The following deactivation changes should be run for MGMd slots: %v",
     "Starting to deactivate all unrequired MGMd slots...", LayoutOperation::Deactivate, false,
     "Successfully deactivated all unnecessary MGMd slots"},
    {SlotLayoutKind::DeactivateDisconnectedSlots, "DeactivateDisconnectedSlotsActor", LayoutKeep::Disconnected, false,
     false, "The following active disconnected slots require to be deactivated: %v",
     "Starting to deactivate all active disconnected slots...", LayoutOperation::Deactivate, true,
     "Successfully deactivated all active disconnected slots"},
    {SlotLayoutKind::ChangeIdleSlots, "ChangeIdleSlotsActor", LayoutKeep::Activations, false, true,
     "the following slots require to be activated: %v", "Starting to change and activate idle slots",
     LayoutOperation::ChangeIdle, false, "Successfully changed and activated idle slots"},
    {SlotLayoutKind::ChangeActiveSlots, "ChangeActiveSlotsActor", LayoutKeep::IpOnlyOfActive, false, false,
     "the following active slots require to their Ip to be changed: %v",
     "Starting to change hostnames of active slots excluding MGMds", LayoutOperation::ChangeActive, false,
     "Successfully changed IPs of all active slots necessary"},
    {SlotLayoutKind::DeactivateSlots, "DeactivateSlotsActor", LayoutKeep::Deactivations, false, false,
     "the following slots require to be deactivated: %v", "Starting to deactivate all unrequired slots...",
     LayoutOperation::Deactivate, true, "Successfully deactivated all unnecessary slots"},
};

const SlotLayoutRow& LayoutRowOf(SlotLayoutKind kind) {
  for (const SlotLayoutRow& row : kSlotLayoutRows) {
    if (row.kind == kind) return row;
  }
  return kSlotLayoutRows[0];  // every kind has a row
}

// A data node is reported started, and a started management server on an
// available host can be asked; the latter is logged with `noMgmdLog` when
// it fails.
bool LayoutCanAct(const agent_state::PublicState& state, base::Logger& log, const char* noMgmdLog) {
  if (!state.InternalState || !state.InternalState->IsVireloRunning()) return false;
  if (state.InternalState->GetPingableMgmdIps(true).empty()) {
    log.Infof("%s", noMgmdLog);
    return false;
  }
  return true;
}

agent_state::IniFile LayoutStoredIni(const agent_state::PublicState& state) {
  return state.InternalState && state.InternalState->ConfigIni ? *state.InternalState->ConfigIni
                                                               : agent_state::IniFile{};
}

}  // namespace

SlotLayoutActor::SlotLayoutActor(SlotLayoutKind kind, uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
    : ActorOnBase(LayoutRowOf(kind).name, timeWeight, std::move(base)), row_(LayoutRowOf(kind)) {}

bool SlotLayoutActor::IsActionRequired(const agent_state::PublicState& state) {
  changes_.clear();
  plan_failure_.reset();
  return row_.keep == LayoutKeep::Disconnected ? findDisconnectedSlots(state) : planChanges(state);
}

bool SlotLayoutActor::planChanges(const agent_state::PublicState& state) {
  base::Logger& log = *Base().Log;
  if (!LayoutCanAct(state, log, "no useable mgmds available, so we cannot use the mgm client")) return false;
  const bool temporaryNdbds = row_.temporaries && state.AreTemporaryNdbdsRequired();
  const bool temporaryMysqlds = row_.temporaries && state.AreTemporaryMysqldsRequired();
  agent_state::SlotPlan plan = state.GenerateApplyableSlotChanges(temporaryNdbds, temporaryMysqlds);
  if (!plan.Status.ok()) {
    // Kept for the action, which ends the walk with it.
    log.Infof("failed to plan the slot changes; reason: %v", plan.Status.error());
    plan_failure_ = plan.Status.error();
    return true;
  }

  const agent_state::IniFile ini = LayoutStoredIni(state);
  SlotChanges kept;
  switch (row_.keep) {
    case LayoutKeep::Activations:
      kept = plan.Changes.FilterActivationChanges();
      break;
    case LayoutKeep::Deactivations:
      kept = plan.Changes.FilterDeactivationChanges();
      break;
    case LayoutKeep::IpOnlyOfActive:
      kept = plan.Changes.FilterChangeIpOnlyChanges().FilterByNodeIds(ini.GetAllSlots().FilterByActive().GetNodeIds());
      break;
    case LayoutKeep::Disconnected:
      break;
  }
  kept = kept.FilterByVireloType(VireloNodeType::NDB_MGM, ini, row_.mgmdsOnly);
  if (kept.empty()) return false;
  log.Infof(row_.checkLog, kept);
  changes_ = std::move(kept);
  return true;
}

bool SlotLayoutActor::findDisconnectedSlots(const agent_state::PublicState& state) {
  base::Logger& log = *Base().Log;
  if (!LayoutCanAct(state, log, "No useable MGMds available, so we cannot use the MGM client")) return false;
  const config_virelo::Slots active =
      config_virelo::GetAllSlots(state.InternalState->ConfigIni).FilterByActive().ExcludeType(VireloNodeType::NDB_API);
  std::vector<std::string> activeTexts;
  for (const config_virelo::SlotPtr& slot : active) activeTexts.push_back(slot->String());
  log.Debugf("activeSlots: %v", activeTexts);

  const std::vector<int64_t> disconnected = state.InternalState->SlotLiveInfoPerNodeId
                                                ? state.InternalState->SlotLiveInfoPerNodeId->GetDisconnectedSlotIds()
                                                : std::vector<int64_t>{};
  log.Debugf("disconnectedSlotIds: %v", disconnected);

  std::vector<std::string> gone;
  for (const config_virelo::SlotPtr& slot : active) {
    if (slot->GetHostname().empty()) continue;
    if (std::find(disconnected.begin(), disconnected.end(), slot->GetNodeId()) == disconnected.end()) continue;
    gone.push_back(slot->String());
    changes_.push_back(config_virelo::SlotChange{slot->GetNodeId(), std::nullopt, 0});
  }
  log.Debugf("activeDisconnectedSlots: %v", gone);
  if (changes_.empty()) return false;
  log.Infof(row_.checkLog, changes_);
  return true;
}

base_actor::ActionOutput SlotLayoutActor::PerformAction() {
  if (plan_failure_) return {"", *plan_failure_};
  base_actor::BaseActor& base = Base();
  base.LogToUser(row_.startMessage);
  base::Status st;
  switch (row_.operation) {
    case LayoutOperation::ChangeIdle:
      st = base.ChangeIdleSlots(changes_);
      break;
    case LayoutOperation::ChangeActive:
      st = base.ChangeActiveSlots(changes_);
      break;
    case LayoutOperation::Deactivate:
      st = base.DeactivateSlots(changes_);
      break;
  }
  if (!st.ok()) return {"", st.error()};

  if (row_.removeNdbdSlotStates) {
    // The deactivated data nodes' recorded configuration goes; the entry is
    // written even when none was a data node.
    base::Result<agent_state::PublicState> state = base.GetState();
    if (!state.ok()) return {"", state.error()};
    const std::vector<int64_t> ndbds =
        changes_.FilterByVireloType(VireloNodeType::NDB_NDBD, LayoutStoredIni(*state), true).GetNodeIds();
    if (base::Status removed = base.StateManager->RemoveNdbdSlotStates(ndbds); !removed.ok()) {
      return {"", removed.error()};
    }
  }
  return {row_.successMessage, std::nullopt};
}

}  // namespace merrow::reconciliation_actions
