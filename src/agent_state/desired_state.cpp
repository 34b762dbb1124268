/*
 * Turns the raw numbers and lists of a desired state into answers: how many data-node and MySQL
 * VMs are wanted, whether everything sits on one host, whether a VM still fits, and where replicas
 * go. External nodes are subtracted from or added to the managed counts, and an absent external
 * list counts as empty. Apart from SortAllFields, which reorders the lists in place, the methods
 * leave the state unchanged.
 */
#include <algorithm>

#include "agent_state/state.h"
#include "configuration/configuration.h"

namespace merrow::agent_state {

namespace {

const VireloNodes& External(const DesiredState& d) { return OrEmpty(d.ExternallyManagedNodes); }

int64_t CountType(const DesiredState& d, VireloNodeType type) {
  return static_cast<int64_t>(External(d).FilterByType(type).size());
}

// The counts of a desired state come from outside and are combined before
// validation has bounded them: products and sums wrap around as 64-bit two's
// complement numbers rather than overflow.
int64_t Mul(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); }
int64_t Add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t Sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

// A count of zero or below appends nothing, so callers may pass a negative managed count.
void AddNodes(VireloNodes& out, int64_t count, uint16_t port, VireloNodeType type, int64_t numSlots) {
  for (int64_t i = 0; i < count; ++i) {
    VireloNode n;
    n.Port = port;
    n.VireloType = type;
    n.NumSlots = static_cast<int8_t>(numSlots);
    out.push_back(std::move(n));
  }
}

}  // namespace

// Slots follow the maximum replication factor, VMs the active one: factors 3 and 2 over 2 node
// groups give 6 slots but 4 VMs.
int64_t DesiredState::GetTotalNumNdbdSlots() const { return Mul(MaxReplicationFactor, NumNodeGroups); }

int64_t DesiredState::GetTotalNumNdbdVms() const { return Mul(ActiveReplicationFactor, NumNodeGroups); }

// Goes negative when more external data nodes are listed than the state needs: 4 wanted and 5
// external give -1.
int64_t DesiredState::GetTotalNumManagedNdbdVms() const {
  return Sub(GetTotalNumNdbdVms(), CountType(*this, VireloNodeType::NDB_NDBD));
}

int64_t DesiredState::GetTotalNumMysqldVms() const {
  return Add(NumManagedMysqldVms, CountType(*this, VireloNodeType::MYSQLD));
}

// Managed VMs count as having a known IP. External servers count per distinct non-empty address,
// so two on one host add 1 and one without an IP adds 0.
int64_t DesiredState::GetTotalNumMysqldVmsKnownIps() const {
  return Add(NumManagedMysqldVms, static_cast<int64_t>(External(*this).FilterMysqlds().GetUniqueIps(true).size()));
}

bool DesiredState::NoManagedVmsRequested() const {
  return GetTotalNumManagedNdbdVms() == 0 && NumManagedMgmdVms == 0 && NumManagedMysqldVms == 0 &&
         NumManagedApiVms == 0;
}

bool DesiredState::IsAllInOneVm() const {
  const size_t externalHosts = External(*this).GetUniqueIps(true).size();
  if (externalHosts == 1 && NoManagedVmsRequested()) return true;
  // Once an external address exists the managed switch is not consulted; it decides only when no
  // external node has an IP.
  if (externalHosts >= 1) return false;
  return IsAllInOneManagedVM;
}

bool DesiredState::ShouldVmBeReplaced(const VM& vm, VireloNodeType type) const {
  if (vm.Region != Region) return true;
  const auto& zones = OrEmpty(AvailabilityZones);
  if (!vm.AvailabilityZone || std::find(zones.begin(), zones.end(), *vm.AvailabilityZone) == zones.end()) {
    return true;
  }
  switch (type) {
    case VireloNodeType::NDB_MGM:
      return vm.VmType != VmTypeMgmds || vm.BlockStorageGiB != BlockStorageGiBPerMgmdVm;
    case VireloNodeType::NDB_NDBD:
      return vm.VmType != VmTypeNdbds || vm.BlockStorageGiB != BlockStorageGiBPerNdbdVm ||
             vm.EphemeralStorageGiB != EphemeralStorageGiBPerNdbdVm;
    case VireloNodeType::MYSQLD:
      return vm.VmType != VmTypeMysqlds || vm.BlockStorageGiB != BlockStorageGiBPerMysqldVm;
    case VireloNodeType::NDB_API:
      return vm.VmType != VmTypeApis || vm.BlockStorageGiB != BlockStorageGiBPerApiVm;
  }
  // Reached for a type outside the switch, where a matching region and zone are enough.
  return false;
}

base::Status DesiredState::AssertMysqldVMsWithIpAvailable() const {
  if (GetTotalNumMysqldVmsKnownIps() > 0) return base::Ok();
  if (configuration::GetBool(configuration::FALLBACK_SERVICE_DISCOVERY)) {
    if (GetTotalNumMysqldVms() > 0) return base::Ok();
    return base::Error("service discovery is enabled, but we have no mysqlds specified");
  }
  return base::Error("we have no mysqlds with known ips available and service discovery is disabled");
}

VireloNodes DesiredState::CreateDummyManagedVireloNodes(bool withTemporaryNdbds, bool withTemporaryMysqld) const {
  VireloNodes out;
  AddNodes(out, NumManagedMgmdVms, DefaultMgmdPort, VireloNodeType::NDB_MGM, 1);
  AddNodes(out, GetTotalNumManagedNdbdVms() + (withTemporaryNdbds ? NumNodeGroups : 0), DefaultNdbdPort,
           VireloNodeType::NDB_NDBD, 1);
  AddNodes(out, NumManagedMysqldVms + (withTemporaryMysqld ? 1 : 0), DefaultMysqldPort, VireloNodeType::MYSQLD,
           NumMysqldSlotsPerVm);
  AddNodes(out, NumManagedApiVms, 0, VireloNodeType::NDB_API, NumApiSlotsPerVm);
  return out;
}

std::map<int64_t, std::set<int64_t>> DesiredState::GetReplicasTakenByExternal(int64_t replicationFactor) const {
  std::map<int64_t, std::set<int64_t>> out;
  int64_t toPlace = CountType(*this, VireloNodeType::NDB_NDBD);
  // Fills the highest replica across the node groups from the last one down, then the next lower
  // replica. With 2 groups, factor 2 and 3 external data nodes: replica 1 of groups 1 and 0, then
  // replica 0 of group 1. Nodes beyond the available places are ignored.
  for (int64_t r = replicationFactor - 1; r >= 0 && toPlace > 0; --r) {
    for (int64_t g = NumNodeGroups - 1; g >= 0 && toPlace > 0; --g) {
      out[g].insert(r);
      --toPlace;
    }
  }
  return out;
}

std::map<std::string, std::map<int64_t, int64_t>> DesiredState::GetNumReplicasPerGroupPerAz(
    int64_t replicationFactor) const {
  std::map<std::string, std::map<int64_t, int64_t>> out;
  const auto& zones = OrEmpty(AvailabilityZones);
  // Also keeps the modulo below from dividing by zero.
  if (zones.empty()) return out;
  const auto taken = GetReplicasTakenByExternal(replicationFactor);
  const auto numZones = static_cast<int64_t>(zones.size());
  for (int64_t g = 0; g < NumNodeGroups; ++g) {
    auto it = taken.find(g);
    for (int64_t r = 0; r < replicationFactor; ++r) {
      if (it != taken.end() && it->second.count(r) > 0) continue;
      // Round robin by replica number in list order: with zones a and b, replicas 0 and 2 land in
      // a, replica 1 in b.
      ++out[zones[static_cast<size_t>(r % numZones)]][g];
    }
  }
  return out;
}

void DesiredState::SortAllFields() {
  if (ExternallyManagedNodes) ExternallyManagedNodes->SortVireloNodes();
  if (OnDemandBackups) OnDemandBackups->Sort();
  if (AvailabilityZones) std::sort(AvailabilityZones->begin(), AvailabilityZones->end());
}

}  // namespace merrow::agent_state
