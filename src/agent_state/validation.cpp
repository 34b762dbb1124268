// Validation of a new desired state on its own and against the one it
// replaces. The rules run in a fixed order and the first failure decides;
// its text is what the leader sends to the management service when it
// declines the state, so the texts are kept exactly.

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "agent_state/state.h"
#include "base/format.h"
#include "base/strconv.h"
#include "configuration/configuration.h"
#include "utils/host.h"

namespace merrow::agent_state {

namespace {

using config_virelo::MAX_APIs;
using config_virelo::MAX_MYSQLDS;
using config_virelo::MAX_NDBDS;
using config_virelo::MAX_NUM_API_SLOTS_PER_VM;
using config_virelo::MAX_NUM_MYSQLD_SLOTS_PER_VM;
using config_virelo::NUM_TOTAL_MGMD_SLOTS;

constexpr int64_t kMaxSlotsPerExternalMysqld = 4;
constexpr int64_t kMaxSlotsPerExternalApi = 8;
constexpr uint16_t MGMD_PORT = 1186;
constexpr uint16_t NDBD_PORT = 11860;
constexpr uint16_t MYSQLD_PORT = 3306;
constexpr auto kProbeDeadline = std::chrono::seconds(15);
constexpr size_t kMaxParallelDials = 256;

// The counts of a desired state come from outside: products and sums are
// computed with overflow checks, and an overflow counts as above every limit.
constexpr int64_t kOverflow = std::numeric_limits<int64_t>::max();
int64_t CheckedMul(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kOverflow : r;
}
int64_t CheckedAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kOverflow : r;
}

const VireloNodes& External(const DesiredState& d) { return OrEmpty(d.ExternallyManagedNodes); }

// ActiveReplicationFactor x NumNodeGroups minus the external data nodes.
int64_t ManagedNdbds(const DesiredState& d) {
  const int64_t all = CheckedMul(d.ActiveReplicationFactor, d.NumNodeGroups);
  if (all == kOverflow) return kOverflow;
  return all - static_cast<int64_t>(External(d).FilterNdbds().size());
}

// The same checks as the commands and files that these addresses reach.
bool IsIpLiteral(std::string_view s) { return utils::IsIPv4(s) || utils::IsIPv6(s); }

// One path component: a letter or digit, then letters, digits, ".", "_",
// "+" and "-".
bool IsVersionText(std::string_view s) {
  if (s.empty() || !std::isalnum(static_cast<unsigned char>(s.front()))) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '+' || c == '-';
  });
}

bool HasControlCharacter(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// ---- URL references (RFC 3986) ----

bool IsUnreserved(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool IsSubDelim(char c) { return std::string_view("!$&'()*+,;=").find(c) != std::string_view::npos; }
bool IsHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Checks that `s` holds only unreserved and sub-delimiter characters, percent
// escapes and the characters of `extra`.
base::Status CheckChars(std::string_view s, std::string_view extra, std::string_view part) {
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return base::Error(base::Sprintf("invalid percent-encoding in %s", part));
      }
      i += 2;
      continue;
    }
    if (IsUnreserved(c) || IsSubDelim(c) || extra.find(c) != std::string_view::npos) continue;
    return base::Error(base::Sprintf("invalid character %q in %s", std::string(1, c), part));
  }
  return base::Ok();
}

struct UrlParts {
  std::string scheme;
  std::string host;
};

// Splits a URI reference into its scheme and host, refusing malformed input.
base::Result<UrlParts> ParseUrlReference(std::string_view s) {
  UrlParts out;
  std::string_view rest = s;
  // scheme ":" before any "/", "?" or "#"
  const size_t colon = rest.find(':');
  const size_t delim = rest.find_first_of("/?#");
  if (colon != std::string_view::npos && (delim == std::string_view::npos || colon < delim)) {
    std::string_view scheme = rest.substr(0, colon);
    if (scheme.empty()) return base::Error("missing protocol scheme");
    const bool valid = std::isalpha(static_cast<unsigned char>(scheme.front())) &&
                       std::all_of(scheme.begin(), scheme.end(), [](char c) {
                         return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                       });
    if (!valid) return base::Error("first path segment in URL cannot contain colon");
    out.scheme = std::string(scheme);
    rest.remove_prefix(colon + 1);
  }
  // fragment and query
  std::string_view fragment, query;
  if (size_t h = rest.find('#'); h != std::string_view::npos) {
    fragment = rest.substr(h + 1);
    rest = rest.substr(0, h);
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  MERROW_RETURN_IF_ERROR(CheckChars(fragment, ":@/?", "fragment"));
  MERROW_RETURN_IF_ERROR(CheckChars(query, ":@/?", "query"));
  // "//" authority
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      MERROW_RETURN_IF_ERROR(CheckChars(authority.substr(0, at), ":", "user information"));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority;
    std::string_view port;
    if (!host.empty() && host.front() == '[') {
      const size_t close = host.find(']');
      if (close == std::string_view::npos) return base::Error("missing ']' in host");
      std::string_view literal = host.substr(1, close - 1);
      std::string_view after = host.substr(close + 1);
      if (!after.empty() && after.front() != ':') return base::Error("invalid character after ']' in host");
      if (!after.empty()) port = after.substr(1);
      const bool future = !literal.empty() && (literal.front() == 'v' || literal.front() == 'V');
      if (!future && !utils::IsIPv6(literal)) {
        return base::Error(base::Sprintf("invalid IP literal %q in host", std::string(literal)));
      }
      host = host.substr(0, close + 1);
    } else if (size_t c = host.rfind(':'); c != std::string_view::npos) {
      port = host.substr(c + 1);
      host = host.substr(0, c);
    }
    if (!std::all_of(port.begin(), port.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
      return base::Error(base::Sprintf("invalid port %q after host", ":" + std::string(port)));
    }
    if (host.empty() || host.front() != '[') MERROW_RETURN_IF_ERROR(CheckChars(host, "", "host"));
    out.host = std::string(host);
  }
  MERROW_RETURN_IF_ERROR(CheckChars(rest, ":@/", "path"));
  return out;
}

base::Status ValidateDownloadLink(const std::string& link) {
  auto url = ParseUrlReference(link);
  if (!url.ok()) return base::Errorf("error parsing url '%s'; reason: %w", base::Clip(link), url.error());
  if (url->scheme.empty()) return base::Error(base::Sprintf("the downloadLink '%s' requires a scheme", base::Clip(link)));
  if (url->host.empty()) return base::Error(base::Sprintf("the downloadLink '%s' requires a host", base::Clip(link)));
  return base::Ok();
}

// ---- the rules ----

base::Status validateCompareToOld(const DesiredState& d, const DesiredState& old) {
  if (d.Id == 0) return base::Error("the desired suggested id field cannot be 0");
  if (d.Id <= old.Id) {
    return base::Error(base::Sprintf("the desired suggested id field must be increased; received: %d, expected at "
                                     "least: %d",
                                     d.Id, static_cast<uint64_t>(old.Id) + 1));
  }
  if (d.NumMysqldSlotsPerVm != old.NumMysqldSlotsPerVm) {
    return base::Error(base::Sprintf("the number of MySQLd slots per VM is immutable; received: %d, current: %d",
                                     d.NumMysqldSlotsPerVm, old.NumMysqldSlotsPerVm));
  }
  if (d.NumApiSlotsPerVm != old.NumApiSlotsPerVm) {
    return base::Error(base::Sprintf("the number of Api slots per VM is immutable; received: %d, current: %d",
                                     d.NumApiSlotsPerVm, old.NumApiSlotsPerVm));
  }
  if (d.DefaultMgmdPort != old.DefaultMgmdPort) {
    return base::Error(base::Sprintf("the DefaultMgmdPort is immutable; received: %d, current: %d", d.DefaultMgmdPort,
                                     old.DefaultMgmdPort));
  }
  if (d.DefaultNdbdPort != old.DefaultNdbdPort) {
    return base::Error(base::Sprintf("the DefaultNdbdPort is immutable; received: %d, current: %d", d.DefaultNdbdPort,
                                     old.DefaultNdbdPort));
  }
  if (d.DefaultMysqldPort != old.DefaultMysqldPort) {
    return base::Error(base::Sprintf("the DefaultMysqldPort is immutable; received: %d, current: %d",
                                     d.DefaultMysqldPort, old.DefaultMysqldPort));
  }
  return base::Ok();
}

// The version names a directory on every host, so it must be one plain path
// component.
base::Status ValidateVersionText(std::string_view field, const std::string& version) {
  if (IsVersionText(version)) return base::Ok();
  return base::Error(base::Sprintf("%s '%s' is invalid; it may only hold letters, digits, '.', '_', '+' and '-' and "
                                   "must begin with a letter or digit",
                                   field, base::Clip(version)));
}

base::Status validateVireloVersion(const DesiredState& d) {
  if (d.VireloVersion.empty()) return base::Error("VireloVersion cannot be empty");
  MERROW_RETURN_IF_ERROR(ValidateVersionText("VireloVersion", d.VireloVersion));
  return ValidateDownloadLink(d.VireloDownloadLink);
}

base::Status validateVireloRunningSince(const DesiredState& d) {
  if (d.VireloRunningSince > d.Id) return base::Error("Virelo running since cannot be greater than desired state id");
  return base::Ok();
}

base::Status validateMerrowRunningSince(const DesiredState& d) {
  if (d.MerrowRunningSince > d.Id) return base::Error("merrow running since cannot be greater than desired state id");
  return base::Ok();
}

base::Status validateMerrowVersion(const DesiredState& d) {
  if (d.MerrowVersion.empty()) return base::Error("MerrowVersion cannot be empty");
  MERROW_RETURN_IF_ERROR(ValidateVersionText("MerrowVersion", d.MerrowVersion));
  return ValidateDownloadLink(d.MerrowDownloadLink);
}

base::Status validateExternallyManagedNodes(const DesiredState& d) {
  for (const auto& n : External(d)) {
    if (static_cast<uint8_t>(n.VireloType) == 0) {
      return base::Error("VireloType needs to be specified for externally managed nodes");
    }
    if (n.Ip.empty() && (n.VireloType == VireloNodeType::NDB_MGM || n.VireloType == VireloNodeType::NDB_NDBD)) {
      return base::Error("externally managed nodes cannot have empty IPs if they are MGMds or data nodes");
    }
    // The IP goes into config.ini lines, connect strings and dial targets.
    if (!n.Ip.empty() && !IsIpLiteral(n.Ip) && !utils::IsHostName(n.Ip)) {
      return base::Error(base::Sprintf("the externally managed node IP '%s' is neither an IP address nor a host name",
                                       base::Clip(n.Ip)));
    }
  }
  return base::Ok();
}

// The hosts are dialled side by side under the one deadline, so that a host
// that holds its dial until the deadline (a frozen agent accepts TCP and
// never answers) costs the others nothing: the list names only the hosts that
// did not answer, in first-seen order, and the sample is the failure of the
// last of them. At most kMaxParallelDials dials run at once (a valid desired
// state has fewer hosts); the caller's thread dials too.
base::Status validateExternallyManagedNodesConnected(const DesiredState& d, HostDialer& dialer) {
  if (configuration::IsUnitTest()) return base::Ok();
  auto port = base::Atoi(configuration::GetString(configuration::GRPC_LISTEN_PORT));
  if (!port.ok()) return port.error();
  const std::vector<std::string> ips = External(d).GetUniqueIps(true);
  const base::Clock& clock = dialer.Clock();
  const base::TimePoint deadline = clock.Now() + kProbeDeadline;
  std::vector<std::optional<base::Error>> failures(ips.size());
  std::atomic<size_t> next{0};
  const auto dialRest = [&] {
    for (size_t i = next++; i < ips.size(); i = next++) {
      const std::string& ip = ips[i];
      const std::string target =
          ip.find(':') != std::string::npos ? base::Sprintf("[%s]:%d", ip, *port) : base::Sprintf("%s:%d", ip, *port);
      base::Status st = clock.Now() >= deadline ? base::Status(base::Error("context deadline exceeded"))
                                                : dialer.DialAndClose(target, deadline);
      if (!st.ok()) failures[i] = st.error();
    }
  };
  std::vector<std::thread> helpers;
  const size_t parallel = std::min(ips.size(), kMaxParallelDials);
  for (size_t i = 1; i < parallel; ++i) {
    try {
      helpers.emplace_back(dialRest);
    } catch (const std::system_error&) {
      break;  // fewer helpers: the dials still all run, some one after another
    }
  }
  dialRest();
  for (std::thread& t : helpers) t.join();

  std::vector<std::string> unavailable;
  std::optional<base::Error> sample;
  for (size_t i = 0; i < ips.size(); ++i) {
    if (!failures[i]) continue;
    unavailable.push_back(ips[i]);
    sample = base::Errorf("failed dialing host '%s' via gRPC; reason: %w", ips[i], *failures[i]);
  }
  if (unavailable.empty()) return base::Ok();
  return base::Errorf("the following externally managed nodes are not available: %v; sample reason: %w", unavailable,
                      *sample);
}

base::Status validateBrimlakeParams(const DesiredState& d) {
  if (d.BrimlakeNodeIp.empty() != d.SearchDomain.empty()) {
    return base::Error("SearchDomain and BrimlakeNodeIp *both* need to be defined if one is defined");
  }
  // Both are written into the join script that new hosts run.
  if (!d.BrimlakeNodeIp.empty() && !IsIpLiteral(d.BrimlakeNodeIp)) {
    return base::Error(base::Sprintf("BrimlakeNodeIp '%s' is not an IP address", base::Clip(d.BrimlakeNodeIp)));
  }
  if (!d.SearchDomain.empty() && !utils::IsHostName(d.SearchDomain)) {
    return base::Error(base::Sprintf("SearchDomain '%s' is not a domain name", base::Clip(d.SearchDomain)));
  }
  return base::Ok();
}

base::Status validateManagedSpecs(const DesiredState& d) {
  const int64_t managedNdbds = ManagedNdbds(d);
  if (d.NumManagedMgmdVms == 0 && d.NumManagedMysqldVms == 0 && d.NumManagedApiVms == 0 && managedNdbds == 0) {
    return base::Ok();
  }
  if (d.Region.empty()) return base::Error("the field Region is required for managed vms");
  if (OrEmpty(d.AvailabilityZones).empty()) return base::Error("the field AvailabilityZones is required for managed vms");
  if (d.NumManagedMgmdVms != 0) {
    if (d.BlockStorageGiBPerMgmdVm == 0) return base::Error("must define storage per MGMd if managed MGMd VMs are requested");
    if (d.VmTypeMgmds.empty()) return base::Error("must specify VM type for MGMds if managed MGMd VMs are requested");
  }
  if (d.NumManagedMysqldVms != 0) {
    if (d.BlockStorageGiBPerMysqldVm == 0) {
      return base::Error("must define storage per MySQLd if managed MySQLd VMs are requested");
    }
    if (d.VmTypeMysqlds.empty()) return base::Error("must specify VM type for MySQLds if managed MySQLd VMs are requested");
  }
  if (d.NumManagedApiVms != 0) {
    if (d.BlockStorageGiBPerApiVm == 0) return base::Error("must define storage per api if managed api VMs are requested");
    if (d.VmTypeApis.empty()) return base::Error("must specify VM type for APIs if managed api VMs are requested");
  }
  if (managedNdbds != 0) {
    if (d.BlockStorageGiBPerNdbdVm == 0 && d.EphemeralStorageGiBPerNdbdVm == 0) {
      return base::Error("must define storage per ndbd if managed ndbd VMs are requested");
    }
    if (d.VmTypeNdbds.empty()) return base::Error("must specify VM type for ndbds if managed ndbd VMs are requested");
  }
  return base::Ok();
}

bool SharesIp(const VireloNodes& nodes) {
  std::set<std::string> seen;
  for (const auto& n : nodes) {
    if (!seen.insert(n.Ip).second) return true;
  }
  return false;
}

base::Status validateVireloSlots(const DesiredState& d) {
  if (CheckedMul(d.MaxReplicationFactor, d.NumNodeGroups) > MAX_NDBDS) {
    return base::Error(base::Sprintf("the number of ndbd slots cannot be greater than %d", MAX_NDBDS));
  }
  if (d.NumTotalMysqldSlots > MAX_MYSQLDS) {
    return base::Error(base::Sprintf("the number of MySQLd slots cannot be greater than %d", MAX_MYSQLDS));
  }
  if (d.NumTotalApiSlots > MAX_APIs) {
    return base::Error(base::Sprintf("the number of api slots cannot be greater than %d", MAX_APIs));
  }
  if (d.MaxReplicationFactor < 1) return base::Error("the number of active ndbd slots cannot be less than 1");
  if (d.ActiveReplicationFactor < 1) return base::Error("the active replication factor cannot be less than 1");
  if (d.NumNodeGroups < 1) return base::Error("the number of node groups cannot be less than 1");
  if (d.ActiveReplicationFactor > d.MaxReplicationFactor) {
    return base::Error("the active replication factor cannot be greater than the max replication factor");
  }
  if (configuration::IsStateTransformationTest()) {
    if (d.MaxReplicationFactor < 2) {
      return base::Error("the MaxReplicationFactor has to be at least 2; they are needed for rolling restarts");
    }
  } else if (d.MaxReplicationFactor != 3) {
    return base::Error("the MaxReplicationFactor has to be 3; 2 are needed for rolling restarts and 3 are for "
                       "long-term scaling");
  }

  const VireloNodes& external = External(d);
  const VireloNodes mgmds = external.FilterMgmds();
  const int64_t numMgmds = CheckedAdd(static_cast<int64_t>(mgmds.size()), d.NumManagedMgmdVms);
  if (numMgmds > NUM_TOTAL_MGMD_SLOTS) {
    return base::Error(base::Sprintf("the number of mgmd nodes (%d) cannot be greater than the total number of mgmd "
                                     "slots (%d)",
                                     numMgmds, NUM_TOTAL_MGMD_SLOTS));
  }
  if (numMgmds < 1) return base::Error("at least one internally/externally managed mgmd is required");
  if (SharesIp(mgmds)) return base::Error("the externally managed mgmds are sharing ips; this is not permitted");

  const VireloNodes ndbds = external.FilterNdbds();
  const int64_t activeNdbdSlots = CheckedMul(d.ActiveReplicationFactor, d.NumNodeGroups);
  if (static_cast<int64_t>(ndbds.size()) > activeNdbdSlots) {
    return base::Error(base::Sprintf("the number of externally managed ndbd nodes (%d) cannot be greater than the "
                                     "number of active ndbd slots (%d)",
                                     ndbds.size(), activeNdbdSlots));
  }
  if (SharesIp(ndbds)) return base::Error("the externally managed ndbds are sharing ips; this is not permitted");

  if (d.NumMysqldSlotsPerVm < 1) {
    return base::Error(base::Sprintf("must have minimum 1 MySQLd slots per VM; received: %d", d.NumMysqldSlotsPerVm));
  }
  if (d.NumMysqldSlotsPerVm > MAX_NUM_MYSQLD_SLOTS_PER_VM) {
    return base::Error(base::Sprintf("cannot have more than %d MySQLd slots per VM", MAX_NUM_MYSQLD_SLOTS_PER_VM));
  }
  const VireloNodes mysqlds = external.FilterMysqlds();
  int64_t requiredMysqld = CheckedMul(d.NumMysqldSlotsPerVm, d.NumManagedMysqldVms);
  for (const auto& n : mysqlds) {
    const int64_t slots = n.GetNumberOfSlots(d.NumMysqldSlotsPerVm);
    if (slots > kMaxSlotsPerExternalMysqld) {
      return base::Error(base::Sprintf("cannot have more than %d slots per MySQLd node; node with ip '%s' has %d",
                                       kMaxSlotsPerExternalMysqld, n.Ip, slots));
    }
    requiredMysqld = CheckedAdd(requiredMysqld, slots);
  }
  if (requiredMysqld > d.NumTotalMysqldSlots) {
    return base::Error(base::Sprintf("the required number of MySQLd slots (%d) cannot be greater than the total number "
                                     "of MySQLd slots (%d); the default is %d slots per VM",
                                     requiredMysqld, d.NumTotalMysqldSlots, d.NumMysqldSlotsPerVm));
  }
  if (SharesIp(mysqlds)) return base::Error("some externally managed MySQLd nodes share the same ip; group them together");

  if (d.NumApiSlotsPerVm < 1) {
    return base::Error(base::Sprintf("must have minimum 1 Api slots per VM; received: %d", d.NumApiSlotsPerVm));
  }
  if (d.NumApiSlotsPerVm > MAX_NUM_API_SLOTS_PER_VM) {
    return base::Error(base::Sprintf("cannot have more than %d Api slots per VM", MAX_NUM_API_SLOTS_PER_VM));
  }
  const VireloNodes apis = external.FilterApis();
  int64_t requiredApi = CheckedMul(d.NumApiSlotsPerVm, d.NumManagedApiVms);
  for (const auto& n : apis) {
    const int64_t slots = n.GetNumberOfSlots(d.NumApiSlotsPerVm);
    if (slots > kMaxSlotsPerExternalApi) {
      return base::Error(base::Sprintf("cannot have more than %d slots per api node; node with ip '%s' has %d",
                                       kMaxSlotsPerExternalApi, n.Ip, slots));
    }
    requiredApi = CheckedAdd(requiredApi, slots);
  }
  if (requiredApi > d.NumTotalApiSlots) {
    return base::Error(base::Sprintf("the required number of api slots (%d) cannot be greater than the total number of "
                                     "api slots (%d); the default is %d slots per VM",
                                     requiredApi, d.NumTotalApiSlots, d.NumApiSlotsPerVm));
  }
  if (SharesIp(apis)) return base::Error("some externally managed api nodes share the same Ip; group them together");

  // Counts that the rules above let through below zero.
  const std::pair<const char*, int64_t> counts[] = {
      {"NumTotalMysqldSlots", d.NumTotalMysqldSlots},
      {"NumTotalApiSlots", d.NumTotalApiSlots},
      {"NumManagedMgmdVms", d.NumManagedMgmdVms},
      {"NumManagedMysqldVms", d.NumManagedMysqldVms},
      {"NumManagedApiVms", d.NumManagedApiVms},
      {"BlockStorageGiBPerMgmdVm", d.BlockStorageGiBPerMgmdVm},
      {"BlockStorageGiBPerNdbdVm", d.BlockStorageGiBPerNdbdVm},
      {"BlockStorageGiBPerMysqldVm", d.BlockStorageGiBPerMysqldVm},
      {"BlockStorageGiBPerApiVm", d.BlockStorageGiBPerApiVm},
      {"EphemeralStorageGiBPerNdbdVm", d.EphemeralStorageGiBPerNdbdVm},
  };
  for (const auto& [name, value] : counts) {
    if (value < 0) return base::Error(base::Sprintf("%s cannot be negative; received: %d", name, value));
  }
  return base::Ok();
}

base::Status validateTotalMemoryConfig(const DesiredState& d) {
  if (d.TotalMemoryConfig && (d.TotalMemoryConfig->empty() || *d.TotalMemoryConfig == "0")) {
    return base::Error("TotalMemoryConfig cannot be an empty string or 0");
  }
  if (!d.TotalMemoryConfig && d.IsAllInOneVm()) return base::Error("TotalMemoryConfig must be set for an all-in-one-vm");
  // The value is written into config.ini as it is.
  if (d.TotalMemoryConfig && HasControlCharacter(*d.TotalMemoryConfig)) {
    return base::Error("TotalMemoryConfig cannot contain control characters");
  }
  return base::Ok();
}

base::Status validateOnDemandBackups(const DesiredState& d) {
  std::set<uint32_t> seen;
  for (const auto& b : OrEmpty(d.OnDemandBackups)) {
    MERROW_RETURN_IF_ERROR(b.validate());
    if (!seen.insert(b.Id).second) return base::Error("cannot have duplicate backup ids");
  }
  return base::Ok();
}

base::Status validateAllInOneVm(const DesiredState& d) {
  if (!d.IsAllInOneManagedVM) return base::Ok();
  if (ManagedNdbds(d) > 1) return base::Error("cannot have more than one managed ndbd for all-in-one managed vm");
  if (d.NumManagedMgmdVms > 1) return base::Error("cannot have multiple managed mgmds for all-in-one managed vm");
  if (d.NumManagedMysqldVms > 1) return base::Error("cannot have multiple managed MySQLds for all-in-one managed vm");
  if (d.NumManagedApiVms > 1) return base::Error("cannot have multiple managed APIs for all-in-one managed vm");
  if (OrEmpty(d.AvailabilityZones).size() > 1) return base::Error("cannot have multiple AZs for all-in-one managed vm");
  if (d.VmTypeNdbds != d.VmTypeMgmds || d.VmTypeMysqlds != d.VmTypeMgmds || d.VmTypeApis != d.VmTypeMgmds) {
    return base::Error("all VM types need to be equal for the all-in-one managed vm");
  }
  if (d.BlockStorageGiBPerNdbdVm != d.BlockStorageGiBPerMgmdVm || d.BlockStorageGiBPerMysqldVm != d.BlockStorageGiBPerMgmdVm ||
      d.BlockStorageGiBPerApiVm != d.BlockStorageGiBPerMgmdVm) {
    return base::Error("all storage needs to be equal for the all-in-one managed vm");
  }
  return base::Ok();
}

base::Status validateRestoreBackup(const DesiredState& d) {
  if (!d.RestoreFromBackup) return base::Ok();
  if (auto st = d.RestoreFromBackup->validate(); !st.ok()) {
    return base::Errorf("backup parameters in RestoreFromBackup are invalid; reason: %w", st.error());
  }
  return base::Ok();
}

base::Status validateDefaultPorts(const DesiredState& d) {
  if (d.DefaultMgmdPort == 0) return base::Error(base::Sprintf("the DefaultMgmdPort cannot be 0; we recommend %d", MGMD_PORT));
  if (d.DefaultNdbdPort == 0) return base::Error(base::Sprintf("the DefaultNdbdPort cannot be 0; we recommend %d", NDBD_PORT));
  if (d.DefaultMysqldPort == 0) {
    return base::Error(base::Sprintf("the DefaultMysqldPort cannot be 0; we recommend %d", MYSQLD_PORT));
  }
  return base::Ok();
}

base::Status validateExternallyManagedPorts(const DesiredState& d) {
  for (const auto& n : External(d)) {
    if (n.VireloType == VireloNodeType::NDB_API) {
      if (n.Port != 0) return base::Error("cannot have a specified port for externally managed api nodes");
    } else if (n.Port == 0) {
      return base::Error("cannot have port 0 for externally managed mgmd, ndbd or MySQLd nodes");
    }
  }
  return base::Ok();
}

}  // namespace

// The first record of an RFC 4180 text: fields separated by commas, double
// quotes around a field that holds commas, quotes ("" inside) or line breaks.
// Leading empty lines are skipped.
base::Result<std::vector<std::string>> ReadFirstCsvRecord(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == '\n' || (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))) {
    i += s[i] == '\r' ? 2 : 1;
  }
  if (i == s.size()) return base::Error("no CSV record found");
  std::vector<std::string> fields;
  std::string field;
  while (true) {
    field.clear();
    if (i < s.size() && s[i] == '"') {
      ++i;
      while (true) {
        if (i >= s.size()) return base::Error("extraneous or missing \" in quoted field");
        if (s[i] == '"') {
          if (i + 1 < s.size() && s[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += s[i++];
      }
      if (i < s.size() && s[i] != ',' && s[i] != '\n' && !(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') &&
          !(s[i] == '\r' && i + 1 == s.size())) {
        return base::Error("extraneous or missing \" in quoted field");
      }
    } else {
      while (i < s.size() && s[i] != ',' && s[i] != '\n' && !(s[i] == '\r' && (i + 1 == s.size() || s[i + 1] == '\n'))) {
        if (s[i] == '"') return base::Error("bare \" in non-quoted field");
        field += s[i++];
      }
    }
    fields.push_back(field);
    if (i < s.size() && s[i] == ',') {
      ++i;
      continue;
    }
    return fields;
  }
}

base::Status validateMySQLMetadata(const std::string& databases) {
  if (databases.empty() || databases == "*") return base::Ok();
  auto record = ReadFirstCsvRecord(databases);
  if (!record.ok()) return record.error();
  for (const auto& field : *record) {
    if (field.find('*') != std::string::npos) return base::Error("wildcards are not allowed within CSV values");
    if (field.find(' ') != std::string::npos) return base::Error("whitespace is not allowed within CSV values");
    // The names follow an option of the dump's command line.
    if (!field.empty() && field.front() == '-') {
      return base::Error(base::Sprintf("database names cannot begin with '-'; received: %s", base::QuoteClipped(field)));
    }
  }
  return base::Ok();
}

base::Status Backup::validate() const {
  if (Id == 0) return base::Error("the backup id needs to be defined");
  if (!SinkParameters.has_value()) {
    return base::Error(base::Sprintf("the SinkParameters of backup Id %d are nil; this is not permitted", Id));
  }
  if (auto st = validateMySQLMetadata(DatabasesWithMySQLMetadata); !st.ok()) {
    return base::Errorf("the MySQL metadata field of backup Id %d is invalid; reason:%w", Id, st.error());
  }
  return SinkParameters.Validate();
}

base::Status DesiredState::Validate(const DesiredState* old, HostDialer& dialer) const {
  if (old != nullptr) MERROW_RETURN_IF_ERROR(validateCompareToOld(*this, *old));
  MERROW_RETURN_IF_ERROR(validateVireloVersion(*this));
  MERROW_RETURN_IF_ERROR(validateVireloRunningSince(*this));
  MERROW_RETURN_IF_ERROR(validateMerrowRunningSince(*this));
  MERROW_RETURN_IF_ERROR(validateMerrowVersion(*this));
  MERROW_RETURN_IF_ERROR(validateExternallyManagedNodes(*this));
  MERROW_RETURN_IF_ERROR(validateExternallyManagedNodesConnected(*this, dialer));
  MERROW_RETURN_IF_ERROR(validateBrimlakeParams(*this));
  MERROW_RETURN_IF_ERROR(validateManagedSpecs(*this));
  MERROW_RETURN_IF_ERROR(validateVireloSlots(*this));
  MERROW_RETURN_IF_ERROR(validateTotalMemoryConfig(*this));
  MERROW_RETURN_IF_ERROR(validateOnDemandBackups(*this));
  MERROW_RETURN_IF_ERROR(validateAllInOneVm(*this));
  MERROW_RETURN_IF_ERROR(validateRestoreBackup(*this));
  MERROW_RETURN_IF_ERROR(validateDefaultPorts(*this));
  return validateExternallyManagedPorts(*this);
}

}  // namespace merrow::agent_state
