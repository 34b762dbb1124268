#include "agent_state/testing/maximal_state.h"

#include <string>
#include <utility>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"

namespace merrow::agent_state::testing {

namespace {

std::string Ip(int n) { return base::Sprintf("10.%d.%d.%d", n / 65536, (n / 256) % 256, n % 256); }

Backup S3Backup(uint32_t id) {
  backup_parameters::BackupS3SinkParameters p;
  p.Region = "eu-north-1";
  p.BucketConfiguration.Name = "s3://merrow-backups/cluster-7";
  p.BucketConfiguration.EncryptionConfiguration.EncryptionMode = "SSE-KMS";
  p.BucketConfiguration.EncryptionConfiguration.KmsType = "Managed";
  p.BucketConfiguration.EncryptionConfiguration.UserKeyArn = "arn:aws:kms:eu-north-1:123456789012:key/abcd";
  p.BucketConfiguration.GeneralConfiguration.Acl.BucketOwnerFullControl = true;
  return Backup{id, "sales,inventory", "S3", p};
}

}  // namespace

PublicState MaximalPublicState(base::LoggerPtr log) {
  ClusterFixture f(log ? std::move(log) : base::Logger::NewNop());
  auto& d = f.desired();
  d.MaxReplicationFactor = 4;
  d.ActiveReplicationFactor = 4;
  d.NumNodeGroups = 16;
  d.NumTotalMysqldSlots = 128;
  d.NumTotalApiSlots = 60;
  d.NumMysqldSlotsPerVm = 2;
  d.NumApiSlotsPerVm = 5;
  d.NumManagedMgmdVms = 2;
  d.NumManagedMysqldVms = 64;
  d.NumManagedApiVms = 12;
  d.AvailabilityZones = std::vector<std::string>{testing::kZoneA, testing::kZoneB, "eu-north-1c"};
  d.OnDemandBackups.emplace();
  for (uint32_t id = 1; id <= 100; ++id) d.OnDemandBackups->push_back(S3Backup(id));
  d.TotalMemoryConfig = "64G";

  // Hosts 0-1 management, 2-65 data nodes, 66-129 MySQL servers, 130-141
  // API nodes, the rest spare; all managed, all with an available agent.
  for (int h = 0; h < 200; ++h) {
    VireloInstallation kind = h < 2     ? VireloInstallation::NDB_MGM
                              : h < 66  ? VireloInstallation::NDB_NDBD
                              : h < 130 ? VireloInstallation::MYSQLD
                              : h < 142 ? VireloInstallation::NDB_API
                                        : VireloInstallation::NDB_NDBD;
    f.Host(base::Sprintf("vm-%03d", h), Ip(h), kind, (*d.AvailabilityZones)[static_cast<size_t>(h % 3)]);
  }
  for (int i = 0; i < 2; ++i) f.Mgmd(65 + i, At(Ip(i)).Started().RunningSince(1).Port(1186));
  for (int i = 0; i < 64; ++i) f.Ndbd(1 + i, At(Ip(2 + i)).Started().RunningSince(1).Group(i / 4).Port(11860));
  for (int i = 0; i < 128; ++i) f.Mysqld(67 + i, At(Ip(66 + i / 2)).Started().RunningSince(1).Port(3306));
  for (int i = 0; i < 60; ++i) f.Api(195 + i, At(Ip(130 + i / 5)).Started().RunningSince(1));

  auto& is = f.internal();
  const IniFile& ini = f.ini();
  std::vector<int64_t> ndbdIds, apiIds;
  for (const auto& s : ini.NdbdSlots) ndbdIds.push_back(s.GetNodeId());
  for (const auto& s : ini.ApiSlots) apiIds.push_back(s.GetNodeId());
  const auto mgmAddresses = ini.GetSliceOfActiveAddresses();
  std::vector<std::string> mysqldIps;
  for (int h = 66; h < 130; ++h) mysqldIps.push_back(Ip(h));
  for (int64_t id : ndbdIds) {
    (*is.NdbdStatePerNodeId)[id] =
        NdbdState{VireloState{ini.GetMgmConnectionString()}, ini.NdbdSlotsDefault, ndbdIds, apiIds};
  }
  for (int h = 130; h < 142; ++h) {
    ApiState api;
    api.MgmConnectionString = ini.GetMgmConnectionString();
    api.NdbdNodeIds = ndbdIds;
    (*is.ApiStatePerIp)[Ip(h)] = api;
    (*is.BenchConfigPerIp)[Ip(h)] = BenchConfig{mysqldIps, mgmAddresses};
  }
  for (int h = 0; h < 200; ++h) {
    Created(is.VireloVersionInstalledPerIp)[Ip(h)] = testing::kVireloVersion;
    (*is.PostInitPerIp)[Ip(h)] = true;
  }
  for (const auto& ip : mysqldIps) (*is.MySQLdConsulStatusPerIp)[ip] = ConsulStatus::REGISTERED;
  for (uint32_t id = 1; id <= 100; ++id) is.OnDemandBackups->push_back(S3Backup(id));
  is.RestoredFromBackup = S3Backup(1);
  is.UserPrivilegesApiBenchmarkingGranted = true;

  PublicState s = f.Build();
  s.ReconciliationState = ReconciliationState::AT_DESIRED_STATE;
  s.CurrentUserLog = "All nodes are running the desired version";
  return s;
}

}  // namespace merrow::agent_state::testing
