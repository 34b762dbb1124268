/*
 * Converts installation kinds to and from text, and sorts and filters lists of managed hosts. The
 * filters build on one copying helper, so they leave their source list as it is and keep its
 * order, while the sorts change the list they are called on. Filtering by specification first
 * drops the excluded aliases and then tests the remaining hosts field by field. The optional
 * fields are checked for presence before they are read, which is why a host without a zone, an
 * address or ports fails a test that asks for one.
 */
#include "agent_state/cloud_resources/vms.h"

#include <algorithm>
#include <set>
#include <tuple>

#include "base/format.h"

namespace merrow::agent_state::cloud_resources {

namespace {

// Copies the matching hosts, so the result stays valid after the source list is gone.
// FilterVmBySpecs relies on this when it passes in a temporary list.
template <class Pred>
Vms KeepVms(const Vms& vms, Pred pred) {
  Vms out;
  for (const auto& vm : vms) {
    if (pred(vm)) out.push_back(vm);
  }
  return out;
}

}  // namespace

std::string ToString(VireloInstallation v) {
  switch (v) {
    case VireloInstallation::NDB_MGM: return "ndb_mgm";
    case VireloInstallation::NDB_NDBD: return "ndb_ndbd";
    case VireloInstallation::MYSQLD: return "mysqld";
    case VireloInstallation::NDB_API: return "ndb_api";
    case VireloInstallation::ALL_IN_ONE: return "virelo_all-in-one";
  }
  // Reached for numbers outside the enumerators, such as 0 from a value-initialised field. The
  // spelling is part of the text that vms_test.cpp expects.
  return "unkown integer; itoa: " + std::to_string(static_cast<unsigned>(v));
}

base::Result<VireloInstallation> ParseVireloInstallation(std::string_view s) {
  using I = VireloInstallation;
  // A new enumerator has to be added to this list as well as to ToString and IsKnown; otherwise it
  // could be written but not read back.
  std::optional<I> v = base::json::LookupEnum(s, {I::NDB_MGM, I::NDB_NDBD, I::MYSQLD, I::NDB_API, I::ALL_IN_ONE});
  if (!v) return base::Errorf("nodeType %s does not exist", s);
  return *v;
}

base::Status ParseEnum(std::string_view text, VireloInstallation& out) {
  auto v = ParseVireloInstallation(text);
  if (!v.ok()) return v.error();
  // Assigned only after a successful parse, so a failure leaves the caller's value as it was.
  out = *v;
  return base::Ok();
}

std::string DesiredVm::String() const { return base::json::Encode(*this); }
std::string VM::String() const { return base::json::Encode(*this); }

void DesiredVms::SortByVmAlias() {
  // Hosts that share an alias keep their relative order.
  std::stable_sort(begin(), end(), [](const DesiredVm& a, const DesiredVm& b) { return a.VmAlias < b.VmAlias; });
}

void DesiredVms::SortAllOpenPorts() {
  for (auto& vm : *this) {
    if (vm.OpenPorts) std::sort(vm.OpenPorts->begin(), vm.OpenPorts->end());
  }
}

void DesiredVms::SortByOtherThanVmAlias() {
  // std::optional orders an absent value before any present one.
  auto key = [](const DesiredVm& v) {
    // std::tie holds references into the entry, so comparing copies no strings. The tuple compares
    // from left to right, and a later field counts only when the earlier ones are equal.
    return std::tie(v.AvailabilityZone, v.InitialVireloVersion, v.InitialMerrowVersion, v.Region, v.VmType,
                    v.EphemeralStorageGiB, v.BlockStorageGiB, v.VireloInstallation);
  };
  std::stable_sort(begin(), end(), [&](const DesiredVm& a, const DesiredVm& b) { return key(a) < key(b); });
}

Vms Vms::FilterVms(const std::function<bool(const VM&)>& pred) const { return KeepVms(*this, pred); }

Vms Vms::FilterExcludeVms(const DesiredVms& exclude) const {
  std::set<VmAlias> aliases;
  // Only the alias of an excluded host matters. If several hosts carry that alias, all of them are
  // dropped.
  for (const auto& d : exclude) aliases.insert(d.VmAlias);
  return KeepVms(*this, [&](const VM& vm) { return aliases.count(vm.VmAlias) == 0; });
}

Vms Vms::FilterVmBySpecs(const DesiredVms& exclude, const std::string& region, const std::string& availabilityZone,
                         const std::string& vmType, int64_t blockStorageGiB, int64_t ephemeralStorageGiB,
                         const std::vector<VireloInstallation>& allowedInstallations,
                         const std::vector<uint16_t>& requiredPorts) const {
  return KeepVms(FilterExcludeVms(exclude), [&](const VM& vm) {
    if (std::find(allowedInstallations.begin(), allowedInstallations.end(), vm.VireloInstallation) ==
        allowedInstallations.end()) {
      return false;
    }
    // With no required ports the loop does nothing, so even a host whose OpenPorts is absent
    // passes this step.
    for (uint16_t port : requiredPorts) {
      if (!vm.OpenPorts || std::find(vm.OpenPorts->begin(), vm.OpenPorts->end(), port) == vm.OpenPorts->end()) {
        return false;
      }
    }
    return vm.Region == region && vm.AvailabilityZone && *vm.AvailabilityZone == availabilityZone &&
           vm.VmType == vmType && vm.BlockStorageGiB == blockStorageGiB &&
           vm.EphemeralStorageGiB == ephemeralStorageGiB;
  });
}

Vms Vms::FilterByIp(const std::string& ip) const {
  return KeepVms(*this, [&](const VM& vm) { return vm.Ip && *vm.Ip == ip; });
}

Vms Vms::FilterByAliases(const std::vector<VmAlias>& aliases) const {
  return KeepVms(*this, [&](const VM& vm) {
    // The result follows the order of the hosts, not of the aliases: asking for c, b on a list a,
    // b, c gives b, c.
    return std::find(aliases.begin(), aliases.end(), vm.VmAlias) != aliases.end();
  });
}

Vms Vms::FilterByAlias(const VmAlias& alias) const {
  return KeepVms(*this, [&](const VM& vm) { return vm.VmAlias == alias; });
}

DesiredVms Vms::ToDesired() const {
  DesiredVms out;
  out.reserve(size());
  // The cast copies just the base part, which drops Ip.
  for (const auto& vm : *this) out.push_back(static_cast<const DesiredVm&>(vm));
  return out;
}

std::vector<std::string> Vms::GetIps() const {
  std::vector<std::string> out;
  for (const auto& vm : *this) {
    // Hosts without an address are skipped, so positions in the result need not match positions in
    // the host list.
    if (vm.Ip) out.push_back(*vm.Ip);
  }
  return out;
}

}  // namespace merrow::agent_state::cloud_resources
