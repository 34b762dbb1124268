// Managed hosts: the virtual machines that the management service creates and
// removes on the leader's request. DesiredVms are asked for (posted to the
// management service); Vms are the hosts that exist (read from it and kept in
// the internal state). Sorts and filters used by the managed-host delta,
// planning, checks and the management-service client.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/fields.h"
#include "base/json.h"
#include "base/result.h"
#include "config_virelo/json_list.h"

namespace merrow::agent_state::cloud_resources {

// The unique name of a managed host.
using VmAlias = std::string;

// What a host is for. 0 names nothing. Values 1 to 4 have the numbers and
// texts of the node types of the config.ini model.
enum class VireloInstallation : uint8_t {
  NDB_MGM = 1,     // "ndb_mgm"
  NDB_NDBD = 2,    // "ndb_ndbd"
  MYSQLD = 3,      // "mysqld"
  NDB_API = 4,     // "ndb_api"
  ALL_IN_ONE = 5,  // "virelo_all-in-one"
};

// The text of the value; any other value gives "unkown integer; itoa: <n>".
std::string ToString(VireloInstallation v);
// Whether `v` is one of the five values (and so can be read back from JSON).
constexpr bool IsKnown(VireloInstallation v) {
  return static_cast<uint8_t>(v) >= 1 && static_cast<uint8_t>(v) <= 5;
}
// Compares `s` with the texts without regard to case; fails with
// "nodeType <s> does not exist" (s as given).
base::Result<VireloInstallation> ParseVireloInstallation(std::string_view s);
// JSON form (through the codec kit): the text, read back with ParseEnum, i.e.
// ParseVireloInstallation (null reads as the empty text and fails).
base::Status ParseEnum(std::string_view text, VireloInstallation& out);

// One host as requested.
struct DesiredVm {
  cloud_resources::VmAlias VmAlias;
  std::string VmType;  // machine type
  std::string Region;
  std::optional<std::string> AvailabilityZone;
  int64_t EphemeralStorageGiB = 0;
  int64_t BlockStorageGiB = 0;
  std::optional<std::vector<uint16_t>> OpenPorts;  // null in JSON when never set
  std::optional<std::string> InitialVireloVersion;
  std::optional<std::string> InitialMerrowVersion;
  cloud_resources::VireloInstallation VireloInstallation{};

  // The record's JSON text.
  std::string String() const;

  bool operator==(const DesiredVm&) const = default;
  MERROW_FIELDS(DesiredVm, VmAlias, VmType, Region, AvailabilityZone, EphemeralStorageGiB, BlockStorageGiB, OpenPorts,
                InitialVireloVersion, InitialMerrowVersion, VireloInstallation)
};

// One host as it exists: the DesiredVm keys, then Ip, in one flat JSON object.
struct VM : DesiredVm {
  std::optional<std::string> Ip;  // once known

  // The record's JSON text.
  std::string String() const;

  bool operator==(const VM&) const = default;
  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    using Base = std::conditional_t<std::is_const_v<Self>, const DesiredVm, DesiredVm>;
    DesiredVm::Fields(static_cast<Base&>(self), v);
    v("Ip", self.Ip);
  }
};

class DesiredVms : public config_virelo::JsonList<DesiredVm> {
 public:
  using config_virelo::JsonList<DesiredVm>::JsonList;

  // In place by VmAlias, ascending byte order.
  void SortByVmAlias();
  // Sorts every entry's OpenPorts ascending; the entries keep their order.
  void SortAllOpenPorts();
  // In place by AvailabilityZone, InitialVireloVersion, InitialMerrowVersion
  // (absent before present), Region, VmType, EphemeralStorageGiB,
  // BlockStorageGiB, VireloInstallation; VmAlias and OpenPorts are not
  // compared. Stable.
  void SortByOtherThanVmAlias();
};

class Vms : public config_virelo::JsonList<VM> {
 public:
  using config_virelo::JsonList<VM>::JsonList;

  // Every filter gives a new list in input order (empty when nothing matches).
  Vms FilterVms(const std::function<bool(const VM&)>& pred) const;
  // The hosts whose alias is no alias of `exclude`.
  Vms FilterExcludeVms(const DesiredVms& exclude) const;
  // FilterExcludeVms(exclude), then the hosts whose installation is one of
  // `allowedInstallations` (empty allows none), whose OpenPorts hold every
  // port of `requiredPorts`, and whose Region, AvailabilityZone, VmType,
  // BlockStorageGiB and EphemeralStorageGiB equal the given ones; a host
  // without availability zone never matches.
  Vms FilterVmBySpecs(const DesiredVms& exclude, const std::string& region, const std::string& availabilityZone,
                      const std::string& vmType, int64_t blockStorageGiB, int64_t ephemeralStorageGiB,
                      const std::vector<VireloInstallation>& allowedInstallations,
                      const std::vector<uint16_t>& requiredPorts) const;
  // The hosts whose Ip is present and equal to `ip`.
  Vms FilterByIp(const std::string& ip) const;
  Vms FilterByAliases(const std::vector<VmAlias>& aliases) const;
  Vms FilterByAlias(const VmAlias& alias) const;

  // The DesiredVm part of every host, in order.
  DesiredVms ToDesired() const;
  // The Ip of every host that has one, in order.
  std::vector<std::string> GetIps() const;
};

}  // namespace merrow::agent_state::cloud_resources
