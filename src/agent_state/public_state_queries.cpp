// Queries of the public state about hosts and slots, and the at-desired
// checks of managed hosts and nodes.
#include <algorithm>
#include <unordered_map>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"
#include "base/json.h"

namespace merrow::agent_state {

namespace {

bool Contains(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

// Managed hosts come first, then external ones. Each external IP appears once, but the two lists
// are not matched against each other, so an IP that is in both comes out twice. "Available" means
// a known IP here; the state of the agent plays no part.
std::vector<std::string> PublicState::AllAvailableIps() const {
  std::vector<std::string> out;
  if (!InternalState || !DesiredState) return out;
  out = OrEmpty(InternalState->ManagedVms).GetIps();
  for (auto& ip : OrEmpty(DesiredState->ExternallyManagedNodes).GetUniqueIps(true)) out.push_back(std::move(ip));
  return out;
}

// Counts a host as used when a node of the config.ini sits on it; an inactive slot does not make
// it used. Without a config.ini all available IPs are unused, and without a desired state the list
// is empty because AllAvailableIps returns nothing.
std::vector<std::string> PublicState::UnusedVmIps() const {
  std::vector<std::string> out;
  if (!InternalState) return out;
  const auto used = InternalState->GetVireloNodesFromIni().GetUniqueIps(true);
  // The list is a fresh one made for this loop, so its strings can be moved out without touching
  // the state.
  for (auto& ip : AllAvailableIps()) {
    if (!Contains(used, ip)) out.push_back(std::move(ip));
  }
  return out;
}

// Uses the delta without temporary hosts, since those are not part of the desired end state. A
// caller that already holds this delta can pass it to the With form and save a second computation.
bool PublicState::VireloNodesAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  return VireloNodesAtDesiredWith(GetManagedVmDelta(false, false));
}

bool PublicState::VireloNodesAtDesiredWith(const base::Result<ManagedVmDelta>& delta) const {
  if (!InternalState || !DesiredState) return false;
  auto& log = Logger();
  // Hosts come before nodes: as long as a host is missing or surplus, the nodes cannot be as
  // desired, and the costlier generation below is skipped.
  if (!ManagedVmsAtDesiredWith(delta)) return false;
  const auto& d = *DesiredState;

  VireloNodes current;
  if (InternalState->ConfigIni) {
    current = InternalState->GetVireloNodesFromIni();
  } else {
    // A cluster that has never had a config.ini is judged by the one it would get first. If none
    // can be made, the answer is false and the log holds the reason.
    auto ini = CreateInitialInifile();
    if (!ini.ok()) {
      log.Warnf("cannot tell the nodes a new config.ini would have; reason: %v", ini.error());
      return false;
    }
    current = getVireloNodesFromIni(&*ini);
  }
  // No temporary data nodes or MySQL servers, to match the delta used for the hosts.
  auto generated = GenerateDesiredVireloNodes(false, false);
  if (!generated.ok()) {
    log.Warnf("cannot tell the desired nodes; reason: %v", generated.error());
    return false;
  }
  VireloNodes desired = generated->FillNumSlots(d.NumMysqldSlotsPerVm, d.NumApiSlotsPerVm);

  // The comparison goes element by element, so both lists need the same order; otherwise equal
  // sets of nodes would look different.
  current.SortVireloNodes();
  desired.SortVireloNodes();
  if (current == desired) return true;
  // Encoding and diffing both lists is worth the work only when the message is really written.
  if (log.Enabled(base::LogLevel::Warn)) {
    log.Warnf("diff between nodes:\n%s", base::json::Diff(base::json::Encode(current), base::json::Encode(desired)));
  }
  return false;
}

// Walks the live information and looks up the slot for each node id, not the other way round. A
// slot without live information is therefore never reported, and live information without a slot
// is skipped. A slot is reported when it is active, not STARTED, not an API slot and on a known
// host with an available agent.
config_virelo::Slots PublicState::GetSlotsToFix() const {
  config_virelo::Slots out;
  if (!InternalState || !DesiredState) return out;
  auto& log = Logger();
  const auto& is = *InternalState;
  if (!is.ConfigIni) {
    log.Debugf("Virelo has never been running on this cluster; we should not restart slots then.");
    return out;
  }
  if (!DesiredState->VireloRunning) {
    log.Debugf("Virelo is not desired to be running; we should not restart slots then.");
    return out;
  }
  const auto& live = OrEmpty(is.SlotLiveInfoPerNodeId);
  log.Debugf("statusPerNodeId: %v", live.AsMap());

  // Has to outlive byId, which stores pointers to the elements of this list.
  const config_virelo::Slots all = is.ConfigIni->GetAllSlots();
  const auto& agents = OrEmpty(is.MerrowInfoPerIp);
  std::vector<int64_t> toFixIds;
  std::unordered_map<int64_t, const config_virelo::SlotPtr*> byId;  // the first slot of each node id
  for (const auto& s : all) byId.emplace(s->GetNodeId(), &s);
  for (const auto& [nodeId, info] : live) {
    // Anything other than STARTED goes on, including STARTING: a slot that is just coming up is
    // reported too.
    if (info.Status == VireloSlotStatus::STARTED) continue;
    auto it = byId.find(nodeId);
    if (it == byId.end() || (*it->second)->GetNodeActive() != 1) continue;
    const auto& slot = *it->second;
    log.Debugf("The slot with node id %d is active in the config.ini, but has an undesired status %s", nodeId,
               info.Status);
    // The first reason that applies wins, so a slot with several reasons is logged under one of
    // them only.
    if (slot->GetHostname().empty()) {
      log.Debugf("The host of slot %d is unknown, so it is disregarded", nodeId);
    } else if (!agents.IsAvailable(slot->GetHostname())) {
      log.Debugf("The host of slot %d is unavailable, so it is disregarded here", nodeId);
    } else if (slot->GetVireloType() == VireloNodeType::NDB_API) {
      log.Debugf("The slot %d is an API slot, so it is disregarded here", nodeId);
    } else {
      out.push_back(slot);
      toFixIds.push_back(nodeId);
    }
  }
  if (!out.empty()) {
    log.Infof("These slots are running: %v; These slots need reconnecting: %v", live.GetConnectedSlotIds(), toFixIds);
  } else {
    log.Debugf("All active non-API slots with known & available hosts are running");
  }
  return out;
}

// Also true when there is nothing to judge: no states, no config.ini, or Virelo not desired to
// run. The host and node checks answer false when a state is missing.
bool PublicState::AreSlotConnectionsAtDesired() const { return GetSlotsToFix().empty(); }

bool PublicState::ManagedVmsAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  return ManagedVmsAtDesiredWith(GetManagedVmDelta(false, false));
}

bool PublicState::ManagedVmsAtDesiredWith(const base::Result<ManagedVmDelta>& delta) const {
  if (!InternalState || !DesiredState) return false;
  auto& log = Logger();
  if (!delta.ok()) {
    log.Warnf("cannot tell which managed VMs are needed; reason: %v", delta.error());
    return false;
  }
  // A copy, because the aliases and types are blanked below and the caller's delta has to stay as
  // it is.
  DesiredVms additional = delta->AdditionalVms;
  const Vms& toRemove = delta->VmsToRemove;
  // Without offline reconfiguration, any host to add or remove means not at desired. With it,
  // hosts may differ in type as long as the two lists pair up otherwise.
  if (!DesiredState->AllowOfflineReconfiguration) return additional.empty() && toRemove.empty();

  if (additional.size() != toRemove.size()) {
    log.Warnf("Offline reconfiguration is allowed, but the amount of VMs to add does not equal VMs to remove."
              "additionalVms: %+v\nvmsToRemove:%+v",
              additional, toRemove);
    return false;
  }
  // New hosts have fresh aliases, and the type is the one change allowed, so both are blanked on
  // each side. One r6i.xlarge to add and one r5.xlarge to remove then compare equal; if the old
  // host also has another block storage size, they stay different.
  for (auto& vm : additional) {
    vm.VmAlias.clear();
    vm.VmType.clear();
  }
  log.Warnf("additionalVms: %+v", additional);
  DesiredVms removed = toRemove.ToDesired();
  for (auto& vm : removed) {
    vm.VmAlias.clear();
    vm.VmType.clear();
  }
  log.Warnf("vmsToRemoveDesired: %+v", removed);
  // The lists arise in different orders. Sorting by the remaining fields makes the comparison
  // independent of that.
  additional.SortByOtherThanVmAlias();
  removed.SortByOtherThanVmAlias();
  if (additional == removed) return true;
  if (log.Enabled(base::LogLevel::Warn)) {
    log.Warnf("The change in VMs goes beyond allowed offline reconfigurations. "
              "Diff between VMs to add and VMs to remove:\n%s",
              base::json::Diff(base::json::Encode(additional), base::json::Encode(removed)));
  }
  return false;
}

bool PublicState::AreManagedVmsBeingUsed() const {
  if (!InternalState || !DesiredState) return false;
  return AreManagedVmsBeingUsedWith(InternalState->GetConnectedSlotIdsPerVmAlias(true));
}

bool PublicState::AreManagedVmsBeingUsedWith(const std::map<VmAlias, std::vector<int64_t>>& connected) const {
  if (!InternalState || !DesiredState) return false;
  auto& log = Logger();
  if (!DesiredState->VireloRunning) {
    log.Infof("Virelo is not running in the desired state; thereby, we will not check whether the managed vms are "
              "being used");
    // Idle hosts are expected while Virelo is meant to be stopped, so they must not fail the
    // check.
    return true;
  }
  // The hosts in use are a part of ManagedVms in its order: the two lists
  // are equal exactly when they are equally long.
  const Vms& managed = OrEmpty(InternalState->ManagedVms);
  const Vms used = InternalState->GetManagedVmsInUse(connected);
  // Six hosts in use out of seven managed ones, say after a spare was added, gives false. With no
  // managed hosts both lists are empty and the check holds.
  if (used.size() == managed.size()) return true;
  if (log.Enabled(base::LogLevel::Warn)) {
    // Sorted copies by alias keep the diff down to the idle hosts.
    DesiredVms all = managed.ToDesired();
    DesiredVms inUse = used.ToDesired();
    all.SortByVmAlias();
    inUse.SortByVmAlias();
    log.Warnf("Diff between available managed VMs and used managed VMs:\n%s",
              base::json::Diff(base::json::Encode(all), base::json::Encode(inUse)));
  }
  return false;
}

}  // namespace merrow::agent_state
