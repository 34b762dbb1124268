// Test support: scripted followers on loopback addresses. FakeFollowers
// starts, on 127.0.0.n and the configured grpc.listen-port (the port of a
// state_manager::testing::Group), a server with call authorisation that
// serves a scripted Cluster service (agent information, installed database
// version, ping, VM data), a scripted Mgmd service (start, stop, node status,
// config.ini, shutdown), a scripted Ndbd service (start, stop), a scripted
// Mysqld service (start, stop, readiness, Consul registration, user
// creation) and a scripted Api service (benchmark configuration).
// Nothing listens on an address that was not started. Every call of a
// scripted method is also noted, in the order served, in the followers' one
// call list ("127.0.0.2 Mgmd.Start"). For tests only.
//
//   FakeFollowers hosts;
//   FakeCluster& c = hosts.Start(2);   // 127.0.0.2
//   c.agentFailures = 2;               // answers on the third call
//   hosts.Mgmd(2).nodeStatus = {fa_v1::Starting, fa_v1::Started};
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "follower_actions/fa_v1/server.h"

namespace merrow::raft::testing {
class TestServer;
}

namespace merrow::base_actor::testing {

class FakeCluster final : public fa_v1::UnimplementedClusterServer {
 public:
  base::Result<::fa_v1::GetAgentInfoReply> GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GetSoftwareVersionReply> GetVireloVersionInstalled(const base::ContextPtr&,
                                                                           const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GenericReply> Ping(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GetVmDataReply> GetVmData(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GenericReply> InstallNewVirelo(const base::ContextPtr&,
                                                       const ::fa_v1::InstallNewSoftwareParams&) override;
  base::Result<::fa_v1::GenericReply> InstallNewAgent(const base::ContextPtr&,
                                                      const ::fa_v1::InstallNewSoftwareParams&) override;
  base::Result<::fa_v1::GenericReply> PostInit(const base::ContextPtr&, const ::fa_v1::PostInitParams&) override;
  base::Result<::fa_v1::GenericReply> StopAgent(const base::ContextPtr&, const ::fa_v1::StopAgentParams&) override;

  // Set the script before the calls come; the counters may be read after.
  std::mutex mu;
  int agentCalls = 0;
  int agentFailures = 0;  // calls that fail before it answers; -1: every call
  std::string installed = agent_state::testing::kMerrowVersion;
  std::string running = agent_state::testing::kMerrowVersion;
  uint32_t since = 1;
  std::string vireloVersion = agent_state::testing::kVireloVersion;
  int versionCalls = 0;
  bool versionFails = false;
  int pings = 0;
  bool pingFails = false;
  uint32_t memoryMB = 0;  // 0: a reply without VM specs
  // Installs: each request is kept; a failing install answers `installError`.
  // A held install waits until Release() (or the server stops). An agent
  // install that succeeds makes its version the installed one.
  std::vector<::fa_v1::InstallNewSoftwareParams> vireloInstalls;
  std::vector<::fa_v1::InstallNewSoftwareParams> agentInstalls;
  std::string installError;  // empty: installs succeed
  bool holdInstalls = false;
  // Post-init: each request is kept; a failing one answers `postInitError`.
  std::vector<::fa_v1::PostInitParams> postInits;
  std::string postInitError;
  // Agent stops: each running-since value is kept; a failing stop answers
  // `stopError`. A stop that succeeds restarts the agent as its host would:
  // it runs the installed version since the value sent from then on, and
  // `onStop` (when set) is called, without the lock.
  std::vector<uint32_t> stops;
  std::string stopError;
  std::function<void()> onStop;

  // Lets held installs answer.
  void Release();
  // The number of install calls (of both kinds) that have arrived.
  int InstallCalls();

 private:
  base::Result<::fa_v1::GenericReply> Install(std::vector<::fa_v1::InstallNewSoftwareParams>& into,
                                              const ::fa_v1::InstallNewSoftwareParams& req, const char* done);
  std::condition_variable released_;
  bool released_flag_ = false;
};

// The calls that the fakes of one FakeFollowers served, in order.
class CallList {
 public:
  void Add(std::string call);
  std::vector<std::string> Calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// What every scripted service knows: its host and the shared call list.
struct FakeHost {
  std::string host;
  std::shared_ptr<CallList> list;
  void Note(const char* call) const;
};

class FakeMgmd final : public fa_v1::UnimplementedMgmdServer, public FakeHost {
 public:
  base::Result<::fa_v1::GetAllNodesStatusReply> GetAllNodesStatus(const base::ContextPtr&,
                                                                  const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr&, const ::fa_v1::StartMgmdParams&) override;
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::GetNodeStatusReply> GetNodeStatus(const base::ContextPtr&,
                                                          const ::fa_v1::GetNodeStatusParams&) override;
  base::Result<::fa_v1::GenericReply> SaveConfigIni(const base::ContextPtr&, const ::fa_v1::ConfigIni&) override;
  base::Result<::fa_v1::GenericReply> ShutdownCluster(const base::ContextPtr&,
                                                      const ::fa_v1::ShutdownClusterParams&) override;
  base::Result<::fa_v1::GenericReply> ChangeNode(const base::ContextPtr&, const ::fa_v1::ChangeNodeParams&) override;

  std::atomic<int> calls{0};
  ::fa_v1::GetAllNodesStatusReply reply;  // set before the calls come

  // Set the script before the calls come; the records may be read after.
  std::mutex mu;
  bool startFails = false;
  std::vector<::fa_v1::StartMgmdParams> starts;
  bool stopFails = false;
  int stops = 0;
  // GetNodeStatus answers these in turn, the last one for every further
  // call; nullopt answers a reply without live information. Empty: fails.
  std::vector<std::optional<fa_v1::SlotStatus>> nodeStatus;
  std::string statusVersion = agent_state::testing::kVireloVersion;
  std::vector<int32_t> statusNodeIds;  // node id of every GetNodeStatus call
  // When set, GetNodeStatus answers what this gives for the node id asked
  // about (nullopt: a reply without live information; an error: the call
  // fails with it), not the script.
  std::function<base::Result<std::optional<fa_v1::SlotStatus>>(int32_t nodeId)> statusOf;
  bool saveFails = false;
  std::vector<std::string> savedConfigs;  // the JSON of every SaveConfigIni
  bool shutdownFails = false;
  // Set: ShutdownCluster fails with this error (answered with the status it
  // carries, e.g. fa_v1::NoManagementServer), before `shutdownFails`.
  std::optional<base::Error> shutdownError;
  std::vector<bool> shutdowns;  // ignoreFailure of every ShutdownCluster
  // ChangeNode: every request is kept; one for which `changeFails` holds
  // fails as the management client would.
  std::vector<::fa_v1::ChangeNodeParams> nodeChanges;
  std::function<bool(const ::fa_v1::ChangeNodeParams&)> changeFails;

  // ---- backups ----
  base::Result<::fa_v1::GenericReply> CreateBackup(const base::ContextPtr&,
                                                   const ::fa_v1::CreateBackupParams& req) override;
  std::vector<uint32_t> backupIds;  // the id of every CreateBackup
  std::string backupError;         // set: CreateBackup fails with this text
};

class FakeNdbd final : public fa_v1::UnimplementedNdbdServer, public FakeHost {
 public:
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr&, const ::fa_v1::StartNdbdParams&) override;
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr&, const ::fa_v1::Empty&) override;

  std::mutex mu;
  bool startFails = false;
  std::vector<::fa_v1::StartNdbdParams> starts;
  bool stopFails = false;
  int stops = 0;

  // ---- backups and restores ----
  // Every call is kept; a method named in `errors` ("UploadBackup",
  // "RestoreData", ...), or named with a backup id ("UploadBackup 6") for the
  // calls about that backup, fails with its text.
  base::Result<::fa_v1::GenericReply> DeleteBackup(const base::ContextPtr&, const ::fa_v1::BackupParams& req) override;
  base::Result<::fa_v1::GenericReply> UploadBackup(const base::ContextPtr&,
                                                   const ::fa_v1::UploadBackupParams& req) override;
  base::Result<::fa_v1::GenericReply> PrepareRestoreData(const base::ContextPtr&,
                                                         const ::fa_v1::PrepareRestoreParams& req) override;
  base::Result<::fa_v1::GenericReply> RestoreMetadata(const base::ContextPtr&,
                                                      const ::fa_v1::RestoreBackupParams& req) override;
  base::Result<::fa_v1::GenericReply> RestoreData(const base::ContextPtr&,
                                                  const ::fa_v1::RestoreBackupParams& req) override;
  base::Result<::fa_v1::GenericReply> RebuildIndexes(const base::ContextPtr&,
                                                     const ::fa_v1::RestoreBackupParams& req) override;
  std::map<std::string, std::string> errors;
  std::vector<::fa_v1::BackupParams> deletes;
  std::vector<::fa_v1::UploadBackupParams> uploads;
  std::vector<::fa_v1::PrepareRestoreParams> prepares;
  std::vector<::fa_v1::RestoreBackupParams> metaRestores;
  std::vector<::fa_v1::RestoreBackupParams> dataRestores;
  std::vector<::fa_v1::RestoreBackupParams> indexRebuilds;
};

class FakeMysqld final : public fa_v1::UnimplementedMysqldServer, public FakeHost {
 public:
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr&, const ::fa_v1::MySQLdStartParams&) override;
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr&, const ::fa_v1::StopMySQLdParams&) override;
  base::Result<::fa_v1::CheckMysqldStatusReply> CheckStatus(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::ReregisterMySQLdConsulReply> ReregisterMySQLdConsul(const base::ContextPtr&,
                                                                            const ::fa_v1::Empty&) override;
  base::Result<::fa_v1::DeregisterMySQLdConsulReply> DeregisterMySQLdConsul(const base::ContextPtr&,
                                                                            const ::fa_v1::Empty&) override;

  std::mutex mu;
  bool startFails = false;
  std::vector<::fa_v1::MySQLdStartParams> starts;
  bool stopFails = false;
  std::vector<bool> stops;  // ignoreFailure of every Stop
  // CheckStatus answers these in turn, the last one for every further call.
  std::vector<fa_v1::CheckMysqldStatusReplyServiceStatus> readiness = {::fa_v1::CheckMysqldStatusReply::ServiceReady};
  bool checkFails = false;
  int checks = 0;
  fa_v1::ConsulStatus reregistered = ::fa_v1::Registered;  // the status a re-registration reports
  fa_v1::ConsulStatus deregistered = ::fa_v1::Deregistered;  // the status a deregistration reports
  bool consulFails = false;
  int reregistrations = 0;
  int deregistrations = 0;

  // Every user creation is kept; it fails with errors["CreateUser"] when set.
  base::Result<::fa_v1::GenericReply> CreateUser(const base::ContextPtr&,
                                                 const ::fa_v1::CreateMysqlUserParams& req) override;
  std::vector<::fa_v1::CreateMysqlUserParams> users;

  // ---- backups and restores ----
  // Every call is kept; a method named in `errors` ("BackupMetadata",
  // "RestoreBackedUpUsers", ...), or named with a backup id, fails with its
  // text.
  base::Result<::fa_v1::BackupReply> BackupMetadata(const base::ContextPtr&,
                                                    const ::fa_v1::MySQLBackupParams& req) override;
  base::Result<::fa_v1::GenericReply> PrepareRestoreBackupMetadata(
      const base::ContextPtr&, const ::fa_v1::MySQLdPrepareBackupRestoreParams& req) override;
  base::Result<::fa_v1::GenericReply> RestoreMetadata(const base::ContextPtr&,
                                                      const ::fa_v1::MySQLRestoreBackupParams& req) override;
  base::Result<::fa_v1::GenericReply> RestoreBackedUpUsers(const base::ContextPtr&,
                                                           const ::fa_v1::BackupParams& req) override;
  base::Result<::fa_v1::GenericReply> CheckAllTablesInSchema(const base::ContextPtr&, const ::fa_v1::Empty&) override;
  std::map<std::string, std::string> errors;
  std::vector<std::string> dumpedDatabases;  // the databaseNames of a BackupMetadata reply
  std::vector<::fa_v1::MySQLBackupParams> metadataBackups;
  std::vector<::fa_v1::MySQLdPrepareBackupRestoreParams> prepares;
  std::vector<::fa_v1::MySQLRestoreBackupParams> metadataRestores;
  std::vector<::fa_v1::BackupParams> userRestores;
  int tableChecks = 0;
};

class FakeApi final : public fa_v1::UnimplementedApiServer, public FakeHost {
 public:
  // Every benchmark configuration is kept; it fails with
  // errors["BenchmarkConfiguration"] when set.
  base::Result<::fa_v1::GenericReply> BenchmarkConfiguration(const base::ContextPtr&,
                                                             const ::fa_v1::ApiBenchmarkConfigParams& req) override;

  std::mutex mu;
  std::map<std::string, std::string> errors;
  std::vector<::fa_v1::ApiBenchmarkConfigParams> configs;
};

class FakeFollowers {
 public:
  FakeFollowers();
  ~FakeFollowers();
  // Starts the follower on 127.0.0.n; fails the test on error.
  FakeCluster& Start(int n);
  FakeCluster& Cluster(int n) { return *clusters_.at(n); }
  FakeMgmd& Mgmd(int n) { return *mgmds_.at(n); }
  FakeNdbd& Ndbd(int n) { return *ndbds_.at(n); }
  FakeMysqld& Mysqld(int n) { return *mysqlds_.at(n); }
  FakeApi& Api(int n) { return *apis_.at(n); }
  // The scripted calls served so far, in order: "<host> <Service>.<Method>".
  std::vector<std::string> Calls() const { return list_->Calls(); }
  void Stop();
  // Stops the server of 127.0.0.n alone: its host no longer answers a dial.
  void StopHost(int n);

 private:
  std::shared_ptr<CallList> list_ = std::make_shared<CallList>();
  std::vector<std::unique_ptr<raft::testing::TestServer>> servers_;
  std::map<int, raft::testing::TestServer*> server_of_;  // the running ones by host
  std::map<int, std::shared_ptr<FakeCluster>> clusters_;
  std::map<int, std::shared_ptr<FakeMgmd>> mgmds_;
  std::map<int, std::shared_ptr<FakeNdbd>> ndbds_;
  std::map<int, std::shared_ptr<FakeMysqld>> mysqlds_;
  std::map<int, std::shared_ptr<FakeApi>> apis_;
};

// A live-information entry of a management server's answer.
fa_v1::SlotLiveInfo LiveInfo(fa_v1::SlotStatus status,
                             const std::string& version = agent_state::testing::kVireloVersion);

}  // namespace merrow::base_actor::testing
