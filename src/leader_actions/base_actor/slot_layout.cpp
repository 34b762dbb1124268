// Slot layout changes of BaseActor: moving active slots to other hosts,
// activating idle slots and deactivating slots, through a started management
// server, one node command at a time, with the stored configuration following
// each command.
#include <algorithm>
#include <map>
#include <set>
#include <utility>

#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;
using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using config_virelo::SlotPtr;
using config_virelo::VireloNodeType;
using ChangeCommand = ::fa_v1::ChangeNodeParams_commandKind;

constexpr base::Duration kChangeNodeLimit = 600s;

constexpr const char* kActiveFlagMissing = "ChangeNodeActiveTo cannot be nil for an activation/deactivation command";
constexpr const char* kIpMissing = "ChangeIpTo cannot be nil for a ChangeIP command";

// A node type on a host.
using TypeOnHost = std::pair<VireloNodeType, std::string>;

// Stops `slot` through the management client on `mgmdIp` unless a slot of
// its type on its host was stopped already (`stopped`); a management server
// and a slot without a host are not stopped.
base::Status StopOncePerTypeAndHost(BaseActor& actor, const config_virelo::SlotIntf& slot, const std::string& mgmdIp,
                                    std::set<TypeOnHost>& stopped) {
  const VireloNodeType type = slot.GetVireloType();
  if (type == VireloNodeType::NDB_MGM || slot.GetHostname().empty()) return base::Ok();
  if (!stopped.insert({type, slot.GetHostname()}).second) return base::Ok();
  return actor.StopAndWaitForSlot(slot, mgmdIp);
}

// Mgmd.ChangeNode of one node command on `ip`.
base::Status ChangeSlotViaMgmd(BaseActor& actor, const std::string& ip, int64_t nodeId, ChangeCommand command,
                               const std::string& changeIpTo) {
  actor.Log->Infof(
      "Changing slot id '%d' with command '%v' via MGM client on host '%s'; optional changeIpTo param: '%s'", nodeId,
      command, ip, changeIpTo);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::ChangeNodeParams request;
  request.set_nodeid(static_cast<int32_t>(nodeId));
  request.set_command(command);
  request.set_changeipto(changeIpTo);
  base::Result<::fa_v1::GenericReply> reply = CallFollower<fa_v1::MgmdClient>(
      actor, ip, actor.Walk(), kChangeNodeLimit,
      [&](fa_v1::MgmdClient& c, const base::ContextPtr& limit) { return c.ChangeNode(limit, request); });
  if (!reply.ok()) return reply.error();
  actor.Log->Infof("Message from host '%s': %s", ip, reply->message());
  return base::Ok();
}

// The slot of a change in `slots`.
base::Result<SlotPtr> SlotOfChange(const config_virelo::Slots& slots, const SlotChange& change) {
  if (!change.NodeId) return base::Errorf("slot change %s has no node id", change.String());
  config_virelo::Slots found = slots.FilterByNodeId(*change.NodeId);
  if (found.empty()) {
    return base::Errorf("node id %d of slot change %s has no slot in the stored config.ini", *change.NodeId,
                        change.String());
  }
  return found.front();
}

// The started management servers on available hosts, read once per
// operation.
base::Result<std::vector<std::string>> StartedMgmds(const agent_state::PublicState& state) {
  std::vector<std::string> started =
      state.InternalState ? state.InternalState->GetPingableMgmdIps(true) : std::vector<std::string>{};
  if (started.empty()) {
    return base::Error("there is no started MGMd on an available host whose MGM client could change slots");
  }
  return started;
}

// One change as an operation carries it out: the change, its slot in the
// stored configuration the operation began with, and its management client.
struct PlannedChange {
  SlotChange change;
  SlotPtr slot;
  std::vector<std::string> usable;  // the started list, the slot's own host left out for a management server
  std::string client;
};

// The slot's management client: the first started management server,
// skipping the slot's own host when the slot is a management server.
base::Status ChooseSlotClient(const std::vector<std::string>& started, PlannedChange& planned) {
  const bool mgmd = planned.slot->GetVireloType() == VireloNodeType::NDB_MGM;
  for (const std::string& ip : started) {
    if (!mgmd || ip != planned.slot->GetHostname()) planned.usable.push_back(ip);
  }
  if (planned.usable.empty()) {
    return base::Errorf(
        "no started MGMd other than the one of node id %d on host '%s' is available to change it through",
        planned.slot->GetNodeId(), planned.slot->GetHostname());
  }
  planned.client = planned.usable.front();
  return base::Ok();
}

// Finds every change's slot (and, when `perSlotClient`, its management
// client) before the first call, so that a change that cannot be carried
// out ends the operation before anything was sent for any change.
//
// With per-slot clients the started list follows what the operation itself
// does to the management servers, change by change: the host of a
// management slot that it deactivates or moves is no client for the later
// changes, and the new host of a moved management slot is one from the
// moment the operation has started it there and seen it started, which is
// when the last of the moved management slots bound for that host
// (`mgmdArrivals`, counted per new host) has arrived.
base::Result<std::vector<PlannedChange>> PlanLayoutChanges(const SlotChanges& changes,
                                                          const config_virelo::Slots& slots,
                                                          std::vector<std::string> started, bool perSlotClient,
                                                          std::map<std::string, int> mgmdArrivals = {}) {
  std::vector<PlannedChange> out;
  for (const SlotChange& change : changes) {
    base::Result<SlotPtr> slot = SlotOfChange(slots, change);
    if (!slot.ok()) return slot.error();
    PlannedChange planned{change, *slot, {}, {}};
    if (perSlotClient) {
      MERROW_RETURN_IF_ERROR(ChooseSlotClient(started, planned));
      if ((*slot)->GetVireloType() == VireloNodeType::NDB_MGM) {
        std::erase(started, (*slot)->GetHostname());
        const std::string to = change.ChangeIpTo.value_or("");
        auto arrival = mgmdArrivals.find(to);
        if (!to.empty() && arrival != mgmdArrivals.end() && --arrival->second == 0 &&
            std::find(started.begin(), started.end(), to) == started.end()) {
          started.push_back(to);
        }
      }
    } else {
      planned.usable = started;
      planned.client = started.front();
    }
    out.push_back(std::move(planned));
  }
  return out;
}

config_virelo::Slots StoredSlots(const agent_state::PublicState& state) {
  return state.InternalState ? config_virelo::GetAllSlots(state.InternalState->ConfigIni) : config_virelo::Slots{};
}

agent_state::IniFile StoredIni(const agent_state::PublicState& state) {
  return state.InternalState && state.InternalState->ConfigIni ? *state.InternalState->ConfigIni
                                                               : agent_state::IniFile{};
}

SlotChange ActiveFlagChange(int64_t nodeId, int64_t active) { return SlotChange{nodeId, std::nullopt, active}; }

}  // namespace

base::Status BaseActor::ApplyAndSaveSlotChange(const std::string& mgmdIp, const SlotChange& change,
                                               ChangeCommand command) {
  SlotChange applied;
  applied.NodeId = change.NodeId;
  std::string changeIpTo;
  switch (command) {
    case ::fa_v1::ChangeNodeParams::Activate:
    case ::fa_v1::ChangeNodeParams::Deactivate:
      if (!change.ChangeNodeActiveTo) return base::Error(kActiveFlagMissing);
      applied.ChangeNodeActiveTo = change.ChangeNodeActiveTo;
      break;
    case ::fa_v1::ChangeNodeParams::ChangeIp:
      if (!change.ChangeIpTo) return base::Error(kIpMissing);
      applied.ChangeIpTo = change.ChangeIpTo;
      changeIpTo = *change.ChangeIpTo;
      break;
    default:
      return base::Errorf("ChangeNodeParams %v is not permitted", command);
  }
  MERROW_RETURN_IF_ERROR(ChangeSlotViaMgmd(*this, mgmdIp, change.NodeId.value_or(0), command, changeIpTo));

  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  if (!state->InternalState || !state->InternalState->ConfigIni) {
    return base::Errorf("cannot save slot change %s: there is no config.ini in the internal state", applied.String());
  }
  const agent_state::IniFile changed = state->InternalState->ConfigIni->ApplySlotChanges(SlotChanges{applied});
  return SaveConfigIni(changed);
}

base::Status BaseActor::ChangeActiveSlots(const SlotChanges& isActiveChangeIpChanges) {
  LogToUserf("Starting to change IPs of active node ids %v", isActiveChangeIpChanges.GetNodeIds());
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const config_virelo::Slots slots = StoredSlots(*state);

  // How many slots of each type are still to arrive on each new host.
  std::map<TypeOnHost, int> slotsLeftToBeStarted;
  for (const SlotChange& change : isActiveChangeIpChanges) {
    base::Result<SlotPtr> slot = SlotOfChange(slots, change);
    if (!slot.ok()) return slot.error();
    // Without a new IP the slot would be deactivated and left so.
    if (!change.ChangeIpTo) return base::Error(kIpMissing);
    ++slotsLeftToBeStarted[{(*slot)->GetVireloType(), *change.ChangeIpTo}];
  }

  base::Result<std::vector<std::string>> started = StartedMgmds(*state);
  if (!started.ok()) return started.error();
  SlotChanges changes = isActiveChangeIpChanges;
  changes.SortByTypeAscending(StoredIni(*state));
  std::map<std::string, int> mgmdArrivals;
  for (const auto& [typeOnHost, count] : slotsLeftToBeStarted) {
    if (typeOnHost.first == VireloNodeType::NDB_MGM) mgmdArrivals[typeOnHost.second] = count;
  }
  base::Result<std::vector<PlannedChange>> planned =
      PlanLayoutChanges(changes, slots, *started, true, std::move(mgmdArrivals));
  if (!planned.ok()) return planned.error();

  const std::string headNodeIp = state->DesiredState ? state->DesiredState->BrimlakeNodeIp : std::string();
  const std::string searchDomain = state->DesiredState ? state->DesiredState->SearchDomain : std::string();
  std::set<TypeOnHost> stopped;
  for (const PlannedChange& p : *planned) {
    const config_virelo::SlotIntf& slot = *p.slot;
    const VireloNodeType type = slot.GetVireloType();
    const int64_t nodeId = slot.GetNodeId();
    const std::string& h = p.client;
    Log->Infof("Useable MGM client hostnames: %v; will be using: %s", p.usable, h);

    // A management server is not stopped: its deactivation ends it.
    MERROW_RETURN_IF_ERROR(StopOncePerTypeAndHost(*this, slot, h, stopped));
    MERROW_RETURN_IF_ERROR(
        ApplyAndSaveSlotChange(h, ActiveFlagChange(nodeId, 0), ::fa_v1::ChangeNodeParams::Deactivate));
    if (type == VireloNodeType::NDB_MGM) MERROW_RETURN_IF_ERROR(WaitStop(h, slot));
    MERROW_RETURN_IF_ERROR(ApplyAndSaveSlotChange(h, p.change, ::fa_v1::ChangeNodeParams::ChangeIp));
    MERROW_RETURN_IF_ERROR(
        ApplyAndSaveSlotChange(h, ActiveFlagChange(nodeId, 1), ::fa_v1::ChangeNodeParams::Activate));

    base::Result<agent_state::PublicState> fresh = GetState();
    if (!fresh.ok()) return base::Errorf("failed to get state; reason: %w", fresh.error());
    base::Result<SlotPtr> moved = SlotOfChange(StoredSlots(*fresh), p.change);
    if (!moved.ok()) return moved.error();
    const std::string newHost = (*moved)->GetHostname();
    if (newHost.empty()) continue;
    auto left = slotsLeftToBeStarted.find({type, newHost});
    if (left == slotsLeftToBeStarted.end() || --left->second != 0) continue;

    // The last slot of this type has arrived on the new host.
    if (type == VireloNodeType::MYSQLD) {
      MERROW_RETURN_IF_ERROR(StartAndWaitForMysqld(Walk(), newHost, *fresh));
    } else {
      MERROW_RETURN_IF_ERROR(StartAndWaitForSlot(h, **moved, true, StoredIni(*fresh)));
    }
    if (base::Status st = BrimlakePostInit(Walk(), newHost, headNodeIp, searchDomain);
        !st.ok()) {
      return base::Errorf("failed joining ip %s with Brimlake cluster; reason: %w", newHost, st.error());
    }
  }
  Log->Infof("Successfully changed IPs of all active slots necessary");
  return base::Ok();
}

base::Status BaseActor::ChangeIdleSlots(const SlotChanges& activationChanges) {
  LogToUserf("Starting to change IPs and activate idle node ids %v", activationChanges.GetNodeIds());
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const config_virelo::Slots slots = StoredSlots(*state);
  for (const SlotChange& change : activationChanges) {
    base::Result<SlotPtr> slot = SlotOfChange(slots, change);
    if (!slot.ok()) return slot.error();
    // Without the flag the slot would be re-addressed and left idle.
    if (!change.ChangeNodeActiveTo) return base::Error(kActiveFlagMissing);
  }

  const agent_state::IniFile stored = StoredIni(*state);
  const config_virelo::Slots future = stored.ApplySlotChanges(activationChanges).GetAllSlots();
  std::map<TypeOnHost, int> slotsLeftToBeStarted;
  std::map<VireloNodeType, std::map<std::string, int>> leftByType;  // the same, for the log
  for (const SlotChange& change : activationChanges) {
    SlotPtr slot = *SlotOfChange(future, change);
    ++slotsLeftToBeStarted[{slot->GetVireloType(), slot->GetHostname()}];
    ++leftByType[slot->GetVireloType()][slot->GetHostname()];
  }
  Log->Infof("slotsLeftToBeStarted: %v", leftByType);

  SlotChanges changes = activationChanges;
  changes.SortByTypeAscending(stored);
  base::Result<std::vector<std::string>> started = StartedMgmds(*state);
  if (!started.ok()) return started.error();
  base::Result<std::vector<PlannedChange>> planned = PlanLayoutChanges(changes, future, *started, false);
  if (!planned.ok()) return planned.error();

  for (const PlannedChange& p : *planned) {
    const std::string& h = p.client;
    if (p.change.ChangeIpTo) {
      MERROW_RETURN_IF_ERROR(ApplyAndSaveSlotChange(h, p.change, ::fa_v1::ChangeNodeParams::ChangeIp));
    }
    MERROW_RETURN_IF_ERROR(ApplyAndSaveSlotChange(h, p.change, ::fa_v1::ChangeNodeParams::Activate));
    // p.slot is the slot as the future configuration has it.
    const std::string futureHost = p.slot->GetHostname();
    if (futureHost.empty()) continue;
    base::Result<agent_state::PublicState> fresh = GetState();
    if (!fresh.ok()) return base::Errorf("failed to get state; reason: %w", fresh.error());
    base::Result<SlotPtr> slot = SlotOfChange(StoredSlots(*fresh), p.change);
    if (!slot.ok()) return slot.error();
    const VireloNodeType type = (*slot)->GetVireloType();
    auto left = slotsLeftToBeStarted.find({type, futureHost});
    if (left == slotsLeftToBeStarted.end() || --left->second != 0) continue;
    if (type == VireloNodeType::MYSQLD) {
      MERROW_RETURN_IF_ERROR(StartAndWaitForMysqld(Walk(), (*slot)->GetHostname(), *fresh));
    } else {
      MERROW_RETURN_IF_ERROR(StartAndWaitForSlot(h, **slot, true, StoredIni(*fresh)));
    }
  }
  MERROW_RETURN_IF_ERROR(PostInitNewNodesToBrimlakeCluster());
  Log->Infof("Successfully changed and activated idle slots");
  return base::Ok();
}

base::Status BaseActor::DeactivateSlots(const SlotChanges& deactivationChanges) {
  LogToUserf("Starting to deactivate unrequired node ids %v", deactivationChanges.GetNodeIds());
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const config_virelo::Slots slots = StoredSlots(*state);

  base::Result<std::vector<std::string>> started = StartedMgmds(*state);
  if (!started.ok()) return started.error();
  SlotChanges changes = deactivationChanges;
  changes.SortByTypeAscending(StoredIni(*state));
  base::Result<std::vector<PlannedChange>> planned = PlanLayoutChanges(changes, slots, *started, true);
  if (!planned.ok()) return planned.error();
  for (const PlannedChange& p : *planned) {
    // Without the flag the node would be stopped and its slot left active.
    if (!p.change.ChangeNodeActiveTo) return base::Error(kActiveFlagMissing);
  }

  std::set<TypeOnHost> stopped;
  for (const PlannedChange& p : *planned) {
    const config_virelo::SlotIntf& slot = *p.slot;
    const VireloNodeType type = slot.GetVireloType();
    const std::string& h = p.client;
    Log->Infof("Useable MGM client hostnames: %v; will be using: %s", p.usable, h);
    MERROW_RETURN_IF_ERROR(StopOncePerTypeAndHost(*this, slot, h, stopped));
    MERROW_RETURN_IF_ERROR(ApplyAndSaveSlotChange(h, p.change, ::fa_v1::ChangeNodeParams::Deactivate));
    if (type == VireloNodeType::NDB_MGM) MERROW_RETURN_IF_ERROR(WaitStop(h, slot));
    if (p.change.ChangeIpTo) {
      MERROW_RETURN_IF_ERROR(ApplyAndSaveSlotChange(h, p.change, ::fa_v1::ChangeNodeParams::ChangeIp));
    }
  }
  Log->Infof("Successfully deactivated all unnecessary slots");
  return base::Ok();
}

}  // namespace merrow::base_actor
