// Reconfiguration planning: which existing node id serves which desired node,
// expressed as slot changes on the current config.ini.
#include <algorithm>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"

namespace merrow::agent_state {

namespace {

using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using config_virelo::SlotIntf;
using config_virelo::SlotPtr;
using config_virelo::Slots;

// Zone -> node group -> replicas still allowed there.
using ZoneQuota = std::map<std::string, std::map<int64_t, int64_t>>;

// The managed hosts by IP (the first host with each IP).
using HostsByIp = std::unordered_map<std::string_view, const VM*>;

// The keys are views into the hosts' IP strings and the values point at the hosts themselves, so
// the list must outlive the index and stay unmodified. Hosts without an IP are left out.
HostsByIp IndexHostsByIp(const Vms& vms) {
  HostsByIp out;
  for (const auto& vm : vms) {
    if (vm.Ip) out.emplace(*vm.Ip, &vm);
  }
  return out;
}

// Null means that the IP belongs to no managed host; for data nodes this decides whether the zone
// quota applies.
const VM* ManagedHostOf(const HostsByIp& vms, const std::string& ip) {
  auto it = vms.find(ip);
  return it == vms.end() ? nullptr : it->second;
}

// What the stages of one reassignment share.
struct Assignment {
  // This is the result of the reassignment and also the record of taken slots: a node id found
  // here is not given out again.
  std::map<int64_t, VireloNode> nodeIdToVm;
  // The key is HelperId and not the IP, because several nodes can share one host and each must be
  // counted on its own.
  std::map<int64_t, std::vector<int64_t>> vmToNodeIds;  // HelperId -> node ids, in the order given
  std::map<int64_t, int64_t> newActiveReplFactorPerNodeGroup;
  // Upper limit of data nodes per node group, with the temporary replica already included.
  int64_t activeReplFactor = 0;
  // Counted down as data nodes on managed hosts are placed, so it holds what is left, not the
  // original quota.
  ZoneQuota replicasPerGroupPerAz;
  const HostsByIp* managedVms = nullptr;
  int64_t numMysqldSlotsPerVm = 0;
  int64_t numApiSlotsPerVm = 0;
};

// A slot as the reassignment reads it.
struct SlotRef {
  const config_virelo::SlotCommon* slot;
  int64_t nodeId;
  int64_t nodeGroup;  // data nodes: NodeGroup, 0 when absent; 0 for the other types
};

// The slots of one node type and port, and the parts of them that every
// node of that type and port looks at; built once per reassignment.
struct SlotGroup {
  std::vector<SlotRef> same;                               // in config.ini order
  // A slot whose NodeActive is neither 0 nor 1 stays in `same` but enters none of the lists below,
  // so it is not handed out.
  std::vector<const SlotRef*> active;                      // NodeActive 1
  std::vector<const SlotRef*> inactive;                    // NodeActive 0
  std::vector<const SlotRef*> disconnected;                // active, and not started or on an unavailable host
  std::unordered_map<std::string_view, std::vector<const SlotRef*>> activeByHost;  // of `active`, in order
};

// MySQL and API nodes need as many slots as GetNumberOfSlots returns for them; the other types
// need one. With three slots per MySQL host, a node holding two is not filled yet.
bool vmSlotsFilled(const VireloNode& node, const std::map<int64_t, std::vector<int64_t>>& vmToNodeIds,
                   int64_t numMysqldSlotsPerVm, int64_t numApiSlotsPerVm) {
  auto it = vmToNodeIds.find(node.HelperId);
  // A node that was given nothing counts as unfilled, even if its slot count were zero.
  if (it == vmToNodeIds.end()) return false;
  const auto have = static_cast<int64_t>(it->second.size());
  switch (node.VireloType) {
    case VireloNodeType::MYSQLD:
      return have >= node.GetNumberOfSlots(numMysqldSlotsPerVm);
    case VireloNodeType::NDB_API:
      return have >= node.GetNumberOfSlots(numApiSlotsPerVm);
    default:
      return have >= 1;
  }
}

// Both maps are written together so that they stay inverse to each other; the taken check reads
// one and the filled check the other.
void Give(Assignment& a, const VireloNode& node, int64_t nodeId) {
  a.nodeIdToVm[nodeId] = node;
  a.vmToNodeIds[node.HelperId].push_back(nodeId);
}

// Gives `node` slots of `slotOptions`, in order; true when it gave at least one.
bool decideSuitableNodesForVM(base::Logger& log, const VireloNode& node,
                              const std::vector<const SlotRef*>& slotOptions, Assignment& a) {
  bool given = false;
  for (const SlotRef* slot : slotOptions) {
    const int64_t nodeId = slot->nodeId;
    // Candidate lists are not pruned when a slot is given away, and the list of active slots
    // repeats those of earlier stages, so taken ones are skipped here.
    if (a.nodeIdToVm.count(nodeId) > 0) continue;
    if (vmSlotsFilled(node, a.vmToNodeIds, a.numMysqldSlotsPerVm, a.numApiSlotsPerVm)) return given;
    switch (node.VireloType) {
      case VireloNodeType::NDB_MGM:
        Give(a, node, nodeId);
        return true;
      case VireloNodeType::NDB_NDBD: {
        const int64_t group = slot->nodeGroup;
        auto filled = a.newActiveReplFactorPerNodeGroup.find(group);
        // Caps the replicas per node group. With a limit of 1 and slots 1 and 2 both in group 0,
        // giving slot 1 raises the count to 1, so slot 2 is passed over for the next data node.
        if (filled != a.newActiveReplFactorPerNodeGroup.end() && filled->second >= a.activeReplFactor) {
          log.Debugf("cannot take slot %d; the repl factor is already filled for node group %d", nodeId, group);
          continue;
        }
        // The zone quota binds managed hosts only; a data node on any other host is limited by the
        // replication factor alone.
        if (const VM* vm = ManagedHostOf(*a.managedVms, node.Ip)) {
          // A managed host without zone takes part under the empty zone,
          // which no quota holds.
          const std::string zone = vm->AvailabilityZone.value_or("");
          auto z = a.replicasPerGroupPerAz.find(zone);
          if (z == a.replicasPerGroupPerAz.end()) {
            log.Debugf("cannot take slot %d; the AZ %s is not inside %v", nodeId, zone, a.replicasPerGroupPerAz);
            continue;
          }
          auto g = z->second.find(group);
          if (g == z->second.end()) {
            log.Debugf("cannot take slot %d; the node group %d is not inside %v", nodeId, group,
                       a.replicasPerGroupPerAz);
            continue;
          }
          // If zone A may hold one replica of group 0, the first data node there lowers the quota
          // to 0 and a second one in that zone must look for a slot of another group.
          if (g->second < 1) {
            log.Debugf("cannot take slot %d; the replicas for node group %d is less than 1 in %v", nodeId, group,
                       a.replicasPerGroupPerAz);
            continue;
          }
          // Counters change only after every check has passed, so a rejected slot leaves quota and
          // group count as they were.
          --g->second;
        }
        ++a.newActiveReplFactorPerNodeGroup[group];
        Give(a, node, nodeId);
        return true;
      }
      // MySQL and API nodes keep collecting slots from the same list until they are filled or the
      // list ends.
      default:
        Give(a, node, nodeId);
        given = true;
        break;
    }
  }
  return given;
}

}  // namespace

// Sorts the nodes, then lets each one claim slots through four stages that disturb the cluster
// more and more. Claims are greedy and not taken back, so the order of the nodes affects the
// outcome. A single node that can't be filled fails the whole call. Node ids missing from the
// result belong to slots that no node needs.
base::Result<std::map<int64_t, VireloNode>> PublicState::reassignNodeIdsToVireloNodes(
    const VireloNodes& nodes) const {
  if (!InternalState || !DesiredState) return base::Error("cannot reassign node ids without internal and desired state");
  auto& log = Logger();
  const auto& is = *InternalState;
  const auto& d = *DesiredState;

  Assignment a;
  // A temporary data node needs room in a node group that is otherwise full: with a factor of 1
  // the limit becomes 2. The zone quota below is computed from the raised value, so both limits
  // agree.
  a.activeReplFactor = d.ActiveReplicationFactor + (AreTemporaryNdbdsRequired() ? 1 : 0);
  log.Debugf("effective replication factor: %d", a.activeReplFactor);
  a.replicasPerGroupPerAz = d.GetNumReplicasPerGroupPerAz(a.activeReplFactor);
  const HostsByIp managedVms = IndexHostsByIp(OrEmpty(is.ManagedVms));
  a.managedVms = &managedVms;
  a.numMysqldSlotsPerVm = d.NumMysqldSlotsPerVm;
  a.numApiSlotsPerVm = d.NumApiSlotsPerVm;

  // Every slot once, in config.ini order, with what the ordering of the
  // nodes reads of all of them: their hosts and the slots per port.
  std::vector<SlotRef> allSlots;
  std::unordered_set<std::string_view> nodeIPs;  // "" included when a slot has no host
  std::map<uint16_t, int64_t> slotsPerPort;
  if (is.ConfigIni) {
    const IniFile& ini = *is.ConfigIni;
    allSlots.reserve(ini.MgmdSlots.size() + ini.NdbdSlots.size() + ini.MysqldSlots.size() + ini.ApiSlots.size());
    ini.ForEachSlotCommon([&](const config_virelo::SlotCommon& s) {
      const bool ndbd = s.GetVireloType() == VireloNodeType::NDB_NDBD;
      // The downcast is valid only because the type was checked first; NodeGroup exists on
      // data-node slots alone.
      allSlots.push_back(
          {&s, s.GetNodeId(), ndbd ? static_cast<const config_virelo::NdbdSlot&>(s).NodeGroup.value_or(0) : 0});
      nodeIPs.insert(s.HostnameRef());
      ++slotsPerPort[s.GetPort()];
    });
  }

  // Nodes whose IP already carries slots go first so that they keep them;
  // management servers off the managed hosts and data nodes on them go first
  // within their type; then the rarer port.
  struct Keyed {
    // The type is compared first, so the other parts order nodes only within one type. A data node
    // whose IP is in config.ini gets 0 in second place and goes ahead of one on a new host, which
    // gets 1 and could otherwise take its slot.
    std::tuple<int, int, int, int64_t> key;
    VireloNode node;
  };
  std::vector<Keyed> order;
  order.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    VireloNode n = nodes[i];
    // Set from the position in the input before sorting, which makes it unique for each node.
    n.HelperId = static_cast<int64_t>(i);
    const bool onManaged = ManagedHostOf(managedVms, n.Ip) != nullptr;
    int managedRank = 0;
    if (n.VireloType == VireloNodeType::NDB_MGM) managedRank = onManaged ? 1 : 0;
    if (n.VireloType == VireloNodeType::NDB_NDBD) managedRank = onManaged ? 0 : 1;
    auto port = slotsPerPort.find(n.Port);
    order.push_back({{static_cast<int>(n.VireloType), nodeIPs.count(std::string_view(n.Ip)) > 0 ? 0 : 1, managedRank,
                      port == slotsPerPort.end() ? 0 : port->second},
                     std::move(n)});
  }
  // Stable, so nodes with equal keys keep the order of the input and the plan is repeatable.
  std::stable_sort(order.begin(), order.end(), [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
  VireloNodes sorted;
  for (auto& k : order) sorted.push_back(std::move(k.node));
  log.Debugf("Sorted VireloNodes to assign to slots: %v", sorted);

  const auto& live = OrEmpty(is.SlotLiveInfoPerNodeId);
  const auto& agents = OrEmpty(is.MerrowInfoPerIp);
  std::map<std::pair<VireloNodeType, uint16_t>, SlotGroup> groups;
  // Builds the lists on the first request for a type and port and reuses them afterwards. The
  // returned reference survives later insertions because std::map does not move its elements.
  auto groupOf = [&](VireloNodeType type, uint16_t port) -> const SlotGroup& {
    auto [it, added] = groups.try_emplace({type, port});
    SlotGroup& g = it->second;
    if (added) {
      for (const SlotRef& s : allSlots) {
        if (s.slot->GetVireloType() == type && s.slot->GetPort() == port) g.same.push_back(s);
      }
      // `same` is complete: pointers into it stay valid.
      for (const SlotRef& s : g.same) {
        const int64_t active = s.slot->GetNodeActive();
        if (active == 1) {
          g.active.push_back(&s);
          g.activeByHost[s.slot->HostnameRef()].push_back(&s);
          // A started slot is included too when the agent of its host is unavailable.
          if (!live.IsStarted(s.nodeId) || !agents.IsAvailable(s.slot->HostnameRef())) g.disconnected.push_back(&s);
        } else if (active == 0) {
          g.inactive.push_back(&s);
        }
      }
    }
    return g;
  };
  const bool debug = log.Enabled(base::LogLevel::Debug);
  std::vector<const SlotRef*> stage2;
  for (const VireloNode& node : sorted) {
    log.Infof("requestedNode: %+v", node);
    const SlotGroup& group = groupOf(node.VireloType, node.Port);
    // The slots are cloned only for the log line, so the copies are skipped when debug logging is
    // off.
    if (debug) {
      Slots same;
      for (const SlotRef& s : group.same) same.push_back(config_virelo::DeepCloneSlot(*s.slot));
      log.Debugf("Slots with same type & port: %v", same);
    }
    // The changes generated from the result set only host and active flag, so a node whose port no
    // slot of its type has can't be served.
    if (group.same.empty()) {
      return base::Error(base::Sprintf("no Virelo slots found with same node type & port as node: %v", node));
    }

    static const std::vector<const SlotRef*> kNoSlots;
    auto onHost = group.activeByHost.find(node.Ip);
    // Both branches are const lvalues of the same type, so the reference binds without copying;
    // the static empty list keeps it valid for hosts without active slots.
    const std::vector<const SlotRef*>& stage1 = onHost == group.activeByHost.end() ? kNoSlots : onHost->second;
    stage2.clear();
    // Two passes put inactive slots already on the node's host ahead of the rest, since those need
    // activating but no new IP. In each pass config.ini order is kept.
    for (const SlotRef* s : group.inactive) {
      if (s->slot->HostnameRef() == node.Ip) stage2.push_back(s);
    }
    for (const SlotRef* s : group.inactive) {
      if (s->slot->HostnameRef() != node.Ip) stage2.push_back(s);
    }
    struct Stage {
      const std::vector<const SlotRef*>* candidates;
      const char* given;
      const char* none;
    };
    // Ordered from least to most disruptive: keep a slot, activate one, move one that is down, and
    // only then move any active one.
    const Stage stages[] = {
        {&stage1, "Assigned node ids to requestNode by leaving slots unchanged. New mapping: %+v",
         "Did not find suitable slots which required no change"},
        {&stage2, "Assigned node ids to requestNode by activating slots. New mapping: %+v",
         "Did not find suitable slots which could be activated"},
        {&group.disconnected,
         "Assigned node ids to requestNode by changing ips of active & disconnected slots. New mapping: %+v",
         "Did not find suitable active & disconnected slots whose ip could be changed"},
        {&group.active, "Assigned node ids to requestNode by changing IPs of active slots. New mapping: %+v",
         "Did not find suitable active & connected slots whose IP could be changed"},
    };
    bool filled = false;
    // Stages add up. A MySQL node that needs three slots can keep 67 and 68 in the first stage and
    // get 71 activated in the second.
    for (const Stage& st : stages) {
      if (decideSuitableNodesForVM(log, node, *st.candidates, a)) {
        log.Infof(base::LogFormat(st.given), a.vmToNodeIds);
      } else {
        log.Infof(base::LogFormat(st.none));
      }
      if (vmSlotsFilled(node, a.vmToNodeIds, a.numMysqldSlotsPerVm, a.numApiSlotsPerVm)) {
        log.Infof("All %d slots of requestNode are filled", node.NumSlots);
        filled = true;
        break;
      }
    }
    // A partly filled node is an error as well, for example a MySQL node that found two of its
    // three slots.
    if (!filled) return base::Error(base::Sprintf("no suitable Virelo slots found for VM: %v", node));
  }
  // A member of a local is not moved implicitly on return, so without std::move the map would be
  // copied.
  return std::move(a.nodeIdToVm);
}

// Runs desired nodes, reassignment, raw changes, filter and validation in that order. Failures in
// the first two steps return no changes, but a failed validation returns the changes together with
// the error, so callers must look at the status before applying them.
SlotPlan PublicState::GenerateApplyableSlotChanges(bool withTemporaryNdbds, bool withTemporaryMysqlds) const {
  auto& log = Logger();
  log.Infof("withTemporaryNdbds: %v; withTemporaryMysqlds: %v", withTemporaryNdbds, withTemporaryMysqlds);
  if (!InternalState || !DesiredState || !InternalState->ConfigIni) return {};
  bool anySlot = false;
  InternalState->ConfigIni->ForEachSlot([&](const SlotIntf&) { anySlot = true; });
  // A config.ini without slots gives an empty plan instead of an error for the first node.
  if (!anySlot) return {};
  auto nodes = GenerateDesiredVireloNodes(withTemporaryNdbds, withTemporaryMysqlds);
  if (!nodes.ok()) return {{}, base::Errorf("cannot plan the slot changes; reason: %w", nodes.error())};
  log.Infof("All internally & externally managed VireloNodes: %v", *nodes);
  auto nodeIdToVm = reassignNodeIdsToVireloNodes(*nodes);
  if (!nodeIdToVm.ok()) return {{}, nodeIdToVm.error()};
  SlotChanges changes = InternalState->filterApplyableSlotChanges(InternalState->generateSlotChanges(*nodeIdToVm));
  base::Status check = InternalState->validateSlotChanges(changes);
  return {std::move(changes), std::move(check)};
}

// Emits one change per slot whether or not it differs from the current file; dropping the no-ops
// is left to the filter.
SlotChanges InternalState::generateSlotChanges(const std::map<int64_t, VireloNode>& nodeIdToVm) const {
  SlotChanges out;
  if (!ConfigIni) return out;
  out.reserve(ConfigIni->MgmdSlots.size() + ConfigIni->NdbdSlots.size() + ConfigIni->MysqldSlots.size() +
              ConfigIni->ApiSlots.size());
  ConfigIni->ForEachSlot([&](const SlotIntf& slot) {
    SlotChange c;
    c.NodeId = slot.GetNodeId();
    auto it = nodeIdToVm.find(slot.GetNodeId());
    if (it != nodeIdToVm.end()) {
      c.ChangeIpTo = it->second.Ip;
      c.ChangeNodeActiveTo = 1;
    } else {
      // An unneeded slot keeps its host and is only switched off, so a later plan can find it
      // again as an inactive slot on that host.
      c.ChangeNodeActiveTo = 0;
    }
    out.push_back(std::move(c));
  });
  // config.ini order goes by slot type, while the plan is ordered by node id.
  std::stable_sort(out.begin(), out.end(),
                   [](const SlotChange& x, const SlotChange& y) { return x.NodeId.value_or(0) < y.NodeId.value_or(0); });
  return out;
}

SlotChanges InternalState::filterApplyableSlotChanges(const SlotChanges& changes) const {
  auto& log = Logger();
  std::unordered_map<int64_t, const config_virelo::SlotCommon*> byId;  // the first slot of each node id
  if (ConfigIni) {
    byId.reserve(256);
    ConfigIni->ForEachSlotCommon([&](const config_virelo::SlotCommon& s) { byId.emplace(s.GetNodeId(), &s); });
  }
  SlotChanges out;
  for (const SlotChange& in : changes) {
    if (!in.NodeId) continue;
    const int64_t nodeId = *in.NodeId;
    auto found = byId.find(nodeId);
    // Changes for unknown node ids are dropped without an error, and without a config.ini that
    // means all of them.
    if (found == byId.end()) continue;
    const config_virelo::SlotCommon* slot = found->second;
    const bool keepIp = in.ChangeIpTo && *in.ChangeIpTo != slot->HostnameRef();
    if (in.ChangeIpTo && !keepIp) {
      log.Debugf("*slotChange.ChangeIpTo for node %d is not a change; removed it", nodeId);
    }
    const bool keepActive = in.ChangeNodeActiveTo && *in.ChangeNodeActiveTo != slot->GetNodeActive();
    if (in.ChangeNodeActiveTo && !keepActive) {
      log.Debugf("*slotChange.ChangeNodeActiveTo for node %d is not a change; removed it", nodeId);
    }
    // What is left is applied to a copy, which must then differ from the slot.
    bool same = true;
    if (keepIp || keepActive) {
      SlotPtr copy = config_virelo::DeepCloneSlot(*slot);
      if (keepIp) copy->SetHostname(*in.ChangeIpTo);
      if (keepActive) copy->SetNodeActive(*in.ChangeNodeActiveTo);
      // The comparison uses the text form of the slot, so a change that would not show there is
      // discarded.
      same = copy->String() == static_cast<const SlotIntf&>(*slot).String();
    }
    if (same) {
      log.Debugf("discarding change to node %d since there is no change\n", nodeId);
      continue;
    }
    log.Debugf("slotChange for node %d is applyable", nodeId);
    SlotChange c;
    c.NodeId = in.NodeId;
    if (keepIp) c.ChangeIpTo = in.ChangeIpTo;
    if (keepActive) c.ChangeNodeActiveTo = in.ChangeNodeActiveTo;
    out.push_back(std::move(c));
  }
  return out;
}

base::Status InternalState::validateSlotChanges(const SlotChanges& changes) const {
  if (!ConfigIni) return base::Ok();
  auto& log = Logger();
  // The checks run in a fixed order and the first failure is returned, so one error does not rule
  // out further ones.
  MERROW_RETURN_IF_ERROR(changes.AssertNoNdbdDowntime(*ConfigIni));
  MERROW_RETURN_IF_ERROR(changes.AssertNoMysqldDowntime(log, *ConfigIni));
  return changes.AssertNoBlockingIps(log, *ConfigIni);
}

}  // namespace merrow::agent_state
