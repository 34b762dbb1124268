// Reconfiguration planning: which existing node id serves which desired node,
// expressed as slot changes on the current config.ini.
#include <algorithm>
#include <tuple>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"

namespace merrow::agent_state {

namespace {

using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using config_virelo::SlotPtr;
using config_virelo::Slots;

// Zone -> node group -> replicas still allowed there.
using ZoneQuota = std::map<std::string, std::map<int64_t, int64_t>>;

// What the stages of one reassignment share.
struct Assignment {
  std::map<int64_t, VireloNode> nodeIdToVm;
  std::map<int64_t, std::vector<int64_t>> vmToNodeIds;  // HelperId -> node ids, in the order given
  std::map<int64_t, int64_t> newActiveReplFactorPerNodeGroup;
  int64_t activeReplFactor = 0;
  ZoneQuota replicasPerGroupPerAz;
  const Vms* managedVms = nullptr;
  int64_t numMysqldSlotsPerVm = 0;
  int64_t numApiSlotsPerVm = 0;
};

const VM* ManagedHostOf(const Vms& vms, const std::string& ip) {
  for (const auto& vm : vms) {
    if (vm.Ip && *vm.Ip == ip) return &vm;
  }
  return nullptr;
}

bool vmSlotsFilled(const VireloNode& node, const std::map<int64_t, std::vector<int64_t>>& vmToNodeIds,
                   int64_t numMysqldSlotsPerVm, int64_t numApiSlotsPerVm) {
  auto it = vmToNodeIds.find(node.HelperId);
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

void Give(Assignment& a, const VireloNode& node, int64_t nodeId) {
  a.nodeIdToVm[nodeId] = node;
  a.vmToNodeIds[node.HelperId].push_back(nodeId);
}

// Gives `node` slots of `slotOptions`, in order; true when it gave at least one.
bool decideSuitableNodesForVM(base::Logger& log, const VireloNode& node, const Slots& slotOptions, Assignment& a) {
  bool given = false;
  for (const SlotPtr& slot : slotOptions) {
    const int64_t nodeId = slot->GetNodeId();
    if (a.nodeIdToVm.count(nodeId) > 0) continue;
    if (vmSlotsFilled(node, a.vmToNodeIds, a.numMysqldSlotsPerVm, a.numApiSlotsPerVm)) return given;
    switch (node.VireloType) {
      case VireloNodeType::NDB_MGM:
        Give(a, node, nodeId);
        return true;
      case VireloNodeType::NDB_NDBD: {
        const auto* ndbd = dynamic_cast<const config_virelo::NdbdSlot*>(slot.get());
        const int64_t group = ndbd != nullptr ? ndbd->NodeGroup.value_or(0) : 0;
        auto filled = a.newActiveReplFactorPerNodeGroup.find(group);
        if (filled != a.newActiveReplFactorPerNodeGroup.end() && filled->second >= a.activeReplFactor) {
          log.Debugf("cannot take slot %d; the repl factor is already filled for node group %d", nodeId, group);
          continue;
        }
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
          if (g->second < 1) {
            log.Debugf("cannot take slot %d; the replicas for node group %d is less than 1 in %v", nodeId, group,
                       a.replicasPerGroupPerAz);
            continue;
          }
          --g->second;
        }
        ++a.newActiveReplFactorPerNodeGroup[group];
        Give(a, node, nodeId);
        return true;
      }
      default:
        Give(a, node, nodeId);
        given = true;
        break;
    }
  }
  return given;
}

}  // namespace

base::Result<std::map<int64_t, VireloNode>> PublicState::reassignNodeIdsToVireloNodes(
    const VireloNodes& nodes) const {
  if (!InternalState || !DesiredState) return base::Error("cannot reassign node ids without internal and desired state");
  auto& log = Logger();
  const auto& is = *InternalState;
  const auto& d = *DesiredState;

  Assignment a;
  a.activeReplFactor = d.ActiveReplicationFactor + (AreTemporaryNdbdsRequired() ? 1 : 0);
  log.Debugf("effective replication factor: %d", a.activeReplFactor);
  a.replicasPerGroupPerAz = d.GetNumReplicasPerGroupPerAz(a.activeReplFactor);
  const Vms& managedVms = OrEmpty(is.ManagedVms);
  a.managedVms = &managedVms;
  a.numMysqldSlotsPerVm = d.NumMysqldSlotsPerVm;
  a.numApiSlotsPerVm = d.NumApiSlotsPerVm;

  const Slots allSlots = config_virelo::GetAllSlots(is.ConfigIni);
  const std::set<std::string> nodeIPs = allSlots.GetMapIps();
  std::map<uint16_t, int64_t> slotsPerPort;
  for (const auto& s : allSlots) ++slotsPerPort[s->GetPort()];

  // Nodes whose IP already carries slots go first so that they keep them;
  // management servers off the managed hosts and data nodes on them go first
  // within their type; then the rarer port.
  struct Keyed {
    std::tuple<int, int, int, int64_t> key;
    VireloNode node;
  };
  std::vector<Keyed> order;
  order.reserve(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    VireloNode n = nodes[i];
    n.HelperId = static_cast<int64_t>(i);
    const bool onManaged = ManagedHostOf(managedVms, n.Ip) != nullptr;
    int managedRank = 0;
    if (n.VireloType == VireloNodeType::NDB_MGM) managedRank = onManaged ? 1 : 0;
    if (n.VireloType == VireloNodeType::NDB_NDBD) managedRank = onManaged ? 0 : 1;
    auto port = slotsPerPort.find(n.Port);
    order.push_back({{static_cast<int>(n.VireloType), nodeIPs.count(n.Ip) > 0 ? 0 : 1, managedRank,
                      port == slotsPerPort.end() ? 0 : port->second},
                     std::move(n)});
  }
  std::stable_sort(order.begin(), order.end(), [](const Keyed& x, const Keyed& y) { return x.key < y.key; });
  VireloNodes sorted;
  for (auto& k : order) sorted.push_back(std::move(k.node));
  log.Debugf("Sorted VireloNodes to assign to slots: %v", sorted);

  const auto& live = OrEmpty(is.SlotLiveInfoPerNodeId);
  const auto& agents = OrEmpty(is.MerrowInfoPerIp);
  for (const VireloNode& node : sorted) {
    log.Infof("requestedNode: %+v", node);
    const Slots same = allSlots.FilterByType(node.VireloType).FilterByPort(node.Port);
    log.Debugf("Slots with same type & port: %v", same);
    if (same.empty()) {
      return base::Error(base::Sprintf("no Virelo slots found with same node type & port as node: %v", node));
    }

    Slots stage1 = same.FilterByActive().FilterByIp(node.Ip);
    Slots inactive = same.FilterByInactive();
    Slots stage2 = inactive.FilterByIp(node.Ip);
    for (const auto& s : inactive) {
      if (s->GetHostname() != node.Ip) stage2.push_back(s);
    }
    Slots stage3;
    Slots stage4 = same.FilterByActive();
    for (const auto& s : stage4) {
      if (!live.IsStarted(s->GetNodeId()) || !agents.IsAvailable(s->GetHostname())) stage3.push_back(s);
    }
    struct Stage {
      const Slots* candidates;
      const char* given;
      const char* none;
    };
    const Stage stages[] = {
        {&stage1, "Assigned node ids to requestNode by leaving slots unchanged. New mapping: %+v",
         "Did not find suitable slots which required no change"},
        {&stage2, "Assigned node ids to requestNode by activating slots. New mapping: %+v",
         "Did not find suitable slots which could be activated"},
        {&stage3, "Assigned node ids to requestNode by changing ips of active & disconnected slots. New mapping: %+v",
         "Did not find suitable active & disconnected slots whose ip could be changed"},
        {&stage4, "Assigned node ids to requestNode by changing IPs of active slots. New mapping: %+v",
         "Did not find suitable active & connected slots whose IP could be changed"},
    };
    bool filled = false;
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
    if (!filled) return base::Error(base::Sprintf("no suitable Virelo slots found for VM: %v", node));
  }
  return std::move(a.nodeIdToVm);
}

SlotPlan PublicState::GenerateApplyableSlotChanges(bool withTemporaryNdbds, bool withTemporaryMysqlds) const {
  auto& log = Logger();
  log.Infof("withTemporaryNdbds: %v; withTemporaryMysqlds: %v", withTemporaryNdbds, withTemporaryMysqlds);
  if (!InternalState || !DesiredState || !InternalState->ConfigIni ||
      InternalState->ConfigIni->GetAllSlots().empty()) {
    return {};
  }
  auto nodes = GenerateDesiredVireloNodes(withTemporaryNdbds, withTemporaryMysqlds);
  if (!nodes.ok()) return {{}, base::Errorf("cannot plan the slot changes; reason: %w", nodes.error())};
  log.Infof("All internally & externally managed VireloNodes: %v", *nodes);
  auto nodeIdToVm = reassignNodeIdsToVireloNodes(*nodes);
  if (!nodeIdToVm.ok()) return {{}, nodeIdToVm.error()};
  SlotChanges changes = InternalState->filterApplyableSlotChanges(InternalState->generateSlotChanges(*nodeIdToVm));
  base::Status check = InternalState->validateSlotChanges(changes);
  return {std::move(changes), std::move(check)};
}

SlotChanges InternalState::generateSlotChanges(const std::map<int64_t, VireloNode>& nodeIdToVm) const {
  SlotChanges out;
  for (const auto& slot : config_virelo::GetAllSlots(ConfigIni)) {
    SlotChange c;
    c.NodeId = slot->GetNodeId();
    auto it = nodeIdToVm.find(slot->GetNodeId());
    if (it != nodeIdToVm.end()) {
      c.ChangeIpTo = it->second.Ip;
      c.ChangeNodeActiveTo = 1;
    } else {
      c.ChangeNodeActiveTo = 0;
    }
    out.push_back(std::move(c));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const SlotChange& x, const SlotChange& y) { return x.NodeId.value_or(0) < y.NodeId.value_or(0); });
  return out;
}

SlotChanges InternalState::filterApplyableSlotChanges(const SlotChanges& changes) const {
  auto& log = Logger();
  const Slots all = config_virelo::GetAllSlots(ConfigIni);
  SlotChanges out;
  for (SlotChange c : changes) {
    const int64_t nodeId = c.NodeId.value_or(0);
    SlotPtr slot;
    for (const auto& s : all) {
      if (c.NodeId && s->GetNodeId() == nodeId) {
        slot = s;
        break;
      }
    }
    if (!slot) continue;
    SlotPtr copy = config_virelo::DeepCloneSlot(*slot);
    if (c.ChangeIpTo) {
      if (*c.ChangeIpTo == slot->GetHostname()) {
        c.ChangeIpTo.reset();
        log.Debugf("*slotChange.ChangeIpTo for node %d is not a change; removed it", nodeId);
      } else {
        copy->SetHostname(*c.ChangeIpTo);
      }
    }
    if (c.ChangeNodeActiveTo) {
      if (*c.ChangeNodeActiveTo == slot->GetNodeActive()) {
        c.ChangeNodeActiveTo.reset();
        log.Debugf("*slotChange.ChangeNodeActiveTo for node %d is not a change; removed it", nodeId);
      } else {
        copy->SetNodeActive(*c.ChangeNodeActiveTo);
      }
    }
    if (copy->String() == slot->String()) {
      log.Debugf("discarding change to node %d since there is no change\n", nodeId);
      continue;
    }
    log.Debugf("slotChange for node %d is applyable", nodeId);
    out.push_back(std::move(c));
  }
  return out;
}

base::Status InternalState::validateSlotChanges(const SlotChanges& changes) const {
  if (!ConfigIni) return base::Ok();
  auto& log = Logger();
  MERROW_RETURN_IF_ERROR(changes.AssertNoNdbdDowntime(*ConfigIni));
  MERROW_RETURN_IF_ERROR(changes.AssertNoMysqldDowntime(log, *ConfigIni));
  return changes.AssertNoBlockingIps(log, *ConfigIni);
}

}  // namespace merrow::agent_state
