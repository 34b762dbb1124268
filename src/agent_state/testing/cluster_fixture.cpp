/*
 * Builds in-memory cluster states for tests, starting from a fixed desired state and adding slots,
 * live data, agents and managed hosts through chained calls. A slot call writes to two places: the
 * config.ini gets the slot, and maps keyed by node id get its live information and running-since
 * value. Host sizes, ports and the replica count are read from the desired state at the moment of
 * the call, so a test that changes them must do so before adding what depends on them. Running
 * chains the same calls into a full cluster, then derives the node states from the finished
 * config.ini.
 */
#include "agent_state/testing/cluster_fixture.h"

#include <atomic>
#include <memory>
#include <utility>

#include "base/format.h"

namespace merrow::agent_state::testing {

// The totals exceed what the hosts carry: 2 MySQL hosts with 2 slots each fill 4 of 8 slots, and 1
// API host with 4 slots fills 4 of 8. Running adds the other 4 of each kind as inactive slots
// without host, so its id ranges must change together with these numbers.
DesiredState ValidDesiredState() {
  DesiredState d;
  d.Id = 1;
  d.VireloRunning = true;
  d.VireloRunningSince = 1;
  d.VireloVersion = kVireloVersion;
  d.VireloDownloadLink = "https://downloads.example.com/virelo/virelo-8.0.35-linux-x86_64.tar.gz";
  d.MerrowRunningSince = 1;
  d.MerrowVersion = kMerrowVersion;
  d.MerrowDownloadLink = "https://downloads.example.com/merrow/merrow-1.0-linux-x86_64.tar.gz";
  // Engages the optional with an empty list, which differs from leaving it absent.
  d.OnDemandBackups.emplace();
  d.ExternallyManagedNodes.emplace();
  d.NumTotalMysqldSlots = 8;
  d.NumTotalApiSlots = 8;
  d.NumMysqldSlotsPerVm = 2;
  d.NumApiSlotsPerVm = 4;
  d.MaxReplicationFactor = 3;
  d.ActiveReplicationFactor = 2;
  d.NumNodeGroups = 1;
  d.NumManagedMgmdVms = 1;
  d.NumManagedMysqldVms = 2;
  d.NumManagedApiVms = 1;
  d.DefaultMgmdPort = 1186;
  d.DefaultNdbdPort = 11860;
  d.DefaultMysqldPort = 3306;
  d.Region = kRegion;
  d.AvailabilityZones = std::vector<std::string>{kZoneA, kZoneB};
  d.VmTypeMgmds = "t3.medium";
  d.VmTypeNdbds = "r6i.xlarge";
  d.VmTypeMysqlds = "c6i.xlarge";
  d.VmTypeApis = "t3.large";
  d.BlockStorageGiBPerMgmdVm = 20;
  d.BlockStorageGiBPerNdbdVm = 200;
  d.BlockStorageGiBPerMysqldVm = 50;
  d.BlockStorageGiBPerApiVm = 30;
  d.EphemeralStorageGiBPerNdbdVm = 0;
  return d;
}

UuidSource SequentialUuids() {
  // The counter is shared by all copies of the returned function, so a copy continues the sequence
  // instead of repeating ids. Being atomic, it also gives concurrent callers distinct numbers.
  auto next = std::make_shared<std::atomic<uint64_t>>(0);
  return [next] {
    const uint64_t n = ++*next;
    // For n = 1 this gives "00000100-0000-4000-8000-000000000001". The first group keeps its 8
    // digits up to n = 0xffffff.
    return base::Sprintf("%06x00-0000-4000-8000-%012x", n, n);
  };
}

Backup DockerBackup(uint32_t id, std::string testParameter) {
  return Backup{id, "", "DOCKER", backup_parameters::BackupDockerSinkParameters{std::move(testParameter)}};
}

// The initializer takes a copy of `log` because the body still needs it and moves it only
// afterwards.
ClusterFixture::ClusterFixture(base::LoggerPtr log) : state_(NewPublicState(log)) {
  state_.DesiredState = ValidDesiredState();
  state_.InternalState = NewInternalState(std::move(log));
  state_.Uuid = SequentialUuids();
}

IniFile& ClusterFixture::ini() {
  auto& is = internal();
  if (!is.ConfigIni) {
    is.ConfigIni = config_virelo::NewIniFileWithDefaults(false);
    // Set only at creation: a later change of MaxReplicationFactor does not reach an existing
    // config.ini.
    is.ConfigIni->NdbdSlotsDefault.NoOfReplicas = static_cast<int8_t>(desired().MaxReplicationFactor);
  }
  return *is.ConfigIni;
}

// Absent values write nothing, so entries recorded earlier for this node id stay. The version
// counts only together with a status.
void ClusterFixture::Record(int64_t nodeId, const SlotSpec& want) {
  if (want.status) Live(nodeId, *want.status, want.version);
  if (want.runningSince) Created(internal().VireloRunningSincePerSlot)[nodeId] = *want.runningSince;
}

namespace {

// Fills the fields that the four slot types share. Ports and the node group are left to the
// callers, since the port field is named differently per type.
template <class Slot>
void Place(Slot& s, int64_t nodeId, const SlotSpec& want) {
  s.NodeId = nodeId;
  s.LocationDomainId = 0;
  s.HostName = want.host;
  s.NodeActive = want.active ? 1 : 0;
}

}  // namespace

ClusterFixture& ClusterFixture::Mgmd(int64_t nodeId, SlotSpec want) {
  auto s = config_virelo::NewMgmdSlotWithDefaults();
  Place(s, nodeId, want);
  s.PortNumber = want.port;
  // Slots are appended without a check for duplicates: adding a node id twice gives two slots,
  // while the maps filled by Record keep one entry with the newer values.
  ini().MgmdSlots.push_back(std::move(s));
  Record(nodeId, want);
  return *this;
}

ClusterFixture& ClusterFixture::Ndbd(int64_t nodeId, SlotSpec want) {
  auto s = config_virelo::NewNdbdSlotWithDefaults(nodeId);
  Place(s, nodeId, want);
  s.NodeGroup = want.nodeGroup;
  s.ServerPort = want.port;
  ini().NdbdSlots.push_back(std::move(s));
  Record(nodeId, want);
  return *this;
}

ClusterFixture& ClusterFixture::Mysqld(int64_t nodeId, SlotSpec want) {
  config_virelo::MysqldSlot s;
  Place(s, nodeId, want);
  s.Port = want.port;
  ini().MysqldSlots.push_back(std::move(s));
  Record(nodeId, want);
  return *this;
}

ClusterFixture& ClusterFixture::Api(int64_t nodeId, SlotSpec want) {
  config_virelo::ApiSlot s;
  Place(s, nodeId, want);
  s.Port = want.port;
  ini().ApiSlots.push_back(std::move(s));
  Record(nodeId, want);
  return *this;
}

ClusterFixture& ClusterFixture::Live(int64_t nodeId, VireloSlotStatus status, std::string version) {
  Created(internal().SlotLiveInfoPerNodeId)[nodeId] = VireloSlotLiveInfo{status, std::move(version)};
  return *this;
}

ClusterFixture& ClusterFixture::Agent(const std::string& ip, AgentSpec want) {
  Created(internal().MerrowInfoPerIp)[ip] =
      AgentInfo{want.available, std::move(want.versionInstalled), std::move(want.versionRunning), want.runningSince};
  return *this;
}

ClusterFixture& ClusterFixture::ManagedVm(const VmAlias& alias, std::optional<std::string> ip,
                                          VireloInstallation installation, std::optional<std::string> zone) {
  const auto& d = desired();
  VM vm;
  vm.VmAlias = alias;
  vm.Region = d.Region;
  vm.AvailabilityZone = std::move(zone);
  vm.VireloInstallation = installation;
  vm.InitialVireloVersion = d.VireloVersion;
  vm.InitialMerrowVersion = d.MerrowVersion;
  vm.Ip = std::move(ip);
  switch (installation) {
    case VireloInstallation::NDB_MGM:
      vm.VmType = d.VmTypeMgmds;
      vm.BlockStorageGiB = d.BlockStorageGiBPerMgmdVm;
      vm.OpenPorts = std::vector<uint16_t>{d.DefaultMgmdPort};
      break;
    case VireloInstallation::NDB_NDBD:
      vm.VmType = d.VmTypeNdbds;
      vm.BlockStorageGiB = d.BlockStorageGiBPerNdbdVm;
      vm.EphemeralStorageGiB = d.EphemeralStorageGiBPerNdbdVm;
      vm.OpenPorts = std::vector<uint16_t>{d.DefaultNdbdPort};
      break;
    case VireloInstallation::MYSQLD:
      vm.VmType = d.VmTypeMysqlds;
      vm.BlockStorageGiB = d.BlockStorageGiBPerMysqldVm;
      vm.OpenPorts = std::vector<uint16_t>{d.DefaultMysqldPort};
      break;
    case VireloInstallation::NDB_API:
      vm.VmType = d.VmTypeApis;
      vm.BlockStorageGiB = d.BlockStorageGiBPerApiVm;
      // API hosts open no port, in line with the API slots of Running, which are given none.
      vm.OpenPorts = std::vector<uint16_t>{};
      break;
    // Sized like a management host (20 GiB by default) but opens the ports of all three servers:
    // 1186, 11860 and 3306.
    case VireloInstallation::ALL_IN_ONE:
      vm.VmType = d.VmTypeMgmds;
      vm.BlockStorageGiB = d.BlockStorageGiBPerMgmdVm;
      vm.EphemeralStorageGiB = d.EphemeralStorageGiBPerNdbdVm;
      vm.OpenPorts = std::vector<uint16_t>{d.DefaultMgmdPort, d.DefaultNdbdPort, d.DefaultMysqldPort};
      break;
  }
  Created(internal().ManagedVms).push_back(std::move(vm));
  return *this;
}

ClusterFixture& ClusterFixture::Host(const VmAlias& alias, const std::string& ip, VireloInstallation installation,
                                     std::optional<std::string> zone) {
  ManagedVm(alias, ip, installation, std::move(zone));
  return Agent(ip);
}

ClusterFixture ClusterFixture::Running(base::LoggerPtr log) {
  ClusterFixture f(std::move(log));
  const auto started = VireloSlotStatus::STARTED;
  const auto& d = f.desired();
  const std::string mgm = "10.0.0.1", ndbd0 = "10.0.0.11", ndbd1 = "10.0.0.12", sql0 = "10.0.0.21",
                    sql1 = "10.0.0.22", api = "10.0.0.31";

  f.Host("mgmd-0", mgm, VireloInstallation::NDB_MGM, kZoneA)
      .Host("ndbd-0", ndbd0, VireloInstallation::NDB_NDBD, kZoneA)
      .Host("ndbd-1", ndbd1, VireloInstallation::NDB_NDBD, kZoneB)
      .Host("mysqld-0", sql0, VireloInstallation::MYSQLD, kZoneA)
      .Host("mysqld-1", sql1, VireloInstallation::MYSQLD, kZoneB)
      .Host("api-0", api, VireloInstallation::NDB_API, kZoneA);

  // Returns by value: the setters return a reference to the temporary from At, which would dangle
  // if passed on as a reference. The 1 equals the desired VireloRunningSince.
  auto on = [&](const std::string& host) { return At(host).Status(started).RunningSince(1); };
  f.Mgmd(65, on(mgm).Port(d.DefaultMgmdPort)).Mgmd(66, At(mgm).Inactive().Port(d.DefaultMgmdPort));
  // Indexes follow the order of insertion: 0 is node 65, 1 is node 66.
  f.ini().MgmdSlots[0].ArbitrationRank = 1;
  f.ini().MgmdSlots[1].ArbitrationRank = 2;
  f.Ndbd(1, on(ndbd0).Group(0).Port(d.DefaultNdbdPort)).Ndbd(2, on(ndbd1).Group(0).Port(d.DefaultNdbdPort));
  // The third replica slot: MaxReplicationFactor 3 in 1 node group makes three slots, of which
  // ActiveReplicationFactor 2 are active.
  f.Ndbd(3, At(ndbd0).Inactive().Group(0).Port(d.DefaultNdbdPort));
  f.Mysqld(67, on(sql0).Port(d.DefaultMysqldPort)).Mysqld(68, on(sql0).Port(d.DefaultMysqldPort));
  f.Mysqld(69, on(sql1).Port(d.DefaultMysqldPort)).Mysqld(70, on(sql1).Port(d.DefaultMysqldPort));
  for (int64_t id = 71; id <= 74; ++id) f.Mysqld(id, SlotSpec().Inactive().Port(d.DefaultMysqldPort));
  for (int64_t id = 195; id <= 198; ++id) f.Api(id, on(api));
  for (int64_t id = 199; id <= 202; ++id) f.Api(id, SlotSpec().Inactive());

  auto& is = f.internal();
  for (const auto& ip : {mgm, ndbd0, ndbd1, sql0, sql1, api}) Created(is.VireloVersionInstalledPerIp)[ip] = kVireloVersion;
  (*is.MySQLdConsulStatusPerIp)[sql0] = ConsulStatus::REGISTERED;
  (*is.MySQLdConsulStatusPerIp)[sql1] = ConsulStatus::REGISTERED;

  // Read only after every slot is added, because the connection string and id lists below come
  // from it. Inactive slots count too: ndbdIds is 1 to 3 and apiIds is 195 to 202.
  const IniFile& ini = f.ini();
  std::vector<int64_t> ndbdIds, apiIds;
  for (const auto& s : ini.NdbdSlots) ndbdIds.push_back(s.GetNodeId());
  for (const auto& s : ini.ApiSlots) apiIds.push_back(s.GetNodeId());
  // Only the active data nodes get a state; node 3 has none.
  for (int64_t id : {1, 2}) {
    (*is.NdbdStatePerNodeId)[id] =
        NdbdState{VireloState{ini.GetMgmConnectionString()}, ini.NdbdSlotsDefault, ndbdIds, apiIds};
  }
  // Keyed by host, so one entry serves all four active API slots.
  ApiState apiState;
  apiState.MgmConnectionString = ini.GetMgmConnectionString();
  apiState.NdbdNodeIds = ndbdIds;
  (*is.ApiStatePerIp)[api] = apiState;
  return f;
}

}  // namespace merrow::agent_state::testing
