// The managed-host delta: which managed hosts to request and which to give
// back, the placeholder hosts for those still to come, and the dry-run swap of
// an internal state's hosts (addPotentialManagedVms).
#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "agent_state/state.h"
#include "base/format.h"

namespace merrow::agent_state {

std::string PublicState::NewUuid() const { return Uuid ? Uuid() : NewRandomUuid(); }

// ---- PotentialManagedVmsUndo ----

PotentialManagedVmsUndo::PotentialManagedVmsUndo(agent_state::InternalState& target, std::optional<Vms> managedVms,
                                                 std::optional<agent_state::MerrowInfoPerIp> merrowInfo)
    : target_(&target), managed_vms_(std::move(managedVms)), merrow_info_(std::move(merrowInfo)) {}

// Clears the source's target, so that just one of the two objects can restore the state. The
// moved-from optionals may still be engaged, hence target_ alone tells whether an undo is pending.
PotentialManagedVmsUndo::PotentialManagedVmsUndo(PotentialManagedVmsUndo&& o) noexcept
    : target_(std::exchange(o.target_, nullptr)),
      managed_vms_(std::move(o.managed_vms_)),
      merrow_info_(std::move(o.merrow_info_)) {}

PotentialManagedVmsUndo& PotentialManagedVmsUndo::operator=(PotentialManagedVmsUndo&& o) noexcept {
  // Runs the undo still pending here before taking over the other one; overwriting it would lose
  // the saved hosts. The self check keeps an assignment to itself from spending its own undo.
  if (this != &o) {
    (*this)();
    target_ = std::exchange(o.target_, nullptr);
    managed_vms_ = std::move(o.managed_vms_);
    merrow_info_ = std::move(o.merrow_info_);
  }
  return *this;
}

// Puts the saved hosts and agents back, replacing whatever the two fields hold by then. Clearing
// target_ turns later calls into no-ops, which would otherwise write back moved-from values. The
// target is a plain pointer, so the internal state must still exist.
void PotentialManagedVmsUndo::operator()() noexcept {
  if (target_ == nullptr) return;
  target_->ManagedVms = std::move(managed_vms_);
  target_->MerrowInfoPerIp = std::move(merrow_info_);
  target_ = nullptr;
}

// ---- free operations ----

std::map<VmAlias, std::set<VireloNodeType>> GetNodeTypesPerManagedVm(
    const std::map<VmAlias, std::vector<int64_t>>& nodeIdsPerVmAlias, const config_virelo::IniFile* ini) {
  std::unordered_map<int64_t, VireloNodeType> typeOf;  // of the first slot of each node id
  if (ini != nullptr) {
    typeOf.reserve(256);
    ini->ForEachSlot([&](const config_virelo::SlotIntf& s) { typeOf.emplace(s.GetNodeId(), s.GetVireloType()); });
  }
  std::map<VmAlias, std::set<VireloNodeType>> out;
  for (const auto& [alias, nodeIds] : nodeIdsPerVmAlias) {
    // Creates the entry before looking at the ids, so an alias whose ids are unknown, or any alias
    // when ini is null, still appears with an empty set.
    auto& types = out[alias];
    for (int64_t id : nodeIds) {
      auto it = typeOf.find(id);
      if (it != typeOf.end()) types.insert(it->second);
    }
  }
  return out;
}

Vms GetDummyIntermediateManagedVms(const Vms& inUse, const DesiredVms& toRequest) {
  Vms out = inUse;
  for (const auto& d : toRequest) {
    VM vm;
    static_cast<DesiredVm&>(vm) = d;
    // Derived from the alias: 3fa85f_x becomes managed-ip-3fa85. addPotentialManagedVms keys its
    // agent table by this value, since a host without an address would not be usable.
    vm.Ip = "managed-ip-" + d.VmAlias.substr(0, 5);
    out.push_back(std::move(vm));
  }
  return out;
}

// ---- the delta ----

namespace {

// The usable hosts as the allocation of one delta sees them: which are taken
// (by alias, as a kept host excludes every host of its alias) and which
// carry an IP of an active config.ini slot. Built once per delta, so that
// choosing a host costs no copies and no rebuilt lists.
class HostPool {
 public:
  // Keeps references to the host list and the configuration, so both must outlive the pool. The
  // allocated list is read just once, here: a host allocated later has to be reported through
  // Take.
  HostPool(const Vms& useable, const DesiredVms& allocated, const std::optional<IniFile>& ini)
      : useable_(useable), ini_(ini) {
    for (const auto& d : allocated) taken_.insert(d.VmAlias);
  }

  const Vms& useable() const { return useable_; }
  bool Taken(const VM& vm) const { return taken_.count(vm.VmAlias) > 0; }
  void Take(const VmAlias& alias) { taken_.insert(alias); }

  // The distinct IPs of the active config.ini slots, in slot order.
  const std::vector<std::string>& ActiveIps() {
    if (!active_ips_) {
      active_ips_.emplace();
      if (ini_) {
        ini_->ForEachSlot([&](const config_virelo::SlotIntf& s) {
          if (s.GetNodeActive() != 1) return;
          std::string host = s.GetHostname();
          if (!host.empty() && active_set_.insert(host).second) active_ips_->push_back(std::move(host));
        });
      }
    }
    return *active_ips_;
  }
  bool OnActiveIp(const VM& vm) {
    // Fills active_set_; without this call the lookup could run on a set not yet built and miss.
    ActiveIps();
    return vm.Ip && active_set_.count(*vm.Ip) > 0;
  }

 private:
  const Vms& useable_;
  const std::optional<IniFile>& ini_;
  std::unordered_set<std::string> taken_;
  std::optional<std::vector<std::string>> active_ips_;
  std::unordered_set<std::string> active_set_;
};

// The hosts that fit one request, per zone, in the order the allocation
// prefers them: those on an active IP first, each part in list order. A
// cursor per zone skips hosts taken since, so a whole request walks each
// host about once.
class ZoneQueues {
 public:
  ZoneQueues(HostPool& pool, const std::string& region, const std::string& vmType, int64_t blockStorageGiB,
             int64_t ephemeralStorageGiB, const std::vector<VireloInstallation>& allowedInstallations,
             const std::vector<uint16_t>& requiredPorts)
      : pool_(pool) {
    const Vms& all = pool.useable();
    for (size_t i = 0; i < all.size(); ++i) {
      const VM& vm = all[i];
      if (std::find(allowedInstallations.begin(), allowedInstallations.end(), vm.VireloInstallation) ==
          allowedInstallations.end()) {
        continue;
      }
      bool ports = true;
      for (uint16_t port : requiredPorts) {
        // A host with no port information fails as soon as one port is required, but passes a
        // request without ports, such as the one for NDB_API.
        if (!vm.OpenPorts || std::find(vm.OpenPorts->begin(), vm.OpenPorts->end(), port) == vm.OpenPorts->end()) {
          ports = false;
          break;
        }
      }
      // Type and sizes must match exactly; a larger disk does not fit a smaller request. A host
      // without a zone is dropped here, before its zone is dereferenced below.
      if (!ports || !vm.AvailabilityZone || vm.Region != region || vm.VmType != vmType ||
          vm.BlockStorageGiB != blockStorageGiB || vm.EphemeralStorageGiB != ephemeralStorageGiB) {
        continue;
      }
      Queue& q = zones_[*vm.AvailabilityZone];
      (pool.OnActiveIp(vm) ? q.active : q.other).push_back(i);
    }
  }

  // The preferred host of `zone` not taken yet, or null.
  const VM* First(const std::string& zone) {
    auto it = zones_.find(zone);
    if (it == zones_.end()) return nullptr;
    Queue& q = it->second;
    const Vms& all = pool_.useable();
    // The cursor runs over both parts as one sequence: with 2 active and 3 other hosts, next = 3
    // means other[1].
    while (q.next < q.active.size() + q.other.size()) {
      const size_t i = q.next < q.active.size() ? q.active[q.next] : q.other[q.next - q.active.size()];
      // Leaves the cursor on the host it returns, so a caller that does not Take it gets the same
      // one again.
      if (!pool_.Taken(all[i])) return &all[i];
      ++q.next;
    }
    return nullptr;
  }

  // Every host of `zone` not taken yet, in preferred order.
  Vms Remaining(const std::string& zone) const {
    Vms out;
    auto it = zones_.find(zone);
    if (it == zones_.end()) return out;
    const Queue& q = it->second;
    const Vms& all = pool_.useable();
    for (size_t k = q.next; k < q.active.size() + q.other.size(); ++k) {
      const size_t i = k < q.active.size() ? q.active[k] : q.other[k - q.active.size()];
      if (!pool_.Taken(all[i])) out.push_back(all[i]);
    }
    return out;
  }

 private:
  struct Queue {
    std::vector<size_t> active;
    std::vector<size_t> other;
    size_t next = 0;
  };
  HostPool& pool_;
  std::unordered_map<std::string, Queue> zones_;
};

// DefineAdditionalRequiredVms on a pool that lasts for the whole delta.
base::Result<DesiredVms> DefineVmsFromPool(const PublicState& state, HostPool& pool, DesiredVms& allocatedVms,
                                           const VmRequest& request) {
  const auto& [nodeType, numVmsNeeded, blockStorageGiB, ephemeralStorageGiB, vmType, openPorts, isTemporary,
               acceptedInstallations] = request;
  auto& log = state.Logger();
  const bool debug = log.Enabled(base::LogLevel::Debug);
  DesiredVms out;
  if (!state.InternalState || !state.DesiredState) {
    return base::Error("the managed VM delta needs the internal and the desired state");
  }
  // An empty list would leave min_element below with nothing to point at.
  if (acceptedInstallations.empty()) return base::Errorf("no installation is accepted for %s VMs", nodeType);
  const auto& desired = *state.DesiredState;
  log.Debugf("Defining additionally required VMs for nodeType %s; %d needed altogether", nodeType, numVmsNeeded);

  // A temporary request spreads one replica more per node group, which matches the extra
  // NumNodeGroups data hosts that GetManagedVmDelta asks for.
  const int64_t replication = desired.ActiveReplicationFactor + (isTemporary ? 1 : 0);
  auto spread = desired.GetNumReplicasPerGroupPerAz(replication);
  log.Debugf("replicasPerGroupPerAz: %v", spread);
  const auto& zones = OrEmpty(desired.AvailabilityZones);
  std::optional<ZoneQueues> queues;

  std::string zone;  // for data nodes, the previous host's zone stays when the spread is used up
  for (int64_t i = 0; i < numVmsNeeded; ++i) {
    // Data nodes use up the spread zone by zone. With {A: {0: 1, 1: 1}, B: {0: 1}} three hosts go
    // to A, A and B.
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
        // The inner break leaves just the group loop; going on would use up a replica of the next
        // zone too.
        if (found) break;
      }
    } else {
      // Checked inside the loop, so a request for zero hosts succeeds without zones; it also keeps
      // the modulo below from dividing by zero.
      if (zones.empty()) {
        return base::Errorf("cannot define %s VM number %d; the desired state has no availability zones", nodeType,
                            i);
      }
      // Round robin by position: with three zones, hosts 0 to 3 go to zones 0, 1, 2 and 0.
      zone = zones[static_cast<size_t>(i % static_cast<int64_t>(zones.size()))];
    }
    log.Debugf("azToUse: %s", zone);

    if (!queues) {
      queues.emplace(pool, desired.Region, vmType, blockStorageGiB, ephemeralStorageGiB, acceptedInstallations,
                     openPorts);
    }
    if (const VM* chosen = queues->First(zone)) {
      log.Debugf("Allocating existing VM");
      if (debug) {
        log.Debugf("Preferring VMs with active IPs in config.ini: %v", pool.ActiveIps());
        log.Debugf("Ordered relevant VMs: %v", queues->Remaining(zone));
      }
      allocatedVms.push_back(static_cast<const DesiredVm&>(*chosen));
      // Comes after the debug listing, which would otherwise miss the chosen host. Without it the
      // next round would choose the same host again.
      pool.Take(chosen->VmAlias);
      continue;
    }

    log.Debugf("Creating new VM");
    DesiredVm vm;
    vm.VireloInstallation = *std::min_element(acceptedInstallations.begin(), acceptedInstallations.end());
    vm.VmAlias = base::Sprintf("%s_%s_%s_%s", state.NewUuid().substr(0, 6),
                               cloud_resources::ToString(vm.VireloInstallation), vmType, zone);
    vm.VmType = vmType;
    vm.Region = desired.Region;
    vm.AvailabilityZone = zone;
    vm.EphemeralStorageGiB = ephemeralStorageGiB;
    vm.BlockStorageGiB = blockStorageGiB;
    vm.OpenPorts = openPorts;
    vm.InitialVireloVersion = desired.VireloVersion;
    vm.InitialMerrowVersion = desired.MerrowVersion;
    // A new host goes to the result alone. The loop adds just existing hosts that are kept to
    // allocatedVms, from which the removal list is computed.
    out.push_back(std::move(vm));
  }
  return out;
}

}  // namespace

base::Result<DesiredVms> PublicState::DefineAdditionalRequiredVms(const Vms& useableVms, DesiredVms& allocatedVms,
                                                                  const VmRequest& request) const {
  if (!InternalState) return base::Error("the managed VM delta needs the internal and the desired state");
  HostPool pool(useableVms, allocatedVms, InternalState->ConfigIni);
  return DefineVmsFromPool(*this, pool, allocatedVms, request);
}

base::Result<ManagedVmDelta> PublicState::GetManagedVmDelta(bool withTemporaryNdbds, bool withTemporaryMysqlds) const {
  if (!InternalState || !DesiredState) return base::Error("the managed VM delta needs the internal and the desired state");
  auto& log = Logger();
  const auto& d = *DesiredState;
  log.Debugf("Calculating managed VM delta");
  // Hosts that are not usable take no part: they are neither kept nor listed for removal.
  const Vms useable = InternalState->GetUseableManagedVms();
  log.Debugf("Useable VMs: %v", useable);

  using VI = VireloInstallation;
  ManagedVmDelta delta;
  DesiredVms allocated;
  using T = VireloNodeType;
  // Requests are served in list order from one pool, so a host that fits several of them, as an
  // ALL_IN_ONE host may, goes to the first that picks it.
  std::vector<VmRequest> requests;
  if (d.IsAllInOneManagedVM) {
    requests.push_back({T::NDB_MGM, 1, d.BlockStorageGiBPerMgmdVm, d.EphemeralStorageGiBPerNdbdVm, d.VmTypeMgmds,
                        {d.DefaultMgmdPort, d.DefaultNdbdPort, d.DefaultMysqldPort}, false, {VI::ALL_IN_ONE}});
  } else {
    // Temporary data hosts add one per node group: 4 hosts in 2 groups become 6. A temporary
    // MYSQLD host adds one, with isTemporary left false because that flag only alters the data
    // node spread.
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
  HostPool pool(useable, allocated, InternalState->ConfigIni);
  for (const VmRequest& request : requests) {
    auto vms = DefineVmsFromPool(*this, pool, allocated, request);
    if (!vms.ok()) return vms.error();
    delta.AdditionalVms.insert(delta.AdditionalVms.end(), vms->begin(), vms->end());
  }

  // Computed after the last request, as a host that one request passes over may be kept by a later
  // one.
  delta.VmsToRemove = useable.FilterExcludeVms(allocated);
  return delta;
}

base::Result<PotentialManagedVmsUndo> PublicState::addPotentialManagedVms(bool withTemporaryNdbds,
                                                                          bool withTemporaryMysqlds) {
  // Without a configuration nothing is swapped, and the caller gets an undo that does nothing.
  if (!InternalState || !InternalState->ConfigIni) return PotentialManagedVmsUndo();
  auto& log = Logger();
  log.Debugf("Adding potential managed VMs to the internal state");
  auto delta = GetManagedVmDelta(withTemporaryNdbds, withTemporaryMysqlds);
  if (!delta.ok()) return base::Errorf("failed adding potential managed VMs; reason: %w", delta.error());

  auto& is = *InternalState;
  // Needs the current hosts and agents, so it must run before both are moved out below. Hosts the
  // delta would remove stay in the list.
  Vms potential = GetDummyIntermediateManagedVms(is.GetUseableManagedVms(), delta->AdditionalVms);
  if (delta->AdditionalVms.empty()) {
    log.Debugf("No additional managed VMs are needed in the internal state");
  } else {
    log.Debugf("Adding these new VMs to internal state: %v", delta->AdditionalVms);
    log.Debugf("Total potential VMs: %v", potential);
  }

  agent_state::MerrowInfoPerIp agents;
  // Each address gets an available agent, placeholders included, because a host with an unknown
  // agent is not usable. Versions are blank and the clock is 0.
  for (const auto& ip : potential.GetIps()) agents[ip] = AgentInfo{true, "", "", 0};
  // Takes the old values out first; assigning the new ones before would destroy what the undo has
  // to restore.
  PotentialManagedVmsUndo undo(is, std::move(is.ManagedVms), std::move(is.MerrowInfoPerIp));
  is.ManagedVms = std::move(potential);
  is.MerrowInfoPerIp = std::move(agents);
  return undo;
}

}  // namespace merrow::agent_state
