// Desired nodes: the external nodes of the desired state and the nodes placed
// on managed hosts, one per host, by the host's specs, zone and current use.
#include <algorithm>
#include <utility>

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

// The data-node slot with `nodeId` (the first one), or null.
const NdbdSlot* FindNdbd(const IniFile& ini, int64_t nodeId) {
  for (const auto& s : ini.NdbdSlots) {
    if (s.GetNodeId() == nodeId) return &s;
  }
  return nullptr;
}

const VM* FindByAlias(const Vms& vms, const VmAlias& alias) {
  for (const auto& vm : vms) {
    if (vm.VmAlias == alias) return &vm;
  }
  return nullptr;
}

}  // namespace

base::Result<VireloNodes> PublicState::GenerateDesiredVireloNodesPerType(VireloNodeType type,
                                                                         std::set<VmAlias>& allocatedVms,
                                                                         bool withTemporaryNdbds,
                                                                         bool withTemporaryMysqlds) const {
  if (!InternalState || !DesiredState) return base::Error("desired nodes need the internal and the desired state");
  auto& log = Logger();
  const auto& d = *DesiredState;
  const auto& is = *InternalState;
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

  const auto slotsPerVmAlias = is.GetConnectedSlotIdsPerVmAlias(true);
  const auto nodeTypesPerVm = GetNodeTypesPerManagedVm(slotsPerVmAlias, config_virelo::GetAllSlots(is.ConfigIni));
  const Vms useable = is.GetUseableManagedVms();
  const Vms& managed = OrEmpty(is.ManagedVms);
  log.Debugf("useableVms: %v", useable);

  const bool ndbd = type == VireloNodeType::NDB_NDBD;
  const IniFile* ini = is.ConfigIni ? &*is.ConfigIni : nullptr;
  // The node groups of the started data-node slots of a host.
  auto startedGroupsOf = [&](const VmAlias& alias) {
    std::vector<int64_t> groups;
    auto it = slotsPerVmAlias.find(alias);
    if (ini == nullptr || it == slotsPerVmAlias.end()) return groups;
    for (int64_t id : it->second) {
      const NdbdSlot* s = FindNdbd(*ini, id);
      if (s != nullptr && s->NodeGroup) groups.push_back(*s->NodeGroup);
    }
    return groups;
  };

  std::map<int64_t, int64_t> activeReplFactorPerNodeGroup;  // external data nodes per node group
  std::map<std::string, std::map<int64_t, int64_t>> replicasPerGroupPerAz;
  if (ndbd) {
    if (ini != nullptr) {
      for (const auto& node : OrEmpty(d.ExternallyManagedNodes).FilterNdbds()) {
        if (node.Ip.empty()) continue;
        auto s = std::find_if(ini->NdbdSlots.begin(), ini->NdbdSlots.end(),
                              [&](const NdbdSlot& slot) { return slot.GetHostname() == node.Ip; });
        if (s != ini->NdbdSlots.end() && s->NodeGroup) ++activeReplFactorPerNodeGroup[*s->NodeGroup];
      }
      log.Debugf("activeReplFactorPerNodeGroup: %v", activeReplFactorPerNodeGroup);
    }
    replicasPerGroupPerAz = d.GetNumReplicasPerGroupPerAz(d.ActiveReplicationFactor + (withTemporaryNdbds ? 1 : 0));
  }

  bool previousWasAllInOne = false;
  for (int64_t i = 0; i < p.count; ++i) {
    log.Debugf("Creating %s VireloNode number %d", type, i);
    log.Debugf("Allocated VMs so far: %d", allocatedVms.size());

    std::map<int64_t, int64_t> perGroup;  // started replicas per node group on the hosts chosen so far
    if (ndbd && ini != nullptr) {
      perGroup = activeReplFactorPerNodeGroup;
      for (const auto& alias : allocatedVms) {
        const VM* vm = FindByAlias(managed, alias);
        if (vm != nullptr && vm->VireloInstallation == VireloInstallation::ALL_IN_ONE && !previousWasAllInOne) {
          continue;
        }
        for (int64_t g : startedGroupsOf(alias)) ++perGroup[g];
      }
      log.Debugf("newActiveReplFactorPerNodeGroup: %v", perGroup);
    }

    std::string requiredAz;
    if (ndbd) {
      log.Debugf("replicasPerGroupPerAz: %v", replicasPerGroupPerAz);
      bool found = false;
      for (auto& [az, groups] : replicasPerGroupPerAz) {
        for (auto& [group, count] : groups) {
          if (count > 0) {
            --count;
            requiredAz = az;
            found = true;
            break;
          }
        }
        if (found) break;
      }
    } else {
      const auto& zones = OrEmpty(d.AvailabilityZones);
      if (zones.empty()) {
        return base::Errorf("cannot place %s node number %d on a managed vm; the desired state has no availability zones",
                            type, i);
      }
      requiredAz = zones[static_cast<size_t>(i % static_cast<int64_t>(zones.size()))];
    }
    log.Debugf("requiredAz: %s", requiredAz);

    Vms suitable = useable.FilterVms([&](const VM& vm) {
      if (p.port != 0 && (!vm.OpenPorts || std::find(vm.OpenPorts->begin(), vm.OpenPorts->end(), p.port) ==
                                               vm.OpenPorts->end())) {
        return false;
      }
      if (allocatedVms.count(vm.VmAlias) > 0) return false;
      // A host without a zone takes no part in zone-bound placement.
      if (!vm.AvailabilityZone || *vm.AvailabilityZone != requiredAz) return false;
      if (vm.Region != d.Region) return false;
      if (!d.AllowOfflineReconfiguration && vm.VmType != p.vmType) return false;
      return vm.BlockStorageGiB == p.blockStorageGiB && vm.EphemeralStorageGiB == p.ephemeralStorageGiB;
    });
    log.Debugf("vmsSuitableSpecs:\n%v", suitable);
    log.Debugf("slotsPerVmAlias:\n%v", slotsPerVmAlias);

    Vms idle, used;
    for (const auto& vm : suitable) {
      auto it = slotsPerVmAlias.find(vm.VmAlias);
      (it != slotsPerVmAlias.end() && !it->second.empty() ? used : idle).push_back(vm);
    }
    log.Debugf("relevantIdleVms:\n%v", idle);
    log.Debugf("relevantUsedVms:\n%v", used);
    used = used.FilterVms([&](const VM& vm) {
      auto it = nodeTypesPerVm.find(vm.VmAlias);
      if (it == nodeTypesPerVm.end()) return false;
      return it->second.size() >= 2 || it->second.count(type) > 0;
    });
    log.Debugf("relevantUsedVms after checking other node types:\n%v", used);
    if (ndbd && ini != nullptr) {
      used = used.FilterVms([&](const VM& vm) {
        for (int64_t g : startedGroupsOf(vm.VmAlias)) {
          auto it = perGroup.find(g);
          if (it != perGroup.end() && it->second >= d.ActiveReplicationFactor) return false;
        }
        return true;
      });
      log.Debugf("relevantUsedVms after checking other node groups:\n%v", used);
    }

    const VM* chosen = nullptr;
    if (!used.empty()) {
      chosen = &used.front();
      log.Debugf("Chose a VM which is already in use; VmAlias: %s", chosen->VmAlias);
    } else if (!idle.empty()) {
      chosen = &idle.front();
      log.Debugf("Chose an idle VM; VmAlias: %s", chosen->VmAlias);
    } else {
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

base::Result<VireloNodes> PublicState::GenerateDesiredVireloNodes(bool withTemporaryNdbds,
                                                                  bool withTemporaryMysqlds) const {
  if (!InternalState || !DesiredState) return base::Error("desired nodes need the internal and the desired state");
  const auto& d = *DesiredState;
  VireloNodes out = OrEmpty(d.ExternallyManagedNodes);
  std::set<VmAlias> allocated;

  auto place = [&](VireloNodeType type) -> base::Result<VireloNodes> {
    auto nodes = GenerateDesiredVireloNodesPerType(type, allocated, withTemporaryNdbds, withTemporaryMysqlds);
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
