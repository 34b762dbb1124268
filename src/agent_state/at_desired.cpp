// The at-desired checks: whether the observed internal state matches the
// desired state, aspect by aspect, and the host-removal queries.
#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "agent_state/state.h"
#include "base/format.h"
#include "base/json.h"

namespace merrow::agent_state {

namespace {

using config_virelo::Slots;

// The slots of a config.ini by node id (the first slot of each id), without
// copies; empty without a config.ini. Valid while the file lives.
using SlotIndex = std::unordered_map<int64_t, const config_virelo::SlotIntf*>;

SlotIndex IndexSlots(const std::optional<IniFile>& ini) {
  SlotIndex out;
  if (ini) ini->ForEachSlot([&](const config_virelo::SlotIntf& s) { out.emplace(s.GetNodeId(), &s); });
  return out;
}

// The first slot with `nodeId`, or null.
const config_virelo::SlotIntf* SlotOf(const SlotIndex& all, int64_t nodeId) {
  auto it = all.find(nodeId);
  return it == all.end() ? nullptr : it->second;
}

std::string_view TrimCommas(std::string_view s) {
  while (!s.empty() && s.front() == ',') s.remove_prefix(1);
  while (!s.empty() && s.back() == ',') s.remove_suffix(1);
  return s;
}

// Zone -> the counts of node groups 0 to numNodeGroups - 1, ascending.
std::map<std::string, std::vector<int64_t>> flattenActiveReplicasPerAz(
    const std::map<std::string, std::map<int64_t, int64_t>>& spread, int64_t numNodeGroups) {
  std::map<std::string, std::vector<int64_t>> out;
  for (const auto& [zone, groups] : spread) {
    std::vector<int64_t> counts;
    for (int64_t g = 0; g < numNodeGroups; ++g) {
      auto it = groups.find(g);
      counts.push_back(it == groups.end() ? 0 : it->second);
    }
    std::sort(counts.begin(), counts.end());
    out.emplace(zone, std::move(counts));
  }
  return out;
}

// `hosts` sorted, for KeysNotIn.
std::vector<std::string_view> Sorted(const std::vector<std::string>& hosts) {
  std::vector<std::string_view> out(hosts.begin(), hosts.end());
  std::sort(out.begin(), out.end());
  return out;
}

// The keys of `map`, in order, that are none of `sortedHosts`.
template <class M>
std::vector<std::string> KeysNotIn(const std::optional<M>& map, const std::vector<std::string_view>& sortedHosts) {
  std::vector<std::string> out;
  if (!map) return out;
  for (const auto& entry : *map) {
    if (!std::binary_search(sortedHosts.begin(), sortedHosts.end(), std::string_view(entry.first))) {
      out.push_back(entry.first);
    }
  }
  return out;
}

}  // namespace

// ---- the whole check ----

bool PublicState::AreAtDesiredState() const {
  auto& log = Logger();
  log.Debugf("Checking whether we are the desired state");
  if (!InternalState && !DesiredState) {
    log.Infof("Both desired and internal state are nil, so we are at the desired state");
    return true;
  }
  if (!InternalState) {
    log.Infof("The internal state is at nil, but the desired state is not, so we are at NOT the desired state");
    return false;
  }
  if (!DesiredState) {
    log.Infof("The desired state is at nil, which is unreachable, so we are at the desired state");
    return true;
  }

  struct Check {
    const char* name;
    bool (PublicState::*run)() const;
  };
  static constexpr Check kChecks[] = {
      {"agent_state.PublicState.IsInstalledAgentVersionAtDesired", &PublicState::IsInstalledAgentVersionAtDesired},
      {"agent_state.PublicState.IsRunningAgentVersionAtDesired", &PublicState::IsRunningAgentVersionAtDesired},
      {"agent_state.PublicState.IsAgentRunningSinceAtDesired", &PublicState::IsAgentRunningSinceAtDesired},
      {"agent_state.PublicState.VireloNodesAtDesired", &PublicState::VireloNodesAtDesired},
      {"agent_state.PublicState.ManagedVmsAtDesired", &PublicState::ManagedVmsAtDesired},
      {"agent_state.PublicState.AreManagedVmsBeingUsed", &PublicState::AreManagedVmsBeingUsed},
      {"agent_state.PublicState.AreManagedVmsRunningCorrectNodeTypes",
       &PublicState::AreManagedVmsRunningCorrectNodeTypes},
      {"agent_state.PublicState.AreReplicasDistributedAcrossAzs", &PublicState::AreReplicasDistributedAcrossAzs},
      {"agent_state.PublicState.AreSlotConnectionsAtDesired", &PublicState::AreSlotConnectionsAtDesired},
      {"agent_state.PublicState.VireloRunningSinceAtDesired", &PublicState::VireloRunningSinceAtDesired},
      {"agent_state.PublicState.VireloVersionAtDesired", &PublicState::VireloVersionAtDesired},
      {"agent_state.PublicState.MgmdsConfigurationsAtDesired", &PublicState::MgmdsConfigurationsAtDesired},
      {"agent_state.PublicState.NdbdsConfigurationsAtDesired", &PublicState::NdbdsConfigurationsAtDesired},
      {"agent_state.PublicState.BackupsAtDesired", &PublicState::BackupsAtDesired},
      {"agent_state.PublicState.RestoreFromBackupAtDesired", &PublicState::RestoreFromBackupAtDesired},
      {"agent_state.PublicState.IsVireloRunningAtDesired", &PublicState::IsVireloRunningAtDesired},
      {"agent_state.PublicState.IsUserPrivilegesAtDesired", &PublicState::IsUserPrivilegesAtDesired},
      {"agent_state.PublicState.isPostInitAtDesired", &PublicState::isPostInitAtDesired},
      {"agent_state.PublicState.isMySQLConsulRegistrationAtDesired",
       &PublicState::isMySQLConsulRegistrationAtDesired},
      {"agent_state.PublicState.AreConfiguredBenchFilesAtDesired", &PublicState::AreConfiguredBenchFilesAtDesired},
      {"agent_state.PublicState.IsStateCleanedUp", &PublicState::IsStateCleanedUp},
  };
  static_assert(std::size(kChecks) == 21);

  // The managed-host delta is the costliest part of the check and two checks
  // ask for it: compute it once, when the first of them runs.
  std::optional<base::Result<ManagedVmDelta>> delta;
  auto deltaOnce = [&]() -> const base::Result<ManagedVmDelta>& {
    if (!delta) delta.emplace(GetManagedVmDelta(false, false));
    return *delta;
  };
  // So are the connected slots per managed host, which three checks read.
  std::optional<std::map<VmAlias, std::vector<int64_t>>> connected;
  auto connectedOnce = [&]() -> const std::map<VmAlias, std::vector<int64_t>>& {
    if (!connected) connected.emplace(InternalState->GetConnectedSlotIdsPerVmAlias(true));
    return *connected;
  };
  std::vector<const char*> failed;
  for (const auto& c : kChecks) {
    bool holds = false;
    if (c.run == &PublicState::VireloNodesAtDesired) {
      holds = VireloNodesAtDesiredWith(deltaOnce());
    } else if (c.run == &PublicState::ManagedVmsAtDesired) {
      holds = ManagedVmsAtDesiredWith(deltaOnce());
    } else if (c.run == &PublicState::AreManagedVmsBeingUsed) {
      holds = AreManagedVmsBeingUsedWith(connectedOnce());
    } else if (c.run == &PublicState::AreManagedVmsRunningCorrectNodeTypes) {
      holds = AreManagedVmsRunningCorrectNodeTypesWith(connectedOnce());
    } else if (c.run == &PublicState::AreReplicasDistributedAcrossAzs) {
      holds = AreReplicasDistributedAcrossAzsWith(connectedOnce());
    } else {
      holds = (this->*c.run)();
    }
    if (!holds) failed.push_back(c.name);
  }
  if (failed.empty()) {
    log.Debugf("We are at the desired state");
    return true;
  }
  log.Warnf("We are NOT at the desired state");
  for (const char* name : failed) log.Warnf("%s is NOT at the desired state", name);
  return false;
}

// ---- agents ----

namespace {

// The hosts whose available agent `differs`, plus the hosts of `allIps`
// without an agent entry.
template <class F>
std::set<std::string> AgentsNotAtDesired(const MerrowInfoPerIp& agents, const std::vector<std::string>& allIps,
                                         F differs) {
  std::set<std::string> out;
  for (const auto& [ip, info] : agents) {
    if (info.Available && differs(info)) out.insert(ip);
  }
  for (const auto& ip : allIps) {
    if (agents.find(ip) == agents.end()) out.insert(ip);
  }
  return out;
}

}  // namespace

bool PublicState::IsInstalledAgentVersionAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& want = DesiredState->MerrowVersion;
  auto bad = AgentsNotAtDesired(OrEmpty(InternalState->MerrowInfoPerIp), AllAvailableIps(),
                                [&](const AgentInfo& a) { return a.VersionInstalled != want; });
  if (bad.empty()) return true;
  Logger().Warnf("Agents %v do not have desired version '%v' installed", bad, want);
  return false;
}

bool PublicState::IsRunningAgentVersionAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& want = DesiredState->MerrowVersion;
  auto bad = AgentsNotAtDesired(OrEmpty(InternalState->MerrowInfoPerIp), AllAvailableIps(),
                                [&](const AgentInfo& a) { return a.VersionRunning != want; });
  if (bad.empty()) return true;
  Logger().Warnf("Agents %v are not running desired version '%v'", bad, want);
  return false;
}

bool PublicState::IsAgentRunningSinceAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const LogicalClock want = DesiredState->MerrowRunningSince;
  auto bad = AgentsNotAtDesired(OrEmpty(InternalState->MerrowInfoPerIp), AllAvailableIps(),
                                [&](const AgentInfo& a) { return a.RunningSince < want; });
  if (bad.empty()) return true;
  Logger().Warnf("Agents %v are not running since desired time '%v'", bad, want);
  return false;
}

// ---- managed hosts ----

bool PublicState::AreManagedVmsRunningCorrectNodeTypes() const {
  if (!InternalState || !DesiredState) return false;
  return AreManagedVmsRunningCorrectNodeTypesWith(InternalState->GetConnectedSlotIdsPerVmAlias(true));
}

bool PublicState::AreManagedVmsRunningCorrectNodeTypesWith(
    const std::map<VmAlias, std::vector<int64_t>>& connected) const {
  if (!InternalState || !DesiredState) return false;
  const auto& d = *DesiredState;
  const auto& is = *InternalState;
  const auto typesPerVm = GetNodeTypesPerManagedVm(connected, is.ConfigIni ? &*is.ConfigIni : nullptr);
  // The first host of each alias.
  std::unordered_map<std::string_view, const VM*> byAlias;
  for (const auto& v : OrEmpty(is.ManagedVms)) byAlias.emplace(v.VmAlias, &v);
  for (const auto& [alias, types] : typesPerVm) {
    if (types.empty()) return false;
    if (types.size() > 1 && !d.IsAllInOneManagedVM) return false;
    auto found = byAlias.find(alias);
    if (found == byAlias.end()) continue;
    const VM* vm = found->second;
    for (VireloNodeType t : types) {
      const std::string* vmType = nullptr;
      int64_t blockStorage = 0;
      switch (t) {
        case VireloNodeType::NDB_MGM:
          vmType = &d.VmTypeMgmds;
          blockStorage = d.BlockStorageGiBPerMgmdVm;
          break;
        case VireloNodeType::NDB_NDBD:
          vmType = &d.VmTypeNdbds;
          blockStorage = d.BlockStorageGiBPerNdbdVm;
          break;
        case VireloNodeType::MYSQLD:
          vmType = &d.VmTypeMysqlds;
          blockStorage = d.BlockStorageGiBPerMysqldVm;
          break;
        case VireloNodeType::NDB_API:
          vmType = &d.VmTypeApis;
          blockStorage = d.BlockStorageGiBPerApiVm;
          break;
      }
      if (vmType == nullptr) continue;
      if (vm->VmType != *vmType || vm->BlockStorageGiB != blockStorage) return false;
      if (t == VireloNodeType::NDB_NDBD && vm->EphemeralStorageGiB != d.EphemeralStorageGiBPerNdbdVm) return false;
    }
  }
  return true;
}

bool PublicState::AreReplicasDistributedAcrossAzs() const {
  if (!InternalState || !DesiredState) return false;
  return AreReplicasDistributedAcrossAzsWith(InternalState->GetConnectedSlotIdsPerVmAlias(false));
}

bool PublicState::AreReplicasDistributedAcrossAzsWith(const std::map<VmAlias, std::vector<int64_t>>& connected) const {
  if (!InternalState || !DesiredState) return false;
  auto& log = Logger();
  const auto& d = *DesiredState;
  if (!d.VireloRunning) {
    log.Infof("Virelo is not running in the desired state; thereby, we will not check whether replicas are "
              "distributed across AZs");
    return true;
  }
  const auto current = InternalState->GetNumActiveReplicasPerGroupPerAz(connected);
  const auto desired = d.GetNumReplicasPerGroupPerAz(d.ActiveReplicationFactor);
  if (current == desired) return true;
  if (log.Enabled(base::LogLevel::Warn)) {
    log.Warnf("diff between replicas per group per az:\n%s",
              base::json::Diff(base::json::Encode(current), base::json::Encode(desired)));
  }
  const auto flatCurrent = flattenActiveReplicasPerAz(current, d.NumNodeGroups);
  const auto flatDesired = flattenActiveReplicasPerAz(desired, d.NumNodeGroups);
  if (flatCurrent == flatDesired) {
    log.Warnf("generally every AZ has the same number of replicas per node group; just in a different order");
    return true;
  }
  if (log.Enabled(base::LogLevel::Warn)) {
    log.Warnf("diff between flattened replicas per group per az:\n%s",
              base::json::Diff(base::json::Encode(flatCurrent), base::json::Encode(flatDesired)));
  }
  return false;
}

// ---- slots: running since and versions ----

bool PublicState::VireloRunningSinceAtDesiredForTypes(const std::set<VireloNodeType>& types) const {
  if (!InternalState || !DesiredState) return false;
  const auto& d = *DesiredState;
  if (!d.VireloRunning) return true;
  auto& log = Logger();
  const auto& is = *InternalState;
  const SlotIndex all = IndexSlots(is.ConfigIni);
  const auto& live = OrEmpty(is.SlotLiveInfoPerNodeId);
  std::vector<int64_t> behind;
  for (const auto& [nodeId, clock] : OrEmpty(is.VireloRunningSincePerSlot)) {
    if (!live.IsStarted(nodeId) || clock >= d.VireloRunningSince) continue;
    const config_virelo::SlotIntf* slot = SlotOf(all, nodeId);
    if (!slot) continue;
    if (slot->GetHostname().empty()) {
      log.Warnf("the %s slot %d is running since %d, whilst it should have started after %d; ignoring it since we "
                "don't have it's ip, so we cannot restart it",
                slot->GetVireloType(), nodeId, clock, d.VireloRunningSince);
      continue;
    }
    if (types.count(slot->GetVireloType()) > 0) behind.push_back(nodeId);
  }
  if (behind.empty()) return true;
  log.Warnf("some slots are not running since the desired specified time %d; slot ids: %v", d.VireloRunningSince,
            behind);
  return false;
}

bool PublicState::VireloRunningSinceAtDesired() const {
  return VireloRunningSinceAtDesiredForTypes({VireloNodeType::NDB_MGM, VireloNodeType::NDB_NDBD,
                                              VireloNodeType::MYSQLD, VireloNodeType::NDB_API});
}

std::map<int64_t, std::string> PublicState::GetNodeIdsVireloVersionNotAtDesired() const {
  std::map<int64_t, std::string> out;
  if (!InternalState || !DesiredState) return out;
  auto& log = Logger();
  const auto& want = DesiredState->VireloVersion;
  const SlotIndex all = IndexSlots(InternalState->ConfigIni);
  for (const auto& [nodeId, info] : OrEmpty(InternalState->SlotLiveInfoPerNodeId)) {
    if (info.Status != VireloSlotStatus::STARTED || info.RunningVireloVersion == want) continue;
    const config_virelo::SlotIntf* slot = SlotOf(all, nodeId);
    if (!slot) continue;
    if (slot->GetHostname().empty()) {
      log.Warnf("The %s slot %d is running version '%s' and desired version is '%s'; ignoring it since we don't "
                "have it's IP, so we cannot change it",
                slot->GetVireloType(), nodeId, info.RunningVireloVersion, want);
    } else if (slot->GetVireloType() == VireloNodeType::NDB_API) {
      log.Debugf("The API slot %d may be running the wrong version (%s), but not sure; ignoring it; desired version "
                 "is '%s'",
                 nodeId, info.RunningVireloVersion, want);
    } else {
      out.emplace(nodeId, info.RunningVireloVersion);
    }
  }
  return out;
}

bool PublicState::VireloVersionAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  auto wrong = GetNodeIdsVireloVersionNotAtDesired();
  if (wrong.empty()) return true;
  Logger().Warnf("the following slots are connected, but running the wrong Virelo version: %v; desired version is "
                 "'%s'",
                 wrong, DesiredState->VireloVersion);
  return false;
}

bool PublicState::MgmdsVireloVersionAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  std::map<int64_t, std::string> wrong;
  for (auto& [nodeId, version] : GetNodeIdsVireloVersionNotAtDesired()) {
    const int64_t first = config_virelo::NODE_ID_START_MAPPING[VireloNodeType::NDB_MGM];
    if (nodeId >= first && nodeId < first + config_virelo::MAX_MGMDS) wrong.emplace(nodeId, version);
  }
  if (wrong.empty()) return true;
  Logger().Warnf("the following mgmd slots are connected, but running the wrong Virelo version: %v; desired version "
                 "is '%s'",
                 wrong, DesiredState->VireloVersion);
  return false;
}

// ---- configurations ----

bool PublicState::MgmdsConfigurationsAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& ini = InternalState->ConfigIni;
  if (!ini) return !DesiredState->VireloRunning;
  return ini->NdbdSlotsDefault.TotalMemoryConfig == DesiredState->TotalMemoryConfig;
}

bool PublicState::NdbdsConfigurationsAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& ini = InternalState->ConfigIni;
  if (!ini) return !DesiredState->VireloRunning;
  auto& log = Logger();
  std::set<int64_t> active;
  for (const auto& s : ini->NdbdSlots) {
    if (s.GetNodeActive() == 1) active.insert(s.GetNodeId());
  }
  const std::string connect = ini->GetMgmConnectionString();
  const auto& memory = ini->NdbdSlotsDefault.TotalMemoryConfig;
  for (const auto& [nodeId, state] : OrEmpty(InternalState->NdbdStatePerNodeId)) {
    if (active.count(nodeId) == 0) continue;
    const std::string& running = state.VireloState.MgmConnectionString;
    if (TrimCommas(running) != TrimCommas(connect)) {
      log.Warnf("nodeId %d runs with mgmConnectionString '%s'; current mgmConnectionString: '%s'", nodeId, running,
                connect);
      return false;
    }
    const auto& nodeMemory = state.NdbdDefault.TotalMemoryConfig;
    if (nodeMemory.has_value() != memory.has_value()) {
      log.Warnf("Node Id %d is using a different TotalMemoryConfig than is set", nodeId);
      return false;
    }
    if (nodeMemory && *nodeMemory != *memory) {
      log.Warnf("Node Id %d is using TotalMemoryConfig '%s' instead of '%s'", nodeId, *nodeMemory, *memory);
      return false;
    }
  }
  return true;
}

// ---- backups ----

bool PublicState::BackupsAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  // Equal once each is sorted by Id (stably), compared without copying them.
  auto sorted = [](const Backups& b) {
    std::vector<const Backup*> out;
    out.reserve(b.size());
    for (const auto& x : b) out.push_back(&x);
    std::stable_sort(out.begin(), out.end(), [](const Backup* x, const Backup* y) { return x->Id < y->Id; });
    return out;
  };
  const auto currentSorted = sorted(OrEmpty(InternalState->OnDemandBackups));
  const auto desiredSorted = sorted(OrEmpty(DesiredState->OnDemandBackups));
  if (std::equal(currentSorted.begin(), currentSorted.end(), desiredSorted.begin(), desiredSorted.end(),
                 [](const Backup* x, const Backup* y) { return *x == *y; })) {
    return true;
  }
  if (Logger().Enabled(base::LogLevel::Warn)) {
    Backups current = OrEmpty(InternalState->OnDemandBackups);
    Backups desired = OrEmpty(DesiredState->OnDemandBackups);
    current.Sort();
    desired.Sort();
    Logger().Warnf("The current backups are not equal to the desired backups. Diff between current and desired "
                   "backups:\n%s",
                   base::json::Diff(base::json::Encode(current), base::json::Encode(desired)));
  }
  return false;
}

bool PublicState::RestoreFromBackupAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& in = InternalState->RestoredFromBackup;
  const auto& des = DesiredState->RestoreFromBackup;
  if (!in && !des) return true;
  auto& log = Logger();
  if (!in) {
    log.Warnf("in.RestoredFromBackup == nil && des.RestoreFromBackup != nil");
    return false;
  }
  if (!des) {
    log.Warnf("in.RestoredFromBackup != nil && des.RestoreFromBackup == nil");
    return false;
  }
  if (in->Id == des->Id) return true;
  log.Warnf("in.RestoredFromBackup.Id != des.RestoreFromBackup.Id");
  return false;
}

// ---- running state, privileges, post-init, Consul ----

bool PublicState::IsVireloRunningAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  return InternalState->IsVireloRunning() == DesiredState->VireloRunning;
}

bool PublicState::IsUserPrivilegesAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  return InternalState->UserPrivilegesApiBenchmarkingGranted == DesiredState->GrantUserPrivilegesApiBenchmarking;
}

std::vector<std::string> PublicState::GetIpsToRunPostInit() const {
  std::vector<std::string> out;
  if (!InternalState || !DesiredState) return out;
  const auto& is = *InternalState;
  if (DesiredState->BrimlakeNodeIp.empty() || !DesiredState->VireloRunning || !is.ConfigIni) return out;
  const auto& agents = OrEmpty(is.MerrowInfoPerIp);
  const auto& done = OrEmpty(is.PostInitPerIp);
  for (const auto& ip : is.GetVireloNodesFromIni().GetUniqueIps(true)) {
    if (!agents.IsAvailable(ip)) continue;
    auto it = done.find(ip);
    if (it == done.end() || !it->second) out.push_back(ip);
  }
  return out;
}

bool PublicState::isPostInitAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  auto ips = GetIpsToRunPostInit();
  if (ips.empty()) return true;
  Logger().Warnf("The following IPs need to run Brimlake post init: %v", ips);
  return false;
}

bool PublicState::isMySQLConsulRegistrationAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& d = *DesiredState;
  if (d.BrimlakeNodeIp.empty() || d.SearchDomain.empty()) return true;
  auto& log = Logger();
  bool holds = true;
  if (d.VireloRunning) {
    auto reregister = InternalState->GetMySQLdIpsToReregisterConsul();
    if (!reregister.empty()) {
      log.Warnf("The following MySQLd IPs need to re-register with Consul %v", reregister);
      holds = false;
    }
  }
  auto deregister = InternalState->GetMySQLdIpsToDeregisterConsul();
  if (!deregister.empty()) {
    log.Warnf("The following MySQLd IPs need to de-register with Consul %v", deregister);
    return false;
  }
  return holds;
}

// ---- benchmark files ----

bool PublicState::AreConfiguredBenchFilesAtDesired() const {
  if (!InternalState || !DesiredState) return false;
  const auto& d = *DesiredState;
  if (!d.VireloRunning) return true;
  auto& log = Logger();
  if (!d.GrantUserPrivilegesApiBenchmarking) {
    log.Debugf("No benchmarking without privileges");
    return true;
  }
  const auto& is = *InternalState;
  const Slots all = config_virelo::GetAllSlots(is.ConfigIni);
  const auto apiIps = all.FilterByType(VireloNodeType::NDB_API).FilterByActive().GetUniqueIps();
  if (apiIps.empty()) {
    log.Infof("No API IPs to configure");
    return true;
  }
  auto mysqldIps = all.FilterByType(VireloNodeType::MYSQLD).FilterByActive().GetUniqueIps();
  if (mysqldIps.empty()) {
    log.Infof("No MySQLds, no benchmarking (at least for now)");
    return true;
  }
  const auto& configured = OrEmpty(is.BenchConfigPerIp);
  if (configured.empty()) {
    log.Warnf("BenchConfigPerIp has never been configured, so off we go");
    return false;
  }
  log.Infof("current benchConfigPerIp: %v", configured);
  auto addresses = is.ConfigIni->GetSliceOfActiveAddresses();
  std::sort(addresses.begin(), addresses.end());
  std::sort(mysqldIps.begin(), mysqldIps.end());
  for (const auto& ip : apiIps) {
    auto it = configured.find(ip);
    if (it == configured.end()) {
      log.Warnf("API IP %s has not been configured yet", ip);
      return false;
    }
    auto haveAddresses = OrEmpty(it->second.MGMdAddresses);
    auto haveIps = OrEmpty(it->second.MySQLdIPs);
    std::sort(haveAddresses.begin(), haveAddresses.end());
    std::sort(haveIps.begin(), haveIps.end());
    if (haveAddresses != addresses) {
      log.Warnf("Configured MGMd addresses are not equal for API IP %s; configured: %v, required: %v", ip,
                it->second.MGMdAddresses, addresses);
      return false;
    }
    if (haveIps != mysqldIps) {
      log.Warnf("Configured MySQLd IPs are not equal for API IP %s; configured: %v, required: %v", ip,
                it->second.MySQLdIPs, mysqldIps);
      return false;
    }
  }
  log.Infof("All API IPs are configured correctly");
  return true;
}

// ---- clean-up ----

std::vector<std::string> PublicState::HostsToRemoveFromVireloState(const std::vector<std::string>& hosts) const {
  return InternalState ? KeysNotIn(InternalState->VireloVersionInstalledPerIp, Sorted(hosts)) : std::vector<std::string>{};
}
std::vector<std::string> PublicState::HostsToRemoveFromAgentState(const std::vector<std::string>& hosts) const {
  return InternalState ? KeysNotIn(InternalState->MerrowInfoPerIp, Sorted(hosts)) : std::vector<std::string>{};
}
std::vector<std::string> PublicState::HostsToRemoveFromBenchState(const std::vector<std::string>& hosts) const {
  return InternalState ? KeysNotIn(InternalState->BenchConfigPerIp, Sorted(hosts)) : std::vector<std::string>{};
}
std::vector<std::string> PublicState::HostsToRemoveFromApiState(const std::vector<std::string>& hosts) const {
  return InternalState ? KeysNotIn(InternalState->ApiStatePerIp, Sorted(hosts)) : std::vector<std::string>{};
}
std::vector<std::string> PublicState::HostsToRemoveFromPostInitState(const std::vector<std::string>& hosts) const {
  return InternalState ? KeysNotIn(InternalState->PostInitPerIp, Sorted(hosts)) : std::vector<std::string>{};
}
std::vector<std::string> PublicState::HostsToRemoveFromMySQLdConsulState(
    const std::vector<std::string>& hosts) const {
  return InternalState ? KeysNotIn(InternalState->MySQLdConsulStatusPerIp, Sorted(hosts)) : std::vector<std::string>{};
}

bool PublicState::IsStateCleanedUp() const {
  if (!InternalState || !DesiredState) return false;
  auto& log = Logger();
  // The hosts sorted once for the six maps (HostsToRemoveFrom*State each
  // sort them anew).
  const auto hosts = AllAvailableIps();
  const std::vector<std::string_view> sorted = Sorted(hosts);
  const agent_state::InternalState& is = *InternalState;
  bool clean = true;
  auto report = [&](const std::vector<std::string>& left, base::LogFormat message) {
    if (left.empty()) return;
    log.Warnf(message, left);
    clean = false;
  };
  report(KeysNotIn(is.VireloVersionInstalledPerIp, sorted), "Hosts to remove from Virelo state: %v");
  report(KeysNotIn(is.MerrowInfoPerIp, sorted), "Hosts to remove from merrow state: %v");
  report(KeysNotIn(is.BenchConfigPerIp, sorted), "Hosts to remove from benchmarking state: %v");
  report(KeysNotIn(is.ApiStatePerIp, sorted), "Hosts to remove from API state: %v");
  report(KeysNotIn(is.PostInitPerIp, sorted), "Hosts to remove from Post-init state: %v");
  report(KeysNotIn(is.MySQLdConsulStatusPerIp, sorted), "Hosts to remove from MySQLd Consul state: %v");
  return clean;
}

base::Status PublicState::assertExternallyManagedNodesAvailable() const {
  if (!InternalState || !DesiredState) return base::Ok();
  const auto& agents = OrEmpty(InternalState->MerrowInfoPerIp);
  for (const auto& node : OrEmpty(DesiredState->ExternallyManagedNodes)) {
    if (node.Ip.empty()) continue;
    auto it = agents.find(node.Ip);
    if (it != agents.end() && !it->second.Available) {
      return base::Error(base::Sprintf("the desired externally managed node IP '%s' is not available", node.Ip));
    }
  }
  return base::Ok();
}

}  // namespace merrow::agent_state
