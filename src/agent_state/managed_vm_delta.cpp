// The managed-host delta: which managed hosts to request and which to give
// back, the placeholder hosts for those still to come, and the dry-run swap of
// an internal state's hosts (addPotentialManagedVms).
#include <algorithm>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"

namespace merrow::agent_state {

std::string PublicState::NewUuid() const { return Uuid ? Uuid() : NewRandomUuid(); }

// ---- PotentialManagedVmsUndo ----

PotentialManagedVmsUndo::PotentialManagedVmsUndo(agent_state::InternalState& target, std::optional<Vms> managedVms,
                                                 std::optional<agent_state::MerrowInfoPerIp> merrowInfo)
    : target_(&target), managed_vms_(std::move(managedVms)), merrow_info_(std::move(merrowInfo)) {}

PotentialManagedVmsUndo::PotentialManagedVmsUndo(PotentialManagedVmsUndo&& o) noexcept
    : target_(std::exchange(o.target_, nullptr)),
      managed_vms_(std::move(o.managed_vms_)),
      merrow_info_(std::move(o.merrow_info_)) {}

PotentialManagedVmsUndo& PotentialManagedVmsUndo::operator=(PotentialManagedVmsUndo&& o) noexcept {
  if (this != &o) {
    (*this)();
    target_ = std::exchange(o.target_, nullptr);
    managed_vms_ = std::move(o.managed_vms_);
    merrow_info_ = std::move(o.merrow_info_);
  }
  return *this;
}

void PotentialManagedVmsUndo::operator()() noexcept {
  if (target_ == nullptr) return;
  target_->ManagedVms = std::move(managed_vms_);
  target_->MerrowInfoPerIp = std::move(merrow_info_);
  target_ = nullptr;
}

// ---- free operations ----

std::map<VmAlias, std::set<VireloNodeType>> GetNodeTypesPerManagedVm(
    const std::map<VmAlias, std::vector<int64_t>>& nodeIdsPerVmAlias, const config_virelo::Slots& allSlots) {
  std::map<VmAlias, std::set<VireloNodeType>> out;
  for (const auto& [alias, nodeIds] : nodeIdsPerVmAlias) {
    auto& types = out[alias];
    for (int64_t id : nodeIds) {
      auto it = std::find_if(allSlots.begin(), allSlots.end(), [&](const auto& s) { return s->GetNodeId() == id; });
      if (it != allSlots.end()) types.insert((*it)->GetVireloType());
    }
  }
  return out;
}

Vms GetDummyIntermediateManagedVms(const Vms& inUse, const DesiredVms& toRequest) {
  Vms out = inUse;
  for (const auto& d : toRequest) {
    VM vm;
    static_cast<DesiredVm&>(vm) = d;
    vm.Ip = "managed-ip-" + d.VmAlias.substr(0, 5);
    out.push_back(std::move(vm));
  }
  return out;
}

// ---- the delta ----

base::Result<DesiredVms> PublicState::DefineAdditionalRequiredVms(const Vms& useableVms, DesiredVms& allocatedVms,
                                                                  const VmRequest& request) const {
  const auto& [nodeType, numVmsNeeded, blockStorageGiB, ephemeralStorageGiB, vmType, openPorts, isTemporary,
               acceptedInstallations] = request;
  auto& log = Logger();
  DesiredVms out;
  if (!InternalState || !DesiredState) return base::Error("the managed VM delta needs the internal and the desired state");
  if (acceptedInstallations.empty()) return base::Errorf("no installation is accepted for %s VMs", nodeType);
  const auto& desired = *DesiredState;
  log.Debugf("Defining additionally required VMs for nodeType %s; %d needed altogether", nodeType, numVmsNeeded);

  const int64_t replication = desired.ActiveReplicationFactor + (isTemporary ? 1 : 0);
  auto spread = desired.GetNumReplicasPerGroupPerAz(replication);
  log.Debugf("replicasPerGroupPerAz: %v", spread);
  const auto& zones = OrEmpty(desired.AvailabilityZones);

  std::string zone;  // for data nodes, the previous host's zone stays when the spread is used up
  for (int64_t i = 0; i < numVmsNeeded; ++i) {
    if (nodeType == VireloNodeType::NDB_NDBD) {
      bool found = false;
      for (auto& [az, perGroup] : spread) {
        for (auto& [group, count] : perGroup) {
          if (count > 0) {
            --count;
            zone = az;
            found = true;
            break;
          }
        }
        if (found) break;
      }
    } else {
      if (zones.empty()) {
        return base::Errorf("cannot define %s VM number %d; the desired state has no availability zones", nodeType,
                            i);
      }
      zone = zones[static_cast<size_t>(i % static_cast<int64_t>(zones.size()))];
    }
    log.Debugf("azToUse: %s", zone);

    Vms candidates = useableVms.FilterVmBySpecs(allocatedVms, desired.Region, zone, vmType, blockStorageGiB,
                                                ephemeralStorageGiB, acceptedInstallations, openPorts);
    if (!candidates.empty()) {
      log.Debugf("Allocating existing VM");
      const auto activeIps = config_virelo::GetAllSlots(InternalState->ConfigIni).FilterByActive().GetUniqueIps();
      log.Debugf("Preferring VMs with active IPs in config.ini: %v", activeIps);
      std::stable_partition(candidates.begin(), candidates.end(), [&](const VM& vm) {
        return vm.Ip && std::find(activeIps.begin(), activeIps.end(), *vm.Ip) != activeIps.end();
      });
      log.Debugf("Ordered relevant VMs: %v", candidates);
      allocatedVms.push_back(static_cast<const DesiredVm&>(candidates.front()));
      continue;
    }

    log.Debugf("Creating new VM");
    DesiredVm vm;
    vm.VireloInstallation = *std::min_element(acceptedInstallations.begin(), acceptedInstallations.end());
    vm.VmAlias = base::Sprintf("%s_%s_%s_%s", NewUuid().substr(0, 6), cloud_resources::ToString(vm.VireloInstallation),
                               vmType, zone);
    vm.VmType = vmType;
    vm.Region = desired.Region;
    vm.AvailabilityZone = zone;
    vm.EphemeralStorageGiB = ephemeralStorageGiB;
    vm.BlockStorageGiB = blockStorageGiB;
    vm.OpenPorts = openPorts;
    vm.InitialVireloVersion = desired.VireloVersion;
    vm.InitialMerrowVersion = desired.MerrowVersion;
    out.push_back(std::move(vm));
  }
  return out;
}

base::Result<ManagedVmDelta> PublicState::GetManagedVmDelta(bool withTemporaryNdbds, bool withTemporaryMysqlds) const {
  if (!InternalState || !DesiredState) return base::Error("the managed VM delta needs the internal and the desired state");
  auto& log = Logger();
  const auto& d = *DesiredState;
  log.Debugf("Calculating managed VM delta");
  const Vms useable = InternalState->GetUseableManagedVms();
  log.Debugf("Useable VMs: %v", useable);

  using VI = VireloInstallation;
  ManagedVmDelta delta;
  DesiredVms allocated;
  using T = VireloNodeType;
  std::vector<VmRequest> requests;
  if (d.IsAllInOneManagedVM) {
    requests.push_back({T::NDB_MGM, 1, d.BlockStorageGiBPerMgmdVm, d.EphemeralStorageGiBPerNdbdVm, d.VmTypeMgmds,
                        {d.DefaultMgmdPort, d.DefaultNdbdPort, d.DefaultMysqldPort}, false, {VI::ALL_IN_ONE}});
  } else {
    requests = {
        {T::NDB_MGM, d.NumManagedMgmdVms, d.BlockStorageGiBPerMgmdVm, 0, d.VmTypeMgmds, {d.DefaultMgmdPort}, false,
         {VI::ALL_IN_ONE, VI::NDB_MGM}},
        {T::NDB_NDBD, d.GetTotalNumManagedNdbdVms() + (withTemporaryNdbds ? d.NumNodeGroups : 0),
         d.BlockStorageGiBPerNdbdVm, d.EphemeralStorageGiBPerNdbdVm, d.VmTypeNdbds, {d.DefaultNdbdPort},
         withTemporaryNdbds, {VI::ALL_IN_ONE, VI::NDB_NDBD}},
        {T::MYSQLD, d.NumManagedMysqldVms + (withTemporaryMysqlds ? 1 : 0), d.BlockStorageGiBPerMysqldVm, 0,
         d.VmTypeMysqlds, {d.DefaultMysqldPort}, false, {VI::ALL_IN_ONE, VI::MYSQLD}},
        {T::NDB_API, d.NumManagedApiVms, d.BlockStorageGiBPerApiVm, 0, d.VmTypeApis, {}, false,
         {VI::ALL_IN_ONE, VI::NDB_API}},
    };
  }
  for (const VmRequest& request : requests) {
    auto vms = DefineAdditionalRequiredVms(useable, allocated, request);
    if (!vms.ok()) return vms.error();
    delta.AdditionalVms.insert(delta.AdditionalVms.end(), vms->begin(), vms->end());
  }

  delta.VmsToRemove = useable.FilterExcludeVms(allocated);
  return delta;
}

base::Result<PotentialManagedVmsUndo> PublicState::addPotentialManagedVms(bool withTemporaryNdbds,
                                                                          bool withTemporaryMysqlds) {
  if (!InternalState || !InternalState->ConfigIni) return PotentialManagedVmsUndo();
  auto& log = Logger();
  log.Debugf("Adding potential managed VMs to the internal state");
  auto delta = GetManagedVmDelta(withTemporaryNdbds, withTemporaryMysqlds);
  if (!delta.ok()) return base::Errorf("failed adding potential managed VMs; reason: %w", delta.error());

  auto& is = *InternalState;
  Vms potential = GetDummyIntermediateManagedVms(is.GetUseableManagedVms(), delta->AdditionalVms);
  if (delta->AdditionalVms.empty()) {
    log.Debugf("No additional managed VMs are needed in the internal state");
  } else {
    log.Debugf("Adding these new VMs to internal state: %v", delta->AdditionalVms);
    log.Debugf("Total potential VMs: %v", potential);
  }

  agent_state::MerrowInfoPerIp agents;
  for (const auto& ip : potential.GetIps()) agents[ip] = AgentInfo{true, "", "", 0};
  PotentialManagedVmsUndo undo(is, std::move(is.ManagedVms), std::move(is.MerrowInfoPerIp));
  is.ManagedVms = std::move(potential);
  is.MerrowInfoPerIp = std::move(agents);
  return undo;
}

}  // namespace merrow::agent_state
