// Decisions that no single at-desired check answers: rolling restarts of the
// database nodes and of the agents, and whether such a restart needs
// temporary hosts first.
#include <algorithm>

#include "agent_state/state.h"

namespace merrow::agent_state {

// Compares the management nodes of the config.ini with those the desired state leads to once its
// hosts exist. A management host that still has to be requested takes part with a placeholder IP
// such as managed-ip-00000, which no current node has, so the answer is then false.
bool PublicState::AreMgmdNodesAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  auto& log = Logger();
  log.Debugf("Checking whether MGMd nodes are at desired");

  PublicState copy = *this;
  // Must stay in scope until the desired nodes are generated: its destructor puts the real hosts
  // back, and the generation would then miss the potential ones.
  auto undo = copy.addPotentialManagedVms(false, false);
  if (!undo.ok()) {
    log.Warnf("cannot tell the desired MGMds; reason: %v", undo.error());
    return false;
  }
  auto desiredNodes = copy.GenerateDesiredVireloNodes(false, false);
  if (!desiredNodes.ok()) {
    log.Warnf("cannot tell the desired MGMds; reason: %v", desiredNodes.error());
    return false;
  }
  const VireloNodes current = InternalState->GetVireloNodesFromIni().FilterMgmds();
  const VireloNodes desired = desiredNodes->FilterMgmds();
  // With equal sizes, finding each desired node among the current ones is enough; a surplus
  // current node would have shown up here.
  if (desired.size() != current.size()) {
    log.Warnf("Number of desired MGMds (%d) != number of current MGMds (%d)", desired.size(), current.size());
    return false;
  }
  for (const auto& node : desired) {
    // Only IP and port decide. A different node id alone does not call for a restart.
    bool found = std::any_of(current.begin(), current.end(),
                             [&](const VireloNode& c) { return c.Ip == node.Ip && c.Port == node.Port; });
    if (!found) {
      log.Warnf("Desired MGMd %v is not in current MGMd: %v", node, current);
      return false;
    }
  }
  return true;
}

bool PublicState::IsRollingRestartRequired() const {
  if (!InternalState || !DesiredState) return false;
  // A cluster that is not running has nothing to restart, whatever its configuration looks like.
  if (!InternalState->IsVireloRunning()) return false;
  // One failing check is enough, and the check of the management nodes, which copies the state and
  // generates nodes, runs only when the others hold.
  return !VireloRunningSinceAtDesired() || !VireloVersionAtDesired() || !MgmdsConfigurationsAtDesired() ||
         !NdbdsConfigurationsAtDesired() || !AreMgmdNodesAtDesired();
}

// Does not ask whether Virelo is running, because the agents are restarted independently of the
// database.
bool PublicState::IsAgentRollingRestartRequired() const {
  if (!InternalState || !DesiredState) return false;
  return !IsInstalledAgentVersionAtDesired() || !IsRunningAgentVersionAtDesired() || !IsAgentRunningSinceAtDesired();
}

namespace {

const VM* FirstVmWithIp(const std::optional<Vms>& vms, const std::string& ip) {
  for (const auto& vm : OrEmpty(vms)) {
    // Points into the caller's list, so it is valid only while that list is unchanged. Hosts
    // without an IP never match.
    if (vm.Ip && *vm.Ip == ip) return &vm;
  }
  return nullptr;
}

}  // namespace

// Tells whether a rolling restart could take down a whole node group. That needs a desired
// replication of at most 1 and a group with fewer than two started nodes, whose active slot sits
// on a host that will stay. On a host that is going to be replaced, the new one can take over.
bool PublicState::AreTemporaryNdbdsRequired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& is = *InternalState;
  const auto& d = *DesiredState;
  if (!is.IsVireloRunning() || !d.VireloRunning || !IsRollingRestartRequired() || d.ActiveReplicationFactor > 1) {
    return false;
  }
  auto& log = Logger();
  std::vector<int64_t> atRisk;
  for (const auto& [group, started] : is.GetActiveReplicationPerNodeGroup()) {
    // With one started node, restarting it leaves the group with none; with two, the other one
    // carries on.
    if (started < 2) atRisk.push_back(group);
  }
  log.Debugf("The following node groups might be at risk of creating downtime during reconfiguration: %v", atRisk);
  for (int64_t group : atRisk) {
    const config_virelo::NdbdSlot* slot = nullptr;
    for (const auto& s : is.ConfigIni->NdbdSlots) {
      if (s.NodeGroup == group && s.GetNodeActive() == 1) {
        // The first active slot stands for the group.
        slot = &s;
        break;
      }
    }
    // A group without an active slot has nothing that a restart could interrupt.
    if (slot == nullptr) continue;
    log.Debugf("A ndbd slot might risk creating downtime: %v", slot->String());
    const std::string ip = slot->GetHostname();
    if (const VM* vm = FirstVmWithIp(is.ManagedVms, ip)) {
      if (!d.ShouldVmBeReplaced(*vm, VireloNodeType::NDB_NDBD)) {
        log.Warnf("We are risking ndbd downtime. Ndbd slot %d of node group %d is running on managed VM '%s', which "
                  "will NOT be replaced.",
                  slot->GetNodeId(), group, vm->VmAlias);
        return true;
      }
    } else if (!OrEmpty(d.ExternallyManagedNodes).FilterNdbds().FilterByIp(ip).empty()) {
      log.Warnf("We are risking ndbd downtime. Ndbd slot %d of node group %d is running on externally managed VM "
                "'%s', which will NOT be replaced.",
                slot->GetNodeId(), group, ip);
      return true;
    }
    // Reached when the managed host will be replaced, or when the IP belongs to no managed host
    // and no desired external data node.
    log.Debugf("The ndbd slot %d is not risking downtime", slot->GetNodeId());
  }
  log.Debugf("We're good, none of the ndbd slots are risking creating downtime");
  return false;
}

// The counterpart for MySQL servers: the risk exists only when one server runs now, at most one is
// desired, and its host stays. Then nothing could answer queries while it restarts.
bool PublicState::AreTemporaryMysqldsRequired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& is = *InternalState;
  const auto& d = *DesiredState;
  if (!is.IsVireloRunning() || !d.VireloRunning || !IsRollingRestartRequired()) return false;
  auto& log = Logger();
  const auto external = OrEmpty(d.ExternallyManagedNodes);
  // External and managed servers count together: one of each makes 2, and one can serve while the
  // other restarts.
  if (static_cast<int64_t>(external.FilterMysqlds().size()) + d.NumManagedMysqldVms > 1) {
    log.Debugf("we have more than 1 desired MySQLd, so we will not risk downtime");
    return false;
  }
  const VireloNodes current = is.GetVireloNodesFromIni().FilterMysqlds();
  if (current.empty()) {
    log.Debugf("We currently have no MySQLds, so we cannot risk downtime");
    return false;
  }
  if (current.size() > 1) {
    log.Debugf("We currently have more than 1 MySQLd, so we will not risk downtime");
    return false;
  }
  // The two checks above leave exactly one server, so front() is valid. The reference points into
  // current, which lives to the end of the method.
  const std::string& ip = current.front().Ip;
  log.Debugf("The MySQLd on host '%s' could risk creating downtime", ip);
  if (const VM* vm = FirstVmWithIp(is.ManagedVms, ip)) {
    log.Warnf("the slot is on a managed vm with ip '%s'", ip);
    if (!d.ShouldVmBeReplaced(*vm, VireloNodeType::MYSQLD)) {
      log.Warnf("The managed vm with IP '%s' will NOT be replaced; we are risking downtime", ip);
      return true;
    }
    // An exchanged host means that a new server comes up elsewhere, so it does the job of a
    // temporary one.
    log.Debugf("The managed VM with IP '%s' will be exchanged, so we don't need temporary vms", ip);
    return false;
  }
  if (!external.FilterByIp(ip).empty()) {
    log.Warnf("The number of externally managed nodes with the IP '%s' is more than 0. This slot's VM will therefore "
              "not be replaced and we are risking downtime.",
              ip);
    return true;
  }
  log.Debugf("The number of externally managed nodes with the IP '%s' is less than 1. This slot's VM will therefore "
             "be replaced and we are not risking downtime.",
             ip);
  return false;
}

bool PublicState::AreTemporaryVmsRequired() const {
  // The MySQL check is skipped once data nodes need temporary hosts. A caller that must know which
  // kind to add has to ask both methods itself.
  return AreTemporaryNdbdsRequired() || AreTemporaryMysqldsRequired();
}

}  // namespace merrow::agent_state
