#include "leader_actions/reconciliation_actions/restart_actors.h"

#include <set>
#include <utility>

#include "agent_state/nullable.h"
#include "base/format.h"
#include "configuration/configuration.h"
#include "config_virelo/ini_file.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"
#include "utils/timer_log.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;
using config_virelo::VireloNodeType;

// The pauses that let the management servers drop out of the cluster and
// settle arbitration again.
constexpr base::Duration kMgmdSettlePause = 10s;

base_actor::ActionOutput Failed(base::Error err) { return {"", std::move(err)}; }

// The memory setting of the stored config.ini is the desired one.
bool MemorySettingUnchanged(const agent_state::PublicState& state) { return state.MgmdsConfigurationsAtDesired(); }

bool IsRunning(const agent_state::PublicState& state) {
  return state.InternalState && state.InternalState->IsVireloRunning();
}

}  // namespace

// ---- RestartDisconnectedSlotsActor ----

bool RestartDisconnectedSlotsActor::IsActionRequired(const agent_state::PublicState& state) {
  slots_to_fix_ = state.GetSlotsToFix();
  return !slots_to_fix_.empty();
}

base_actor::ActionOutput RestartDisconnectedSlotsActor::PerformAction() {
  base_actor::BaseActor& base = Base();
  base.LogToUser("Starting to restart disconnected slots...");
  config_virelo::Slots slots = slots_to_fix_;
  slots.SortByType();
  base.Log->Infof("Slots to restart in order of restart: %v", slots.GetNodeIds());

  std::set<std::pair<VireloNodeType, std::string>> restarted;
  // The data nodes are gathered and restarted together once the management
  // servers are back, before the first slot of a later type.
  config_virelo::Slots dataNodes;
  auto restartGatheredDataNodes = [&]() -> base::Status {
    if (dataNodes.empty()) return base::Ok();
    base::Status st = restartDataNodes(dataNodes);
    dataNodes.clear();
    return st;
  };
  for (const config_virelo::SlotPtr& slot : slots) {
    const VireloNodeType type = slot->GetVireloType();
    const std::string host = slot->GetHostname();
    if (restarted.count({type, host}) > 0) {
      base.Log->Infof("Already restarted a slot with type %s at ip %s", type, host);
      continue;
    }
    if (!configuration::IsUnitTest()) {
      base::Status conn = base_actor::ReachFollower(base, host);
      if (!conn.ok()) {
        base.Log->Infof("Host '%s' seems to be down - we cannot restart slots then; reason: %v", host, conn.error());
        base::Result<agent_state::PublicState> state = base.GetState();
        if (!state.ok()) return Failed(state.error());
        const bool external = state->DesiredState && state->DesiredState->ExternallyManagedNodes &&
                              !state->DesiredState->ExternallyManagedNodes->FilterByIp(host).empty();
        if (external) {
          return Failed(
              base::Errorf("the unavailable host '%s' is an externally managed node; reason: %w", host, conn.error()));
        }
        continue;
      }
      base.Log->Infof("Host '%s' is available - we will try restarting slot then", host);
    }
    restarted.insert({type, host});
    if (type == VireloNodeType::NDB_NDBD) {
      dataNodes.push_back(slot);
      continue;
    }
    if (base::Status st = restartGatheredDataNodes(); !st.ok()) return Failed(st.error());
    if (base::Status st = base.RestartSlot(*slot); !st.ok()) {
      return Failed(base::Errorf("failed to restart slot %v state; reason: %w", slot->String(), st.error()));
    }
  }
  if (base::Status st = restartGatheredDataNodes(); !st.ok()) return Failed(st.error());
  return {"Successfully restarted all disconnected slots", std::nullopt};
}

base::Status RestartDisconnectedSlotsActor::restartDataNodes(const config_virelo::Slots& dataNodes) {
  base_actor::BaseActor& base = Base();
  base::Result<agent_state::PublicState> state = base.GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const agent_state::InternalState internal = state->InternalState.value_or(agent_state::InternalState{});
  const agent_state::VireloSlotLiveInfoPerNodeId& live = agent_state::OrEmpty(internal.SlotLiveInfoPerNodeId);
  auto isStarting = [&](const config_virelo::SlotPtr& slot) {
    auto it = live.find(slot->GetNodeId());
    return it != live.end() && it->second.Status == agent_state::VireloSlotStatus::STARTING;
  };
  auto failedRestart = [](const config_virelo::SlotPtr& slot, const base::Error& err) {
    return base::Errorf("failed to restart slot %v state; reason: %w", slot->String(), err);
  };
  // Only a started management server can tell how a data node's start goes.
  const std::optional<std::string> client = base_actor::ChooseRestartClient(internal, *dataNodes.front()).client;

  // A node still in its start phases is waited for, not restarted; one whose
  // start ends without it running is restarted after all.
  auto finishStart = [&](const config_virelo::SlotPtr& slot) -> base::Result<bool> {
    base.Log->Infof("Data node %d is starting; waiting for its start instead of restarting it", slot->GetNodeId());
    base::Result<bool> started = base.WaitWhileStarting(base.Walk(), *client, *slot);
    if (!started.ok()) {
      return base::Errorf("failed waiting for slot %v to finish its start; reason: %w", slot->String(),
                          started.error());
    }
    return *started;
  };

  if (client && !internal.IsVireloRunning() && internal.ConfigIni) {
    // No data node is started: the database can only come up in a system
    // restart, which needs a data node of every node group starting at the
    // same time. Started one at a time, the first would wait for the others
    // for good.
    base.Log->Infof("No data node is started: starting every data node to fix before waiting for any of them: %v",
                    dataNodes.GetNodeIds());
    for (const config_virelo::SlotPtr& slot : dataNodes) {
      if (isStarting(slot)) continue;
      base.LogToUserf("Executing restart on node type %s with host %s", slot->GetVireloType(), slot->GetHostname());
      if (base::Status st = base.StopAndWaitForSlot(*slot, *client); !st.ok()) return failedRestart(slot, st.error());
      if (base::Status st = base.StartSlot(*slot, false, *internal.ConfigIni); !st.ok()) {
        return failedRestart(slot, st.error());
      }
    }
    for (const config_virelo::SlotPtr& slot : dataNodes) {
      if (isStarting(slot)) {
        base::Result<bool> started = finishStart(slot);
        if (!started.ok()) return started.error();
        if (!*started) {
          if (base::Status st = base.RestartSlot(*slot); !st.ok()) return failedRestart(slot, st.error());
        }
        continue;
      }
      if (base::Status st = base.WaitStart(base.Walk(), *client, *slot); !st.ok()) {
        return failedRestart(slot, base::Errorf("failed waiting for %s slot with node id %d at ip %s to start; "
                                                "reason: %w",
                                                slot->GetVireloType(), slot->GetNodeId(), slot->GetHostname(),
                                                st.error()));
      }
      base.LogToUserf("Successfully restarted slot type %s on host '%s'", slot->GetVireloType(), slot->GetHostname());
    }
    return base::Ok();
  }

  // The cluster runs: one data node at a time, each confirmed before the
  // next, after the nodes that are still starting have finished.
  config_virelo::Slots toRestart;
  for (const config_virelo::SlotPtr& slot : dataNodes) {
    if (!client || !isStarting(slot)) continue;
    base::Result<bool> started = finishStart(slot);
    if (!started.ok()) return started.error();
    if (!*started) toRestart.push_back(slot);
  }
  for (const config_virelo::SlotPtr& slot : dataNodes) {
    if (client && isStarting(slot)) continue;
    toRestart.push_back(slot);
  }
  for (const config_virelo::SlotPtr& slot : toRestart) {
    if (base::Status st = base.RestartSlot(*slot); !st.ok()) return failedRestart(slot, st.error());
  }
  return base::Ok();
}

// ---- RestartMgmdsActor ----

bool RestartMgmdsActor::IsActionRequired(const agent_state::PublicState& state) {
  return IsRunning(state) && (!state.MgmdsVireloVersionAtDesired() || !MemorySettingUnchanged(state));
}

base_actor::ActionOutput RestartMgmdsActor::PerformAction() {
  base_actor::BaseActor& base = Base();
  base.LogToUser("Restarting only MGMds now");
  base::Result<agent_state::PublicState> state = base.GetState();
  if (!state.ok()) return Failed(base::Errorf("failed to get state; reason: %w", state.error()));
  // The decision can see running data nodes before any config.ini is stored;
  // nothing is stopped then, as nothing could be started again.
  if (!state->InternalState || !state->InternalState->ConfigIni) {
    return Failed(base::Error("cannot restart the MGMds: there is no config.ini in the internal state"));
  }
  if (!state->DesiredState) {
    return Failed(base::Error("cannot restart the MGMds: there is no desired state"));
  }
  agent_state::IniFile ini = *state->InternalState->ConfigIni;
  if (base::Status st = base.AdjustIniParams(ini, *state->DesiredState); !st.ok()) {
    return Failed(base::Errorf("failed to calculate new config.ini parameters; reason: %w", st.error()));
  }
  const config_virelo::Slots mgmds = ini.MgmdSlots.ToIntf().FilterByActive();

  // A host that cannot be reached now could not start its management server
  // after the stops: find that out while every management server still runs.
  if (!configuration::IsStateTransformationTest()) {
    for (const config_virelo::SlotPtr& slot : mgmds) {
      base::Status conn = base_actor::ReachFollower(base, slot->GetHostname());
      if (!conn.ok()) {
        return Failed(base::Errorf("failed starting MGMd with hostname '%s'; reason: %w", slot->GetHostname(),
                                   conn.error()));
      }
    }
  }

  for (const config_virelo::SlotPtr& slot : mgmds) {
    if (base::Status st = base.StopSlot(*slot); !st.ok()) {
      return Failed(base::Errorf("failed restarting MGMd with hostname '%s'; reason: %w", slot->GetHostname(),
                                 st.error()));
    }
  }
  if (!configuration::IsDetached()) {
    base.Log->Infof("Waiting 10s to ensure MGMds have disconnected from the cluster");
    base.Sleeper().Sleep(kMgmdSettlePause);
  }

  // Every management server was stopped above: one that fails to start must
  // not keep the others from starting.
  std::optional<base::Error> firstFailure;
  for (const config_virelo::SlotPtr& slot : mgmds) {
    if (base::Status st = base.StartSlot(*slot, true, ini); !st.ok() && !firstFailure) {
      firstFailure =
          base::Errorf("failed starting MGMd with hostname '%s'; reason: %w", slot->GetHostname(), st.error());
    }
  }
  if (firstFailure) return Failed(*firstFailure);

  if (base::Status st = base.StateManager->SetConfigIni(ini); !st.ok()) {
    return Failed(base::Errorf("failed to set internal state; reason: %w", st.error()));
  }
  if (!configuration::IsDetached()) {
    base.Log->Infof("Waiting 10s to ensure mgmds have restarted arbitration...");
    base.Sleeper().Sleep(kMgmdSettlePause);
  }
  // The walk's observation still shows the management servers as they ran
  // before: the later actors of this walk (the rolling restart) must see
  // them at their new version, or they restart them once more.
  if (base::Status st = base.CheckAllSlotStates(); !st.ok()) {
    base.Log->Warnf("Failed to check the slot states after restarting the MGMds; reason: %v", st.error());
  }
  return {"Finished restarting all active MGMds", std::nullopt};
}

// ---- RollingRestartActor ----

bool RollingRestartActor::IsActionRequired(const agent_state::PublicState& state) {
  return state.IsRollingRestartRequired();
}

base::Status RollingRestartActor::executeSerialRollingRestart(const config_virelo::Slots& slots) {
  std::vector<std::string> texts;
  for (const config_virelo::SlotPtr& slot : slots) texts.push_back(slot->String());
  Base().Log->Infof("executing serial restart for slots %v", texts);
  for (const config_virelo::SlotPtr& slot : slots) {
    if (base::Status st = Base().RestartSlot(*slot); !st.ok()) {
      return base::Errorf("failed executing a rolling restart on node type %s with ip %s; reason: %w",
                          slot->GetVireloType(), slot->GetHostname(), st.error());
    }
  }
  return base::Ok();
}

base_actor::ActionOutput RollingRestartActor::PerformAction() {
  base_actor::BaseActor& base = Base();
  base.LogToUser("Restarting MGMds, ndbds, MySQLds and APIs, in this order");
  utils::TimerLog timer(base.Log, "Running a rolling restart for Virelo", base.Clock());

  base::Result<agent_state::PublicState> state = base.GetState();
  if (!state.ok()) return Failed(base::Errorf("failed to get state; reason: %w", state.error()));
  // One slot per node type and host: a host's MySQL server serves all of
  // its MySQL-server slots.
  const config_virelo::Slots slots =
      state->InternalState
          ? config_virelo::GetAllSlots(state->InternalState->ConfigIni).FilterByActive().FilterByUniqueIpsPerType()
          : config_virelo::Slots{};

  const bool mgmdsAtDesired = state->VireloRunningSinceAtDesiredForTypes({VireloNodeType::NDB_MGM}) &&
                              state->MgmdsVireloVersionAtDesired() && MemorySettingUnchanged(*state);
  if (!mgmdsAtDesired) {
    if (base::Status st = executeSerialRollingRestart(slots.FilterByType(VireloNodeType::NDB_MGM)); !st.ok()) {
      return Failed(st.error());
    }
  }
  if (!configuration::IsDetached()) {
    base.Log->Infof("Waiting 10s to ensure mgmds have restarted arbitration...");
    base.Sleeper().Sleep(kMgmdSettlePause);
  }
  for (VireloNodeType type : {VireloNodeType::NDB_NDBD, VireloNodeType::MYSQLD, VireloNodeType::NDB_API}) {
    if (base::Status st = executeSerialRollingRestart(slots.FilterByType(type)); !st.ok()) return Failed(st.error());
  }
  return {"Finished rolling restart of the cluster", std::nullopt};
}

}  // namespace merrow::reconciliation_actions
