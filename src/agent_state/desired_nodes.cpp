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
  // What one host of slotsPerVmAlias runs.
  struct Use {
    bool runs = false;                   // it has started slots
    std::set<VireloNodeType> nodeTypes;  // the types of those slots
    std::vector<int64_t> startedGroups;  // the node groups of its started data-node slots
  };

  std::map<VmAlias, std::vector<int64_t>> slotsPerVmAlias;  // started slots per host
  const IniFile* ini = nullptr;
  std::unordered_map<std::string_view, Use> use;  // by alias of slotsPerVmAlias

  // Fills `use` from slotsPerVmAlias and `ini`.
  void Index() {
    use.clear();
    if (ini == nullptr) return;
    std::unordered_map<int64_t, VireloNodeType> typeOf;  // of the first slot of each node id
    typeOf.reserve(256);
    ini->ForEachSlot([&](const config_virelo::SlotIntf& s) { typeOf.emplace(s.GetNodeId(), s.GetVireloType()); });
    std::unordered_map<int64_t, const NdbdSlot*> ndbdById;  // the first data-node slot of each id
    for (const auto& s : ini->NdbdSlots) ndbdById.emplace(s.GetNodeId(), &s);
    use.reserve(slotsPerVmAlias.size());
    for (const auto& [alias, ids] : slotsPerVmAlias) {
      Use& u = use[alias];
      u.runs = !ids.empty();
      for (int64_t id : ids) {
        if (auto t = typeOf.find(id); t != typeOf.end()) u.nodeTypes.insert(t->second);
        if (auto n = ndbdById.find(id); n != ndbdById.end() && n->second->NodeGroup) {
          u.startedGroups.push_back(*n->second->NodeGroup);
        }
      }
    }
  }

  const Use* Of(std::string_view alias) const {
    auto it = use.find(alias);
    return it == use.end() ? nullptr : &it->second;
  }
  const std::vector<int64_t>& StartedGroupsOf(std::string_view alias) const {
    static const std::vector<int64_t> kNone;
    const Use* u = Of(alias);
    return u == nullptr ? kNone : u->startedGroups;
  }
  bool Runs(std::string_view alias) const {
    const Use* u = Of(alias);
    return u != nullptr && u->runs;
  }
  // The host runs nodes of `type`, or of several types.
  bool RunsFitting(std::string_view alias, VireloNodeType type) const {
    const Use* u = Of(alias);
    return u != nullptr && (u->nodeTypes.size() >= 2 || u->nodeTypes.count(type) > 0);
  }
};

// What placement reads of the internal state, the same for every node type:
// built once per GenerateDesiredVireloNodes.
struct PlacementInputs {
  HostsInUse hosts;
  std::vector<const VM*> useable;  // GetUseableManagedVms, in list order
  // Per host of `useable`: the index of its alias in `aliasIndex` and what it runs (null: nothing known).
  std::vector<size_t> useableAlias;
  std::vector<const HostsInUse::Use*> useableUse;
  std::unordered_map<std::string_view, size_t> aliasIndex;  // the distinct aliases of `useable`
  std::unordered_map<std::string_view, const VM*> managed;  // the first host of each alias

  explicit PlacementInputs(const InternalState& is) {
    hosts.slotsPerVmAlias = is.GetConnectedSlotIdsPerVmAlias(true);
    hosts.ini = is.ConfigIni ? &*is.ConfigIni : nullptr;
    hosts.Index();
    const auto& agents = OrEmpty(is.MerrowInfoPerIp);
    const auto& vms = OrEmpty(is.ManagedVms);
    useable.reserve(vms.size());
    managed.reserve(vms.size());
    for (const auto& vm : vms) {
      if (vm.Ip && agents.IsAvailable(*vm.Ip)) {
        useable.push_back(&vm);
        useableAlias.push_back(aliasIndex.try_emplace(vm.VmAlias, aliasIndex.size()).first->second);
        useableUse.push_back(hosts.Of(vm.VmAlias));
      }
      managed.emplace(vm.VmAlias, &vm);
    }
  }

  // The usable hosts as a list (for the debug log and the listing choice).
  Vms UseableList() const {
    Vms out;
    for (const VM* vm : useable) out.push_back(*vm);
    return out;
  }
  bool AllInOne(std::string_view alias) const {
    auto found = managed.find(alias);
    return found != managed.end() && found->second->VireloInstallation == VireloInstallation::ALL_IN_ONE;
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
                          [&](const NdbdSlot& slot) { return slot.HostnameRef() == node.Ip; });
    if (s != ini.NdbdSlots.end() && s->NodeGroup) ++out[*s->NodeGroup];
  }
  return out;
}

// Started replicas per node group: the external ones plus those on the hosts
// chosen so far. An all-in-one host among them counts only when it carried
// the previous node of this type (it may have been taken for another type).
// Kept up to date as hosts are chosen.
class StartedReplicas {
 public:
  StartedReplicas(std::map<int64_t, int64_t> external, const std::set<VmAlias>& allocatedVms,
                  const PlacementInputs& inputs)
      : inputs_(inputs), others_(std::move(external)) {
    for (const auto& alias : allocatedVms) Add(alias);
  }

  void Add(std::string_view alias) {
    auto& perGroup = inputs_.AllInOne(alias) ? allInOne_ : others_;
    for (int64_t g : inputs_.hosts.StartedGroupsOf(alias)) ++perGroup[g];
  }

  // Some node group the host runs holds `replication` started replicas.
  bool AnyGroupFull(std::string_view alias, bool previousWasAllInOne, int64_t replication) const {
    for (int64_t g : inputs_.hosts.StartedGroupsOf(alias)) {
      auto o = others_.find(g);
      auto a = previousWasAllInOne ? allInOne_.find(g) : allInOne_.end();
      if (o == others_.end() && a == allInOne_.end()) continue;
      const int64_t n = (o == others_.end() ? 0 : o->second) + (a == allInOne_.end() ? 0 : a->second);
      if (n >= replication) return true;
    }
    return false;
  }

  // Node group -> started replicas.
  std::map<int64_t, int64_t> PerGroup(bool previousWasAllInOne) const {
    std::map<int64_t, int64_t> out = others_;
    if (previousWasAllInOne) {
      for (const auto& [g, n] : allInOne_) out[g] += n;
    }
    return out;
  }

 private:
  const PlacementInputs& inputs_;
  std::map<int64_t, int64_t> others_;    // external replicas and the hosts that always count
  std::map<int64_t, int64_t> allInOne_;  // all-in-one hosts
};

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

// A host that fits the placement apart from zone and allocation, with what
// the choice reads of it.
struct Candidate {
  const VM* vm;
  size_t alias;       // index of its alias in Candidates::taken
  bool runs;          // HostsInUse::Runs
  bool fits;          // HostsInUse::RunsFitting the placed type
};

// SuitableVms without copies, for one node type: the hosts that fit `p`
// apart from zone and allocation, per zone, in list order, and which of
// their aliases are allocated.
struct Candidates {
  struct Zone {
    std::vector<Candidate> hosts;
    size_t first = 0;  // every host before it is allocated
  };
  std::unordered_map<std::string, Zone> byZone;
  std::vector<char> taken;  // per alias index: in allocatedVms

  Candidates(const PlacementInputs& inputs, const Placement& p, VireloNodeType type, const DesiredState& d,
             const std::set<VmAlias>& allocatedVms) {
    for (size_t i = 0; i < inputs.useable.size(); ++i) {
      const VM* vm = inputs.useable[i];
      if (p.port != 0 && (!vm->OpenPorts || std::find(vm->OpenPorts->begin(), vm->OpenPorts->end(), p.port) ==
                                                vm->OpenPorts->end())) {
        continue;
      }
      if (!vm->AvailabilityZone || vm->Region != d.Region) continue;
      if (!d.AllowOfflineReconfiguration && vm->VmType != p.vmType) continue;
      if (vm->BlockStorageGiB != p.blockStorageGiB || vm->EphemeralStorageGiB != p.ephemeralStorageGiB) continue;
      const HostsInUse::Use* use = inputs.useableUse[i];
      const bool runs = use != nullptr && use->runs;
      const bool fits = use != nullptr && (use->nodeTypes.size() >= 2 || use->nodeTypes.count(type) > 0);
      byZone[*vm->AvailabilityZone].hosts.push_back({vm, inputs.useableAlias[i], runs, fits});
    }
    taken.assign(inputs.aliasIndex.size(), 0);
    for (const auto& alias : allocatedVms) {
      auto it = inputs.aliasIndex.find(alias);
      if (it != inputs.aliasIndex.end()) taken[it->second] = 1;
    }
  }

  // ChooseVm over SuitableVms, without the lists: the first suitable host of
  // `az` not yet allocated that already runs nodes fitting the type (and,
  // with `replicas`, no full node group), else the first idle one.
  const Candidate* Choose(const std::string& az, const StartedReplicas* replicas, bool previousWasAllInOne,
                          int64_t replication) {
    auto zone = byZone.find(az);
    if (zone == byZone.end()) return nullptr;
    Zone& z = zone->second;
    while (z.first < z.hosts.size() && taken[z.hosts[z.first].alias]) ++z.first;
    const Candidate* firstIdle = nullptr;
    for (size_t i = z.first; i < z.hosts.size(); ++i) {
      const Candidate& c = z.hosts[i];
      if (taken[c.alias]) continue;
      if (!c.runs) {
        if (firstIdle == nullptr) firstIdle = &c;
        continue;
      }
      if (!c.fits) continue;
      if (replicas == nullptr || !replicas->AnyGroupFull(c.vm->VmAlias, previousWasAllInOne, replication)) return &c;
    }
    return firstIdle;
  }
};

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
  usedOut = usedOut.FilterVms([&](const VM& vm) { return hosts.RunsFitting(vm.VmAlias, type); });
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
  // With debug logging the candidate lists are built and logged as the
  // choice is made; otherwise the choice walks the hosts without copies.
  const bool debug = log.Enabled(base::LogLevel::Debug);
  Vms useable;
  std::optional<Candidates> candidates;
  if (debug) {
    useable = inputs->UseableList();
    log.Debugf("useableVms: %v", useable);
  } else {
    candidates.emplace(*inputs, p, type, d, allocatedVms);
  }

  const bool ndbd = type == VireloNodeType::NDB_NDBD;
  // Data nodes only: the started replicas are counted where config.ini exists.
  const bool countReplicas = ndbd && hosts.ini != nullptr;
  std::optional<StartedReplicas> replicas;
  std::map<std::string, std::map<int64_t, int64_t>> replicasPerGroupPerAz;
  if (ndbd) {
    if (countReplicas) {
      std::map<int64_t, int64_t> externalPerGroup = ExternalReplicasPerNodeGroup(d, *hosts.ini);
      log.Debugf("activeReplFactorPerNodeGroup: %v", externalPerGroup);
      replicas.emplace(std::move(externalPerGroup), allocatedVms, *inputs);
    }
    replicasPerGroupPerAz = d.GetNumReplicasPerGroupPerAz(d.ActiveReplicationFactor + (withTemporaryNdbds ? 1 : 0));
  }

  bool previousWasAllInOne = false;
  for (int64_t i = 0; i < p.count; ++i) {
    log.Debugf("Creating %s VireloNode number %d", type, i);
    log.Debugf("Allocated VMs so far: %d", allocatedVms.size());

    std::map<int64_t, int64_t> perGroup;  // started replicas per node group on the hosts chosen so far
    if (replicas && debug) {
      perGroup = replicas->PerGroup(previousWasAllInOne);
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

    std::optional<VM> listed;
    const VM* chosen = nullptr;
    if (debug) {
      const Vms suitable = SuitableVms(useable, p, allocatedVms, requiredAz, d);
      log.Debugf("vmsSuitableSpecs:\n%v", suitable);
      log.Debugf("slotsPerVmAlias:\n%v", hosts.slotsPerVmAlias);
      listed = ChooseVm(suitable, type, hosts, replicas ? &perGroup : nullptr, d.ActiveReplicationFactor, log);
      if (listed) chosen = &*listed;
    } else if (const Candidate* c = candidates->Choose(requiredAz, replicas ? &*replicas : nullptr,
                                                        previousWasAllInOne, d.ActiveReplicationFactor)) {
      candidates->taken[c->alias] = 1;
      chosen = c->vm;
    }
    if (chosen == nullptr) {
      return base::Errorf("cannot place %s node number %d; no suitable managed vm is available in availability zone '%s'",
                          type, i, requiredAz);
    }
    allocatedVms.insert(chosen->VmAlias);
    if (replicas) replicas->Add(chosen->VmAlias);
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
