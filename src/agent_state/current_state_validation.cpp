// Validation of a new desired state against the cluster as it is: the
// reconfigurations that the running cluster cannot carry out are refused.
#include <map>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"
#include "base/json.h"

namespace merrow::agent_state {

namespace {

// The messages in validateMinimumNumberOfSlots spell out both numbers, so they have to change
// together with these constants.
constexpr int64_t kMinMysqldSlotsForFirstStart = 10;
constexpr int64_t kMinApiSlotsForFirstStart = 16;

// Also runs without internal state, which then counts as a cluster that has
// never run.
base::Status validateRestoreBackup(const PublicState& s) {
  const DesiredState& d = *s.DesiredState;
  const auto& des = d.RestoreFromBackup;
  // An existing ConfigIni marks a cluster that has run at least once. From then on the restore
  // choice is frozen: setting it, clearing it or moving to another id is refused. Only the ids are
  // compared in this branch, while the branch for a first start further down compares the whole
  // record.
  if (s.InternalState && s.InternalState->ConfigIni) {
    const auto& cur = s.InternalState->RestoredFromBackup;
    if (des && !cur) {
      return base::Error(base::Sprintf("cannot change RestoreFromBackup from nil to id '%d' if Virelo has been running "
                                       "at least once",
                                       des->Id));
    }
    if (des && cur && des->Id != cur->Id) {
      return base::Error(base::Sprintf("cannot change RestoreFromBackup.Id from '%d' to '%d' if Virelo has been "
                                       "running at least once",
                                       cur->Id, des->Id));
    }
    if (!des && cur) {
      return base::Error(base::Sprintf("cannot change RestoreFromBackup from id '%d' to nil if Virelo has been running "
                                       "at least once",
                                       cur->Id));
    }
    return base::Ok();
  }
  // From here on the cluster has no configuration yet, so a restore may still be requested, and
  // the remaining checks make sure that it can be carried out.
  if (!des) return base::Ok();
  if (!d.VireloRunning) return base::Error("cannot restore from backup if we don't desire Virelo to be running");
  const auto& backups = OrEmpty(d.OnDemandBackups);
  auto it = std::find_if(backups.begin(), backups.end(), [&](const Backup& b) { return b.Id == des->Id; });
  if (it == backups.end()) {
    return base::Error(base::Sprintf("the restore from a backup (id %d) has to be in OnDemandBackups", des->Id));
  }
  // The same id is not enough: type, parameters and databases must agree as well. The message
  // carries a diff of the two JSON texts so that the user can find the differing field.
  if (!(*it == *des)) {
    return base::Error(base::Sprintf("the backup to be restored does not equal the backup %d in OnDemandBackups; diff "
                                     "between them:\n%s",
                                     des->Id, base::json::Diff(base::json::Encode(*des), base::json::Encode(*it))));
  }
  const VireloNodes& external = OrEmpty(d.ExternallyManagedNodes);
  // Counts external and managed MySQL servers together, so one of either kind is enough. The cast
  // keeps the sum in signed arithmetic.
  if (static_cast<int64_t>(external.FilterMysqlds().size()) + d.NumManagedMysqldVms == 0) {
    return base::Error("cannot restore a backup if no MySQLds are requested; they are needed to restore the SQL "
                       "schemata");
  }
  // A server may be requested without its address being known yet, so this is a stricter condition
  // than the count above.
  if (d.GetTotalNumMysqldVmsKnownIps() == 0) {
    return base::Error("cannot restore a backup if no MySQLd with a known IP is requested; it is required to restore "
                       "the MySQL metadata on this IP");
  }
  // Looks for at least one external API or MySQL node whose address is left empty. An empty
  // address on a node of another type does not count, and without external nodes the result is
  // false, so the restore is refused.
  const bool emptyIpClient = std::any_of(external.begin(), external.end(), [](const VireloNode& n) {
    return n.Ip.empty() && (n.VireloType == VireloNodeType::NDB_API || n.VireloType == VireloNodeType::MYSQLD);
  });
  if (!emptyIpClient) {
    return base::Error("we cannot restore from a backup if there are no externally managed MySQLd/API nodes with "
                       "empty IPs");
  }
  return base::Ok();
}

// Needs InternalState, which Validate checks before calling this.
base::Status validateCanCreateBackup(const PublicState& s) {
  const DesiredState& d = *s.DesiredState;
  // Compares by id, so only backups that are new count. With 1 and 2 present and 2 and 3 desired,
  // backup 3 alone is to be created. When nothing is new the other conditions are skipped, so a
  // cluster can be stopped while its existing backups stay in the list.
  Backups toCreate = OrEmpty(s.InternalState->OnDemandBackups).GetBackupsToCreate(OrEmpty(d.OnDemandBackups));
  if (toCreate.empty()) return base::Ok();
  if (!d.VireloRunning) return base::Error("cannot create backups if Virelo is not running in the desired state");
  // The reason is wrapped with %w, so the caller sees both which change was refused and what was
  // lacking.
  if (auto st = d.AssertMysqldVMsWithIpAvailable(); !st.ok()) {
    return base::Errorf("cannot create backups; reason: %w", st.error());
  }
  return base::Ok();
}

// Granting goes one way. Moving from not granted to granted needs a running cluster and a MySQL
// server with an address, moving back is refused, and an unchanged setting passes without further
// checks.
base::Status validateChangeUserApiPrivileges(const PublicState& s) {
  const DesiredState& d = *s.DesiredState;
  const bool granted = s.InternalState->UserPrivilegesApiBenchmarkingGranted;
  if (!granted && d.GrantUserPrivilegesApiBenchmarking) {
    if (!d.VireloRunning) {
      return base::Error("cannot start granting user benchmarking privileges when Virelo is not desired to be running");
    }
    if (auto st = d.AssertMysqldVMsWithIpAvailable(); !st.ok()) {
      return base::Errorf("cannot grant user benchmarking privileges; reason: %w", st.error());
    }
  }
  if (granted && !d.GrantUserPrivilegesApiBenchmarking) {
    return base::Error("cannot disallow user privileges after having granted them");
  }
  return base::Ok();
}

base::Status validateNoChangeInNodeGroups(const PublicState& s) {
  const auto& ini = s.InternalState->ConfigIni;
  // Before the first start there is no configuration to compare with, so the number of node groups
  // is still free.
  if (!ini) return base::Ok();
  const int64_t now = ini->GetNumberNodeGroups();
  if (now != s.DesiredState->NumNodeGroups) {
    return base::Error(
        base::Sprintf("cannot change number of node groups; now: %d; desired: %d", now, s.DesiredState->NumNodeGroups));
  }
  return base::Ok();
}

// Also runs without internal state: a first desired state must already have
// the slots that a first start (also one after a full stop) needs.
base::Status validateMinimumNumberOfSlots(const PublicState& s) {
  // The minimum is waived only while a configured cluster is running. A stopped one is checked
  // again, because its next start counts as a first start. With 9 mysqld slots the state is
  // refused, and with 10 it passes this part.
  if (s.InternalState && s.InternalState->ConfigIni && s.InternalState->IsVireloRunning()) return base::Ok();
  if (s.DesiredState->NumTotalMysqldSlots < kMinMysqldSlotsForFirstStart) {
    return base::Error("we need at least 10 mysqld slots");
  }
  if (s.DesiredState->NumTotalApiSlots < kMinApiSlotsForFirstStart) return base::Error("we need at least 16 api slots");
  return base::Ok();
}

// Once a configuration exists, the slot totals must match it exactly; fewer slots are refused just
// like more. The ndbd total is computed from the desired state, so a change to a setting it is
// computed from can fail here as well.
base::Status validateNoChangeInNumberOfSlots(const PublicState& s) {
  const auto& ini = s.InternalState->ConfigIni;
  if (!ini) return base::Ok();
  const DesiredState& d = *s.DesiredState;
  if (static_cast<int64_t>(ini->NdbdSlots.size()) != d.GetTotalNumNdbdSlots()) {
    return base::Error("cannot change the total number of ndbd slots");
  }
  if (static_cast<int64_t>(ini->MysqldSlots.size()) != d.NumTotalMysqldSlots) {
    return base::Error("cannot change the total number of mysqld slots");
  }
  if (static_cast<int64_t>(ini->ApiSlots.size()) != d.NumTotalApiSlots) {
    return base::Error("cannot change the total number of api slots");
  }
  return base::Ok();
}

// Works like a budget: it counts the slots of the existing configuration by node type and port,
// then lets the desired nodes use them up one after another. The state is refused at the first
// node that finds too few left.
base::Status validateDesiredPorts(const PublicState& s) {
  const auto& ini = s.InternalState->ConfigIni;
  if (!ini) return base::Ok();
  auto& log = s.Logger();
  const DesiredState& d = *s.DesiredState;
  // Node type, then port, then the number of slots not yet used up. The counts go down in the loop
  // over the nodes below.
  std::map<VireloNodeType, std::map<uint16_t, int64_t>> seen;
  for (const auto& slot : ini->GetAllSlots()) ++seen[slot->GetVireloType()][slot->GetPort()];
  log.Infof("in validateDesiredPorts(); seenPortsPerNodeType: %v", seen);

  // A copy, so that the placeholder nodes appended next do not end up in the desired state.
  VireloNodes nodes = OrEmpty(d.ExternallyManagedNodes);
  // Managed hosts have no entry among the external nodes, so placeholders stand in for them.
  // Temporary hosts are included when a change needs them, since they take up slots as well.
  for (auto& n : d.CreateDummyManagedVireloNodes(s.AreTemporaryNdbdsRequired(), s.AreTemporaryMysqldsRequired())) {
    nodes.push_back(std::move(n));
  }
  log.Debugf("In validateDesiredPorts(); totalNodes: %+v", nodes);
  for (const auto& n : nodes) {
    // Uses find and not the index operator, so that a node type missing from the cluster gets its
    // own message.
    auto type = seen.find(n.VireloType);
    if (type == seen.end()) {
      return base::Error(base::Sprintf("virelo node type %s not available in current cluster", n.VireloType));
    }
    // A node takes one slot unless it is a MySQL or API node; for those the number depends on the
    // slots per host set in the desired state.
    int64_t need = 1;
    if (n.VireloType == VireloNodeType::MYSQLD) need = n.GetNumberOfSlots(d.NumMysqldSlotsPerVm);
    if (n.VireloType == VireloNodeType::NDB_API) need = n.GetNumberOfSlots(d.NumApiSlotsPerVm);
    // The index operator adds a port that is not in the configuration with count 0, so such a port
    // fails the check below. With 8 slots on a port and nodes that need 4 each, the count goes 8,
    // 4, 0, and a third node is refused.
    int64_t& left = type->second[n.Port];
    if (left < need) {
      return base::Error(base::Sprintf("not sufficient slots for node port '%d' with Virelo node type '%s' in current "
                                       "cluster",
                                       n.Port, n.VireloType));
    }
    left = std::max<int64_t>(0, left - need);
  }
  return base::Ok();
}

// Tries the change out: it adds the managed hosts that might be requested to the state, plans the
// slots with them, and takes them out again. This is why it needs a state that it can modify, and
// why Validate is not const.
base::Status validatePotentialSlotChanges(PublicState& s) {
  if (!s.InternalState->ConfigIni) return base::Ok();
  // Both answers are taken before the potential hosts are added, and the same values go to the
  // adding and to the planning, so the two steps work on the same assumption.
  const bool temporaryNdbds = s.AreTemporaryNdbdsRequired();
  const bool temporaryMysqlds = s.AreTemporaryMysqldsRequired();
  auto undo = s.addPotentialManagedVms(temporaryNdbds, temporaryMysqlds);
  if (!undo.ok()) {
    return base::Errorf("not enough slots/ports in the config.ini to support this change; reason: %w", undo.error());
  }
  // The plan has to be made while the added hosts are still in the state. The undo runs right
  // after it, before the status is looked at, so the hosts are removed whether or not the plan
  // succeeded.
  SlotPlan plan = s.GenerateApplyableSlotChanges(temporaryNdbds, temporaryMysqlds);
  (*undo)();
  if (!plan.Status.ok()) {
    return base::Errorf("not enough slots/ports in the config.ini to support this change; reason: %w",
                        plan.Status.error());
  }
  return base::Ok();
}

base::Status validateNoDowntimeMysqldsRollingRestart(const PublicState& s) {
  const auto& is = *s.InternalState;
  // Only a running cluster that needs a rolling restart can lose service here; in other cases
  // there is nothing to protect.
  if (!is.ConfigIni || !is.IsVireloRunning() || !s.IsRollingRestartRequired()) return base::Ok();
  const DesiredState& d = *s.DesiredState;
  VireloNodes nodes = OrEmpty(d.ExternallyManagedNodes);
  // Both flags are false, so this counts just the hosts meant to stay. If there is no MySQL server
  // among them, no temporary one is needed to cover for it.
  for (auto& n : d.CreateDummyManagedVireloNodes(false, false)) nodes.push_back(std::move(n));
  if (nodes.FilterMysqlds().empty() || !s.AreTemporaryMysqldsRequired()) return base::Ok();
  // A temporary MySQL host needs a full set of unused slots on the default port. If a host takes 4
  // slots and 3 are inactive, the change is refused; inactive slots on other ports do not help.
  const auto inactive = is.ConfigIni->MysqldSlots.ToIntf().FilterByInactive().FilterByPort(d.DefaultMysqldPort);
  if (static_cast<int64_t>(inactive.size()) < d.NumMysqldSlotsPerVm) {
    return base::Error("we would need temporary vms for mysqlds, but do not have enough required inactive slots (4)");
  }
  return base::Ok();
}

// Temporary hosts are requested with the managed settings, which may be unset when the cluster
// uses only external nodes. Permission, storage and machine type are therefore checked here,
// separately for the two kinds of node and only for the kind that needs temporary hosts.
base::Status validateManagedSpecsIfTemporaryNeeded(const PublicState& s) {
  auto& log = s.Logger();
  const DesiredState& d = *s.DesiredState;
  const bool temporaryNdbds = s.AreTemporaryNdbdsRequired();
  const bool temporaryMysqlds = s.AreTemporaryMysqldsRequired();
  log.Infof("temporaryNdbdsRequired: %v", temporaryNdbds);
  log.Infof("temporaryMysqldsRequired: %v", temporaryMysqlds);
  if (temporaryNdbds) {
    if (!d.AllowRequestingTemporaryVms) {
      return base::Error("the desired state risks downtime in ndbds and we cannot request temporary vms");
    }
    // For ndbds one of the two kinds of storage is enough, so this fails only if both sizes are 0.
    if (d.BlockStorageGiBPerNdbdVm == 0 && d.EphemeralStorageGiBPerNdbdVm == 0) {
      return base::Error("we need temporary ndbds, but this requires storage for ndbds to be specified");
    }
    if (d.VmTypeNdbds.empty()) return base::Error("we need temporary ndbds, but this requires VmTypeNdbds to be specified");
  }
  if (temporaryMysqlds) {
    if (!d.AllowRequestingTemporaryVms) {
      return base::Error("the desired state risks downtime in mysqlds and we cannot request temporary vms");
    }
    // For mysqlds block storage is required, and ephemeral storage is not considered.
    if (d.BlockStorageGiBPerMysqldVm == 0) {
      return base::Error("we need temporary mysqlds, but this requires BlockStorageGiBPerMysqldVm to be specified");
    }
    if (d.VmTypeMysqlds.empty()) {
      return base::Error("we need temporary mysqlds, but this requires VmTypeMysqlds to be specified");
    }
  }
  return base::Ok();
}

base::Status validateBrimlakePostInit(const PublicState& s) {
  const auto& postInit = OrEmpty(s.InternalState->PostInitPerIp);
  // Once addresses have been registered, the node address may not be cleared. Only emptiness is
  // tested, so a different non-empty address passes this check.
  if (!postInit.empty() && s.DesiredState->BrimlakeNodeIp.empty()) {
    return base::Error(base::Sprintf("cannot use empty BrimlakeNodeIp because IPs %v are already registered with "
                                     "Brimlake",
                                     postInit));
  }
  return base::Ok();
}

}  // namespace

// Runs the checks in order and returns the first failure, so a state with several problems reports
// one at a time. Success means that the whole sequence applicable to the state has passed.
base::Status PublicState::Validate() {
  if (!DesiredState) return base::Error("there is no desired state to validate");
  MERROW_RETURN_IF_ERROR(validateRestoreBackup(*this));
  // The checks after this line dereference InternalState, so they must stay below it. Without
  // internal state only the restore check above and the slot minimum apply, and both of them
  // handle its absence themselves.
  if (!InternalState) return validateMinimumNumberOfSlots(*this);
  MERROW_RETURN_IF_ERROR(validateCanCreateBackup(*this));
  MERROW_RETURN_IF_ERROR(validateChangeUserApiPrivileges(*this));
  MERROW_RETURN_IF_ERROR(validateNoChangeInNodeGroups(*this));
  MERROW_RETURN_IF_ERROR(validateMinimumNumberOfSlots(*this));
  MERROW_RETURN_IF_ERROR(validateNoChangeInNumberOfSlots(*this));
  MERROW_RETURN_IF_ERROR(validateDesiredPorts(*this));
  MERROW_RETURN_IF_ERROR(validatePotentialSlotChanges(*this));
  MERROW_RETURN_IF_ERROR(validateNoDowntimeMysqldsRollingRestart(*this));
  MERROW_RETURN_IF_ERROR(validateManagedSpecsIfTemporaryNeeded(*this));
  return validateBrimlakePostInit(*this);
}

}  // namespace merrow::agent_state
