#include "agent_state/state.h"

#include <algorithm>
#include <string_view>
#include <unordered_map>

#include "configuration/configuration.h"
#include "pkg/version.h"

namespace merrow::agent_state {

namespace {

base::Logger& NopLogger() {
  static const base::LoggerPtr nop = base::Logger::NewNop();
  return *nop;
}

void AppendUnique(std::vector<std::string>& out, const std::string& v) {
  if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
}

}  // namespace

// ---- construction ----

base::Logger& InternalState::Logger() const { return Log ? *Log : NopLogger(); }
base::Logger& PublicState::Logger() const { return Log ? *Log : NopLogger(); }

PublicState NewPublicState(base::LoggerPtr log) {
  PublicState s;
  s.Log = std::move(log);
  s.ReconciliationState = ReconciliationState::AT_DESIRED_STATE;
  s.LeaderAgentInfo = agent_state::LeaderAgentInfo{
      configuration::GetString(configuration::AGENT_HOSTNAME),
      std::string(pkg::BuildVersion),
      std::string(pkg::BuildCommitId),
      std::string(pkg::BuildTime),
  };
  return s;
}

InternalState NewInternalState(base::LoggerPtr log) {
  InternalState s;
  s.Log = std::move(log);
  s.ManagedVms.emplace();
  s.SlotLiveInfoPerNodeId.emplace();
  s.BenchConfigPerIp.emplace();
  s.NdbdStatePerNodeId.emplace();
  s.ApiStatePerIp.emplace();
  s.MerrowInfoPerIp.emplace();
  s.PostInitPerIp.emplace();
  s.MySQLdConsulStatusPerIp.emplace();
  s.OnDemandBackups.emplace();
  return s;
}

// ---- MerrowInfoPerIp ----

std::vector<std::string> MerrowInfoPerIp::GetIps() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (const auto& [ip, info] : *this) out.push_back(ip);
  return out;
}

std::vector<std::string> MerrowInfoPerIp::GetAllAvailableIps() const { return FilterAvailability(true).GetIps(); }

std::set<std::string> MerrowInfoPerIp::GetAllAvailableIpsMap() const {
  std::set<std::string> out;
  for (const auto& [ip, info] : *this) {
    if (info.Available) out.insert(ip);
  }
  return out;
}

std::vector<std::string> MerrowInfoPerIp::GetAllUnavailableIps() const { return FilterAvailability(false).GetIps(); }

MerrowInfoPerIp MerrowInfoPerIp::FilterAvailability(bool available) const {
  MerrowInfoPerIp out;
  for (const auto& [ip, info] : *this) {
    if (info.Available == available) out.emplace(ip, info);
  }
  return out;
}

MerrowInfoPerIp MerrowInfoPerIp::FilterIps(const std::vector<std::string>& ips) const {
  MerrowInfoPerIp out;
  for (const auto& ip : ips) {
    auto it = find(ip);
    if (it != end()) out.emplace(ip, it->second);
  }
  return out;
}

MerrowInfoPerIp MerrowInfoPerIp::ExcludeInstalledVersion(const std::string& version) const {
  MerrowInfoPerIp out;
  for (const auto& [ip, info] : *this) {
    if (info.VersionInstalled != version) out.emplace(ip, info);
  }
  return out;
}

MerrowInfoPerIp MerrowInfoPerIp::ExcludeRunningVersion(const std::string& version) const {
  MerrowInfoPerIp out;
  for (const auto& [ip, info] : *this) {
    if (info.VersionRunning != version) out.emplace(ip, info);
  }
  return out;
}

std::vector<std::string> MerrowInfoPerIp::GetIpsStartedBefore(LogicalClock clock) const {
  std::vector<std::string> out;
  for (const auto& [ip, info] : *this) {
    if (info.RunningSince < clock) out.push_back(ip);
  }
  return out;
}

bool MerrowInfoPerIp::IsAvailable(const std::string& ip) const {
  auto it = find(ip);
  return it != end() && it->second.Available;
}

// ---- VireloSlotLiveInfoPerNodeId ----

std::vector<int64_t> VireloSlotLiveInfoPerNodeId::GetConnectedSlotIds() const {
  std::vector<int64_t> out;
  for (const auto& [id, info] : *this) {
    if (info.Status == VireloSlotStatus::STARTED) out.push_back(id);
  }
  return out;
}

std::vector<int64_t> VireloSlotLiveInfoPerNodeId::GetDisconnectedSlotIds() const {
  std::vector<int64_t> out;
  for (const auto& [id, info] : *this) {
    if (info.Status == VireloSlotStatus::NOT_FOUND || info.Status == VireloSlotStatus::NOT_CONNECTED) {
      out.push_back(id);
    }
  }
  return out;
}

bool VireloSlotLiveInfoPerNodeId::IsVireloRunning() const {
  const int64_t first = config_virelo::NODE_ID_START_MAPPING[VireloNodeType::NDB_NDBD];
  const int64_t end = config_virelo::NODE_ID_START_MAPPING[VireloNodeType::NDB_MGM];
  for (auto it = lower_bound(first); it != this->end() && it->first < end; ++it) {
    if (it->second.Status == VireloSlotStatus::STARTED) return true;
  }
  return false;
}

bool VireloSlotLiveInfoPerNodeId::IsStarted(int64_t nodeId) const {
  auto it = find(nodeId);
  return it != end() && it->second.Status == VireloSlotStatus::STARTED;
}

// ---- InternalState queries ----

bool InternalState::IsVireloRunning() const { return OrEmpty(SlotLiveInfoPerNodeId).IsVireloRunning(); }

std::vector<std::string> InternalState::GetStartedMysqldIps() const {
  std::vector<std::string> out;
  if (!ConfigIni) return out;
  const auto& agents = OrEmpty(MerrowInfoPerIp);
  const auto& live = OrEmpty(SlotLiveInfoPerNodeId);
  for (const auto& s : ConfigIni->MysqldSlots) {
    if (s.GetNodeActive() != 1) continue;
    const std::string host = s.GetHostname();
    if (agents.IsAvailable(host) && live.IsStarted(s.GetNodeId())) AppendUnique(out, host);
  }
  return out;
}

std::vector<std::string> InternalState::GetPingableMgmdIps(bool mustBeStarted) const {
  std::vector<std::string> started;
  std::vector<std::string> others;
  if (!ConfigIni) return started;
  const auto& agents = OrEmpty(MerrowInfoPerIp);
  const auto& live = OrEmpty(SlotLiveInfoPerNodeId);
  for (const auto& s : ConfigIni->MgmdSlots) {
    if (s.GetNodeActive() != 1) continue;
    const std::string host = s.GetHostname();
    if (!agents.IsAvailable(host)) continue;
    (live.IsStarted(s.GetNodeId()) ? started : others).push_back(host);
  }
  if (!mustBeStarted) started.insert(started.end(), others.begin(), others.end());
  return started;
}

bool InternalState::AreInErrorState() const {
  if (!ConfigIni) return false;
  if (!GetPingableMgmdIps(false).empty()) return false;
  Logger().Errorf(
      "We currently have no active MGMd slots with a host that is available, whether the slot is running or not.");
  return true;
}

Vms InternalState::GetUseableManagedVms() const {
  const auto& agents = OrEmpty(MerrowInfoPerIp);
  return OrEmpty(ManagedVms).FilterVms([&](const VM& vm) { return vm.Ip && agents.IsAvailable(*vm.Ip); });
}

std::map<VmAlias, std::vector<int64_t>> InternalState::GetConnectedSlotIdsPerVmAlias(
    bool includeApisUnknownStatus) const {
  std::map<VmAlias, std::vector<int64_t>> out;
  if (!ConfigIni) return out;
  // The host of every node id (its first slot), and the alias of every
  // usable host's IP (its first host).
  std::unordered_map<int64_t, const config_virelo::SlotIntf*> slotOf;
  slotOf.reserve(256);
  ConfigIni->ForEachSlot([&](const config_virelo::SlotIntf& s) { slotOf.emplace(s.GetNodeId(), &s); });
  const auto& agents = OrEmpty(MerrowInfoPerIp);
  std::unordered_map<std::string_view, const VmAlias*> aliasByIp;
  aliasByIp.reserve(OrEmpty(ManagedVms).size());
  for (const auto& vm : OrEmpty(ManagedVms)) {
    if (vm.Ip && agents.IsAvailable(*vm.Ip)) aliasByIp.emplace(*vm.Ip, &vm.VmAlias);
  }
  auto aliasOf = [&](const std::string& ip) -> const VmAlias* {
    auto it = aliasByIp.find(ip);
    return it == aliasByIp.end() ? nullptr : it->second;
  };

  for (const auto& [nodeId, info] : OrEmpty(SlotLiveInfoPerNodeId)) {
    if (info.Status != VireloSlotStatus::STARTED) continue;
    auto it = slotOf.find(nodeId);
    if (it == slotOf.end()) continue;
    const std::string host = it->second->GetHostname();
    if (host.empty()) continue;
    if (const VmAlias* alias = aliasOf(host)) out[*alias].push_back(nodeId);
  }

  if (includeApisUnknownStatus) {
    for (const auto& s : ConfigIni->ApiSlots) {
      if (s.GetNodeActive() != 1) continue;
      const std::string host = s.GetHostname();
      if (host.empty()) continue;
      const VmAlias* alias = aliasOf(host);
      if (alias == nullptr) continue;
      auto& ids = out[*alias];
      if (std::find(ids.begin(), ids.end(), s.GetNodeId()) == ids.end()) ids.push_back(s.GetNodeId());
    }
  }
  return out;
}

Vms InternalState::GetManagedVmsInUse() const { return GetManagedVmsInUse(GetConnectedSlotIdsPerVmAlias(true)); }

Vms InternalState::GetManagedVmsInUse(const std::map<VmAlias, std::vector<int64_t>>& connected) const {
  return OrEmpty(ManagedVms).FilterVms([&](const VM& vm) { return connected.count(vm.VmAlias) > 0; });
}

std::map<std::string, std::map<int64_t, int64_t>> InternalState::GetNumActiveReplicasPerGroupPerAz() const {
  return GetNumActiveReplicasPerGroupPerAz(GetConnectedSlotIdsPerVmAlias(false));
}

std::map<std::string, std::map<int64_t, int64_t>> InternalState::GetNumActiveReplicasPerGroupPerAz(
    const std::map<VmAlias, std::vector<int64_t>>& connected) const {
  std::map<std::string, std::map<int64_t, int64_t>> out;
  if (!ConfigIni) return out;
  std::unordered_map<std::string_view, const VM*> hostByAlias;
  for (const auto& vm : OrEmpty(ManagedVms)) hostByAlias.emplace(vm.VmAlias, &vm);
  std::unordered_map<int64_t, const config_virelo::NdbdSlot*> ndbdById;
  for (const auto& s : ConfigIni->NdbdSlots) ndbdById.emplace(s.GetNodeId(), &s);
  for (const auto& [alias, nodeIds] : connected) {
    auto h = hostByAlias.find(alias);
    const VM* host = h == hostByAlias.end() ? nullptr : h->second;
    for (int64_t nodeId : nodeIds) {
      auto slot = ndbdById.find(nodeId);
      if (slot == ndbdById.end()) continue;
      if (host == nullptr || !host->AvailabilityZone || !slot->second->NodeGroup) continue;
      ++out[*host->AvailabilityZone][*slot->second->NodeGroup];
    }
  }
  return out;
}

std::map<int64_t, int64_t> InternalState::GetActiveReplicationPerNodeGroup() const {
  std::map<int64_t, int64_t> out;
  if (!ConfigIni) return out;
  const auto& live = OrEmpty(SlotLiveInfoPerNodeId);
  for (const auto& s : ConfigIni->NdbdSlots) {
    if (s.GetNodeActive() != 1 || !s.NodeGroup || !live.IsStarted(s.GetNodeId())) continue;
    ++out[*s.NodeGroup];
  }
  return out;
}

bool InternalState::IsAnyNodeGroupDown() const {
  if (!ConfigIni) return false;
  return ConfigIni->GetNumberNodeGroups() != static_cast<int64_t>(GetActiveReplicationPerNodeGroup().size());
}

bool InternalState::AreAllMysqldsDown() const {
  if (!ConfigIni) return true;
  const auto& live = OrEmpty(SlotLiveInfoPerNodeId);
  for (const auto& s : ConfigIni->MysqldSlots) {
    if (s.GetNodeActive() == 1 && live.IsStarted(s.GetNodeId())) {
      Logger().Debugf("Slot %d is still in state 'started'", s.GetNodeId());
      return false;
    }
  }
  return true;
}

namespace {

// The distinct non-empty IPs of the MySQL-server nodes of the configuration's
// active slots, in configuration order.
std::vector<std::string> ConfiguredMysqldIps(const InternalState& s) {
  return s.GetVireloNodesFromIni().FilterMysqlds().GetUniqueIps(true);
}

}  // namespace

std::vector<std::string> InternalState::GetMySQLdIpsToDeregisterConsul() const {
  std::vector<std::string> out;
  const auto configured = ConfiguredMysqldIps(*this);
  const auto& agents = OrEmpty(MerrowInfoPerIp);
  for (const auto& [ip, status] : OrEmpty(MySQLdConsulStatusPerIp)) {
    if (status == ConsulStatus::DEREGISTERED || !agents.IsAvailable(ip)) continue;
    if (std::find(configured.begin(), configured.end(), ip) != configured.end()) continue;
    out.push_back(ip);
  }
  return out;
}

std::vector<std::string> InternalState::GetMySQLdIpsToReregisterConsul() const {
  std::vector<std::string> out;
  const auto& agents = OrEmpty(MerrowInfoPerIp);
  const auto& consul = OrEmpty(MySQLdConsulStatusPerIp);
  for (const auto& ip : ConfiguredMysqldIps(*this)) {
    if (!agents.IsAvailable(ip)) continue;
    auto it = consul.find(ip);
    if (it != consul.end() && it->second == ConsulStatus::DEREGISTERED) out.push_back(ip);
  }
  return out;
}

}  // namespace merrow::agent_state
