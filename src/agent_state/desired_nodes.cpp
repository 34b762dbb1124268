// Desired nodes: the external nodes of the desired state and the nodes placed
// on managed hosts, one per host, by the host's specs, zone and current use.
#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agent_state/state.h"
#include "base/format.h"

namespace merrow::agent_state {

namespace {

using config_virelo::NdbdSlot;

// What placement asks of the hosts of one node type.
struct Placement {
  int64_t count = 0;
  std::string vmType;
  int64_t blockStorageGiB = 0;
  int64_t ephemeralStorageGiB = 0;
  uint16_t port = 0;  // 0: the host needs no open port
  int64_t numSlots = 1;
};

Placement PlacementFor(const DesiredState& d, VireloNodeType type, bool withTemporaryNdbds,
                       bool withTemporaryMysqlds) {
  switch (type) {
    case VireloNodeType::NDB_MGM:
      return {d.NumManagedMgmdVms, d.VmTypeMgmds, d.BlockStorageGiBPerMgmdVm, 0, d.DefaultMgmdPort, 1};
    case VireloNodeType::NDB_NDBD:
      return {d.GetTotalNumManagedNdbdVms() + (withTemporaryNdbds ? d.NumNodeGroups : 0),
              d.VmTypeNdbds,
              d.BlockStorageGiBPerNdbdVm,
              d.EphemeralStorageGiBPerNdbdVm,
              d.DefaultNdbdPort,
              1};
    case VireloNodeType::MYSQLD:
      return {d.NumManagedMysqldVms + (withTemporaryMysqlds ? 1 : 0), d.VmTypeMysqlds, d.BlockStorageGiBPerMysqldVm,
              0, d.DefaultMysqldPort, d.NumMysqldSlotsPerVm};
    case VireloNodeType::NDB_API:
      return {d.NumManagedApiVms, d.VmTypeApis, d.BlockStorageGiBPerApiVm, 0, 0, d.NumApiSlotsPerVm};
  }
  return {};
}

// What the hosts are running now, as placement looks at it.
struct HostsInUse {
  std::map<VmAlias, std::vector<int64_t>> slotsPerVmAlias;  // started slots per host
  std::map<VmAlias, std::set<VireloNodeType>> nodeTypesPerVm;
  const IniFile* ini = nullptr;
  std::unordered_map<int64_t, const NdbdSlot*> ndbdById;  // the first data-node slot of each id

  void IndexNdbds() {
    ndbdById.clear();
    if (ini == nullptr) return;
    for (const auto& s : ini->NdbdSlots) ndbdById.emplace(s.GetNodeId(), &s);
  }

  // The node groups of the started data-node slots of a host.
  std::vector<int64_t> StartedGroupsOf(const VmAlias& alias) const {
    std::vector<int64_t> groups;
    auto it = slotsPerVmAlias.find(alias);
    if (ini == nullptr || it == slotsPerVmAlias.end()) return groups;
    for (int64_t id : it->second) {
      auto s = ndbdById.find(id);
      if (s != ndbdById.end() && s->second->NodeGroup) groups.push_back(*s->second->NodeGroup);
    }
    return groups;
  }
  bool Runs(const VmAlias& alias) const {
    auto it = slotsPerVmAlias.find(alias);
    return it != slotsPerVmAlias.end() && !it->second.empty();
  }
};

// What placement reads of the internal state, the same for every node type:
// built once per GenerateDesiredVireloNodes.
struct PlacementInputs {
  HostsInUse hosts;
  Vms useable;
  std::unordered_map<std::string_view, const VM*> managed;  // the first host of each alias

  explicit PlacementInputs(const InternalState& is) {
    hosts.slotsPerVmAlias = is.GetConnectedSlotIdsPerVmAlias(true);
    hosts.nodeTypesPerVm = GetNodeTypesPerManagedVm(hosts.slotsPerVmAlias, config_virelo::GetAllSlots(is.ConfigIni));
    hosts.ini = is.ConfigIni ? &*is.ConfigIni : nullptr;
    hosts.IndexNdbds();
    useable = is.GetUseableManagedVms();
    for (const auto& vm : OrEmpty(is.ManagedVms)) managed.emplace(vm.VmAlias, &vm);
  }
};

base::Result<VireloNodes> PlaceNodesOfType(const PublicState& state, const PlacementInputs* inputs,
                                           VireloNodeType type, std::set<VmAlias>& allocatedVms,
                                           bool withTemporaryNdbds, bool withTemporaryMysqlds);

// External data nodes per node group: those whose address has a data-node
// slot with a node group in config.ini.
std::map<int64_t, int64_t> ExternalReplicasPerNodeGroup(const DesiredState& d, const IniFile& ini) {
  std::map<int64_t, int64_t> out;
  for (const auto& node : OrEmpty(d.ExternallyManagedNodes).FilterNdbds()) {
    if (node.Ip.empty()) continue;
    auto s = std::find_if(ini.NdbdSlots.begin(), ini.NdbdSlots.end(),
                          [&](const NdbdSlot& slot) { return slot.GetHostname() == node.Ip; });
    if (s != ini.NdbdSlots.end() && s->NodeGroup) ++out[*s->NodeGroup];
  }
  return out;
}

// Started replicas per node group: the external ones plus those on the hosts
// chosen so far. An all-in-one host among them counts only when it carried
// the previous node of this type (it may have been taken for another type).
std::map<int64_t, int64_t> StartedReplicasPerNodeGroup(const std::map<int64_t, int64_t>& external,
                                                       const std::set<VmAlias>& allocatedVms,
                                                       const std::unordered_map<std::string_view, const VM*>& managed,
                                                       bool previousWasAllInOne, const HostsInUse& hosts) {
  std::map<int64_t, int64_t> perGroup = external;
  for (const auto& alias : allocatedVms) {
    auto found = managed.find(alias);
    const VM* vm = found == managed.end() ? nullptr : found->second;
    if (vm != nullptr && vm->VireloInstallation == VireloInstallation::ALL_IN_ONE && !previousWasAllInOne) continue;
    for (int64_t g : hosts.StartedGroupsOf(alias)) ++perGroup[g];
  }
  return perGroup;
}

// The zone of a data node: the first zone that still owes a replica of some
// node group (taken from `spread`); "" when none owes one.
std::string TakeDataNodeZone(std::map<std::string, std::map<int64_t, int64_t>>& spread) {
  for (auto& [az, groups] : spread) {
    for (auto& [group, count] : groups) {
      if (count > 0) {
        --count;
        return az;
      }
    }
  }
  return "";
}

// Of the usable hosts, those that fit `p` in zone `az` and are not taken.
Vms SuitableVms(const Vms& useable, const Placement& p, const std::set<VmAlias>& allocatedVms, const std::string& az,
                const DesiredState& d) {
  return useable.FilterVms([&](const VM& vm) {
    if (p.port != 0 && (!vm.OpenPorts || std::find(vm.OpenPorts->begin(), vm.OpenPorts->end(), p.port) ==
                                             vm.OpenPorts->end())) {
      return false;
    }
    if (allocatedVms.count(vm.VmAlias) > 0) return false;
    // A host without a zone takes no part in zone-bound placement.
    if (!vm.AvailabilityZone || *vm.AvailabilityZone != az) return false;
    if (vm.Region != d.Region) return false;
    if (!d.AllowOfflineReconfiguration && vm.VmType != p.vmType) return false;
    return vm.BlockStorageGiB == p.blockStorageGiB && vm.EphemeralStorageGiB == p.ephemeralStorageGiB;
  });
}

// SuitableVms without copies: the hosts that fit `p` apart from zone and
// allocation, per zone, in list order. Pointers into `useable`.
std::unordered_map<std::string, std::vector<const VM*>> SuitableByZone(const Vms& useable, const Placement& p,
                                                                       const DesiredState& d) {
  std::unordered_map<std::string, std::vector<const VM*>> out;
  for (const auto& vm : useable) {
    if (p.port != 0 && (!vm.OpenPorts || std::find(vm.OpenPorts->begin(), vm.OpenPorts->end(), p.port) ==
                                             vm.OpenPorts->end())) {
      continue;
    }
    if (!vm.AvailabilityZone || vm.Region != d.Region) continue;
    if (!d.AllowOfflineReconfiguration && vm.VmType != p.vmType) continue;
    if (vm.BlockStorageGiB != p.blockStorageGiB || vm.EphemeralStorageGiB != p.ephemeralStorageGiB) continue;
    out[*vm.AvailabilityZone].push_back(&vm);
  }
  return out;
}

// ChooseVm over SuitableVms, without the lists: the first suitable host of
// `az` not yet allocated that already runs nodes fitting `type` (and, with
// `perGroup`, no full node group), else the first idle one.
const VM* ChooseVmQuietly(const std::unordered_map<std::string, std::vector<const VM*>>& suitableByZone,
                          const std::string& az, const std::set<VmAlias>& allocatedVms, VireloNodeType type,
                          const HostsInUse& hosts, const std::map<int64_t, int64_t>* perGroup, int64_t replication) {
  auto zone = suitableByZone.find(az);
  if (zone == suitableByZone.end()) return nullptr;
  const VM* firstIdle = nullptr;
  for (const VM* vm : zone->second) {
    if (allocatedVms.count(vm->VmAlias) > 0) continue;
    if (!hosts.Runs(vm->VmAlias)) {
      if (firstIdle == nullptr) firstIdle = vm;
      continue;
    }
    auto types = hosts.nodeTypesPerVm.find(vm->VmAlias);
    if (types == hosts.nodeTypesPerVm.end() || (types->second.size() < 2 && types->second.count(type) == 0)) continue;
    bool groupFull = false;
    if (perGroup != nullptr) {
      for (int64_t g : hosts.StartedGroupsOf(vm->VmAlias)) {
        auto it = perGroup->find(g);
        if (it != perGroup->end() && it->second >= replication) groupFull = true;
      }
    }
    if (!groupFull) return vm;
  }
  return firstIdle;
}

// The host for the next node of `type` among the suitable ones: a host that
// already runs nodes of this type (or of several types) first, an idle one
// second; none when there is neither. With `perGroup` (data nodes), a used
// host qualifies only when none of the node groups it runs is full (holds
// `replication` started replicas).
std::optional<VM> ChooseVm(const Vms& suitable, VireloNodeType type, const HostsInUse& hosts,
                           const std::map<int64_t, int64_t>* perGroup, int64_t replication, base::Logger& log) {
  Vms usedOut, idleOut;
  for (const auto& vm : suitable) (hosts.Runs(vm.VmAlias) ? usedOut : idleOut).push_back(vm);
  log.Debugf("relevantIdleVms:\n%v", idleOut);
  log.Debugf("relevantUsedVms:\n%v", usedOut);
  usedOut = usedOut.FilterVms([&](const VM& vm) {
    auto it = hosts.nodeTypesPerVm.find(vm.VmAlias);
    if (it == hosts.nodeTypesPerVm.end()) return false;
    return it->second.size() >= 2 || it->second.count(type) > 0;
  });
  log.Debugf("relevantUsedVms after checking other node types:\n%v", usedOut);
  if (perGroup != nullptr) {
    usedOut = usedOut.FilterVms([&](const VM& vm) {
      for (int64_t g : hosts.StartedGroupsOf(vm.VmAlias)) {
        auto it = perGroup->find(g);
        if (it != perGroup->end() && it->second >= replication) return false;
      }
      return true;
    });
    log.Debugf("relevantUsedVms after checking other node groups:\n%v", usedOut);
  }
  if (!usedOut.empty()) {
    log.Debugf("Chose a VM which is already in use; VmAlias: %s", usedOut.front().VmAlias);
    return usedOut.front();
  }
  if (!idleOut.empty()) {
    log.Debugf("Chose an idle VM; VmAlias: %s", idleOut.front().VmAlias);
    return idleOut.front();
  }
  return std::nullopt;
}

}  // namespace

base::Result<VireloNodes> PublicState::GenerateDesiredVireloNodesPerType(VireloNodeType type,
                                                                         std::set<VmAlias>& allocatedVms,
                                                                         bool withTemporaryNdbds,
                                                                         bool withTemporaryMysqlds) const {
  return PlaceNodesOfType(*this, nullptr, type, allocatedVms, withTemporaryNdbds, withTemporaryMysqlds);
}

namespace {

// GenerateDesiredVireloNodesPerType, reading the internal state through
// `inputs` (made here when null).
base::Result<VireloNodes> PlaceNodesOfType(const PublicState& state, const PlacementInputs* inputs,
                                           VireloNodeType type, std::set<VmAlias>& allocatedVms,
                                           bool withTemporaryNdbds, bool withTemporaryMysqlds) {
  if (!state.InternalState || !state.DesiredState) {
    return base::Error("desired nodes need the internal and the desired state");
  }
  auto& log = state.Logger();
  const auto& d = *state.DesiredState;
  const auto& is = *state.InternalState;
  std::optional<PlacementInputs> own;
  const Placement p = PlacementFor(d, type, withTemporaryNdbds, withTemporaryMysqlds);
  VireloNodes out;

  log.Debugf("Generating managed Virelo nodes for nodeType %s; already allocated managed vms: %v", type, allocatedVms);
  if (type == VireloNodeType::NDB_NDBD && withTemporaryNdbds) {
    log.Infof("by default we need %d managed vms for ndbds; using additional %d temporary ndbd vms to avoid downtime",
              d.GetTotalNumManagedNdbdVms(), d.NumNodeGroups);
  }
  if (type == VireloNodeType::MYSQLD && withTemporaryMysqlds) {
    log.Infof("using 1 temporary mysqld vm to avoid downtime");
  }
  if (p.count < 1) {
    log.Debugf("No Virelo managed nodes of type %s required", type);
    return out;
  }
  log.Debugf("Looking to create %d Virelo managed nodes of type %s", p.count, type);

  if (!inputs) {
    own.emplace(is);
    inputs = &*own;
  }
  const HostsInUse& hosts = inputs->hosts;
  const Vms& useable = inputs->useable;
  const auto& managed = inputs->managed;
  log.Debugf("useableVms: %v", useable);
  // With debug logging the candidate lists are built and logged as the
  // choice is made; otherwise the choice walks the hosts without copies.
  const bool debug = log.Enabled(base::LogLevel::Debug);
  std::unordered_map<std::string, std::vector<const VM*>> suitableByZone;
  if (!debug) suitableByZone = SuitableByZone(useable, p, d);

  const bool ndbd = type == VireloNodeType::NDB_NDBD;
  // Data nodes only: the started replicas are counted where config.ini exists.
  const bool countReplicas = ndbd && hosts.ini != nullptr;
  std::map<int64_t, int64_t> externalPerGroup;
  std::map<std::string, std::map<int64_t, int64_t>> replicasPerGroupPerAz;
  if (ndbd) {
    if (countReplicas) {
      externalPerGroup = ExternalReplicasPerNodeGroup(d, *hosts.ini);
      log.Debugf("activeReplFactorPerNodeGroup: %v", externalPerGroup);
    }
    replicasPerGroupPerAz = d.GetNumReplicasPerGroupPerAz(d.ActiveReplicationFactor + (withTemporaryNdbds ? 1 : 0));
  }

  bool previousWasAllInOne = false;
  for (int64_t i = 0; i < p.count; ++i) {
    log.Debugf("Creating %s VireloNode number %d", type, i);
    log.Debugf("Allocated VMs so far: %d", allocatedVms.size());

    std::map<int64_t, int64_t> perGroup;  // started replicas per node group on the hosts chosen so far
    if (countReplicas) {
      perGroup = StartedReplicasPerNodeGroup(externalPerGroup, allocatedVms, managed, previousWasAllInOne, hosts);
      log.Debugf("newActiveReplFactorPerNodeGroup: %v", perGroup);
    }

    std::string requiredAz;
    if (ndbd) {
      log.Debugf("replicasPerGroupPerAz: %v", replicasPerGroupPerAz);
      requiredAz = TakeDataNodeZone(replicasPerGroupPerAz);
    } else {
      const auto& zones = OrEmpty(d.AvailabilityZones);
      if (zones.empty()) {
        return base::Errorf("cannot place %s node number %d on a managed vm; the desired state has no availability zones",
                            type, i);
      }
      requiredAz = zones[static_cast<size_t>(i % static_cast<int64_t>(zones.size()))];
    }
    log.Debugf("requiredAz: %s", requiredAz);

    std::optional<VM> chosen;
    if (debug) {
      const Vms suitable = SuitableVms(useable, p, allocatedVms, requiredAz, d);
      log.Debugf("vmsSuitableSpecs:\n%v", suitable);
      log.Debugf("slotsPerVmAlias:\n%v", hosts.slotsPerVmAlias);
      chosen = ChooseVm(suitable, type, hosts, countReplicas ? &perGroup : nullptr, d.ActiveReplicationFactor, log);
    } else if (const VM* vm = ChooseVmQuietly(suitableByZone, requiredAz, allocatedVms, type, hosts,
                                              countReplicas ? &perGroup : nullptr, d.ActiveReplicationFactor)) {
      chosen = *vm;
    }
    if (!chosen) {
      return base::Errorf("cannot place %s node number %d; no suitable managed vm is available in availability zone '%s'",
                          type, i, requiredAz);
    }
    allocatedVms.insert(chosen->VmAlias);
    VireloNode node;
    node.Ip = chosen->Ip.value_or("");
    node.Port = p.port;
    node.VireloType = type;
    node.NumSlots = static_cast<int8_t>(p.numSlots);
    out.push_back(std::move(node));
    previousWasAllInOne = chosen->VireloInstallation == VireloInstallation::ALL_IN_ONE;
  }
  log.Debugf("generated %d desired Virelo nodes for nodeType %v", out.size(), type);
  return out;
}

}  // namespace

base::Result<VireloNodes> PublicState::GenerateDesiredVireloNodes(bool withTemporaryNdbds,
                                                                  bool withTemporaryMysqlds) const {
  if (!InternalState || !DesiredState) return base::Error("desired nodes need the internal and the desired state");
  const auto& d = *DesiredState;
  VireloNodes out = OrEmpty(d.ExternallyManagedNodes);
  std::set<VmAlias> allocated;
  std::optional<PlacementInputs> inputs;

  auto place = [&](VireloNodeType type) -> base::Result<VireloNodes> {
    if (!inputs) inputs.emplace(*InternalState);
    auto nodes = PlaceNodesOfType(*this, &*inputs, type, allocated, withTemporaryNdbds, withTemporaryMysqlds);
    if (!nodes.ok()) return nodes.error();
    out.insert(out.end(), nodes->begin(), nodes->end());
    return std::move(*nodes);
  };

  auto mgmds = place(VireloNodeType::NDB_MGM);
  if (!mgmds.ok()) return mgmds.error();
  if (d.IsAllInOneManagedVM) {
    if (mgmds->empty()) {
      return base::Error(
          "cannot place the all-in-one data node and MySQLd; no management server is placed on a managed vm");
    }
    VireloNode ndbd = mgmds->front();
    ndbd.Port = d.DefaultNdbdPort;
    ndbd.VireloType = VireloNodeType::NDB_NDBD;
    ndbd.NumSlots = 1;
    VireloNode mysqld = mgmds->front();
    mysqld.Port = d.DefaultMysqldPort;
    mysqld.VireloType = VireloNodeType::MYSQLD;
    mysqld.NumSlots = static_cast<int8_t>(d.NumMysqldSlotsPerVm);
    out.push_back(std::move(ndbd));
    out.push_back(std::move(mysqld));
    return out;
  }
  for (auto type : {VireloNodeType::NDB_NDBD, VireloNodeType::MYSQLD, VireloNodeType::NDB_API}) {
    auto nodes = place(type);
    if (!nodes.ok()) return nodes.error();
  }
  return out;
}

}  // namespace merrow::agent_state
