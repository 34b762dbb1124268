/*
 * Scripted gRPC services that stand in for follower agents, so tests can steer each answer and
 * read back what was asked. FakeFollowers::Start builds five fakes for a host, registers them on
 * one loopback server and keeps shared ownership of them, so their records outlive the server. A
 * typical scripted method locks its fake's mu, records the request or counts the call, and then
 * returns the scripted error or a success reply. The Mgmd, Ndbd, Mysqld and Api fakes also write
 * into one CallList shared by all hosts, which gives an order across services. Scripts are plain
 * public fields, so a test sets them before the calls arrive.
 */
#include "leader_actions/base_actor/testing/fake_followers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <type_traits>

#include "base/format.h"
#include "configuration/configuration.h"
#include "raft/testing/cluster.h"

namespace merrow::base_actor::testing {

// The call is counted before the check, so agentFailures is the number of leading calls that fail:
// with 2, calls 1 and 2 fail and call 3 answers. A negative value fails every call, however high
// the count gets.
base::Result<::fa_v1::GetAgentInfoReply> FakeCluster::GetAgentInfo(const base::ContextPtr&, const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ++agentCalls;
  if (agentFailures < 0 || agentCalls <= agentFailures) return base::Error("agent link unusable");
  ::fa_v1::GetAgentInfoReply r;
  r.set_softwareversioninstalled(installed);
  r.set_softwareversionrunning(running);
  r.set_runningsince(since);
  return r;
}

// Reports the scripted vireloVersion. InstallNewVirelo does not change that field, so a test that
// wants the new version seen after an install has to set it itself.
base::Result<::fa_v1::GetSoftwareVersionReply> FakeCluster::GetVireloVersionInstalled(const base::ContextPtr&,
                                                                                      const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ++versionCalls;
  if (versionFails) return base::Error("database link unusable");
  ::fa_v1::GetSoftwareVersionReply r;
  r.set_softwareversion(vireloVersion);
  r.mutable_message()->set_message("Successfully fetched current Virelo version");
  return r;
}

base::Result<::fa_v1::GenericReply> FakeCluster::Ping(const base::ContextPtr&, const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ++pings;
  if (pingFails) return base::Error("not yet");
  ::fa_v1::GenericReply r;
  r.set_message("pong");
  return r;
}

base::Result<::fa_v1::GetVmDataReply> FakeCluster::GetVmData(const base::ContextPtr&, const ::fa_v1::Empty&) {
  std::lock_guard l(mu);
  ::fa_v1::GetVmDataReply r;
  // With memoryMB at 0 the nested message is never touched, so the reply carries no VM data at all
  // rather than a total of zero.
  if (memoryMB) r.mutable_vmdata()->mutable_vmspecs()->set_totalmemorymb(memoryMB);
  return r;
}

void CallList::Add(std::string call) {
  std::lock_guard l(mu_);
  calls_.push_back(std::move(call));
}

// Returns a copy made under the lock, so a caller can walk the result while servers are still
// adding calls.
std::vector<std::string> CallList::Calls() const {
  std::lock_guard l(mu_);
  return calls_;
}

// A fake gets its list from FakeFollowers::Start; one used on its own has a null list and notes
// nothing. The list has its own mutex, so callers in this file note a call before they lock their
// fake's mu and the two locks are not nested.
void FakeHost::Note(const char* call) const {
  if (list) list->Add(host + " " + call);
}

namespace {

::fa_v1::GenericReply Reply(const std::string& message) {
  ::fa_v1::GenericReply r;
  r.set_message(message);
  return r;
}

// The n-th answer of a script (from 0): the last one once the script is done.
template <class T>
const T& Nth(const std::vector<T>& script, int n) {
  // With a script of two answers, n = 0 gives the first, and n = 1 or n = 5 gives the second,
  // since min(5, 1) is 1. The script must not be empty: size() - 1 would wrap around and the index
  // would be out of range, so callers rule that out first. The result refers into the script, so
  // it is used while the fake's mu is held.
  return script[std::min<size_t>(static_cast<size_t>(n), script.size() - 1)];
}

}  // namespace

// Shared body of both install calls; `into` is the record vector of the calling kind and is
// guarded by mu. The request is recorded before any wait, so InstallCalls() already counts an
// install that is still held.
base::Result<::fa_v1::GenericReply> FakeCluster::Install(std::vector<::fa_v1::InstallNewSoftwareParams>& into,
                                                         const ::fa_v1::InstallNewSoftwareParams& req,
                                                         const char* done) {
  std::unique_lock l(mu);
  into.push_back(req);
  // An install that is already held wakes up here too, finds released_flag_ still false and goes
  // back to waiting.
  released_.notify_all();
  // The wait gives up mu while it blocks, so pings, other installs and InstallCalls() still get
  // through. released_flag_ is never set back, so after Release() later installs pass straight
  // through even with holdInstalls true.
  if (holdInstalls) released_.wait(l, [&] { return released_flag_; });
  // Read after the wait, so a held install answers with the installError in place when it is
  // released.
  if (!installError.empty()) return base::Error(installError);
  ::fa_v1::GenericReply r;
  r.set_message(done);
  return r;
}

base::Result<::fa_v1::GenericReply> FakeCluster::InstallNewVirelo(const base::ContextPtr&,
                                                                  const ::fa_v1::InstallNewSoftwareParams& req) {
  return Install(vireloInstalls, req, "Successfully installed new Virelo binaries");
}

base::Result<::fa_v1::GenericReply> FakeCluster::InstallNewAgent(const base::ContextPtr&,
                                                                 const ::fa_v1::InstallNewSoftwareParams& req) {
  auto done = Install(agentInstalls, req, "Successfully installed new merrow binaries");
  // Install has let go of mu by the time it returns, so the lock is taken afresh here; std::mutex
  // is not recursive, and holding it across the call would deadlock. Only `installed` changes:
  // `running` keeps the old version until StopAgent succeeds.
  if (done.ok()) {
    std::lock_guard l(mu);
    installed = req.softwareversion();
  }
  return done;
}

// Plays a stop followed by a restart. After an agent install of version "B" and a stop sent with
// running-since 7, GetAgentInfo reports "B" as both installed and running, since 7. A failing stop
// is still recorded but leaves the version and start time as they were and does not call the hook.
base::Result<::fa_v1::GenericReply> FakeCluster::StopAgent(const base::ContextPtr&,
                                                           const ::fa_v1::StopAgentParams& req) {
  std::function<void()> hook;
  {
    std::lock_guard l(mu);
    stops.push_back(req.runningsince());
    if (!stopError.empty()) return base::Error(stopError);
    running = installed;
    since = req.runningsince();
    // The hook is copied under the lock and called after it is released, so it may lock mu itself,
    // for instance by calling Release() or InstallCalls() or by changing the script.
    hook = onStop;
  }
  if (hook) hook();
  ::fa_v1::GenericReply r;
  r.set_message("Sent syscall to stop merrow");
  return r;
}

// The flag is set under mu, so an install cannot test it, miss the notification and then sleep on.
// It also covers installs that arrive later.
void FakeCluster::Release() {
  std::lock_guard l(mu);
  released_flag_ = true;
  released_.notify_all();
}

int FakeCluster::InstallCalls() {
  std::lock_guard l(mu);
  return static_cast<int>(vireloInstalls.size() + agentInstalls.size());
}

base::Result<::fa_v1::GenericReply> FakeCluster::PostInit(const base::ContextPtr&, const ::fa_v1::PostInitParams& req) {
  std::lock_guard l(mu);
  postInits.push_back(req);
  if (!postInitError.empty()) return base::Error(postInitError);
  ::fa_v1::GenericReply r;
  r.set_message("Successfully finished Brimlake post Virelo start");
  return r;
}

// Works without mu: the counter is atomic, and `reply` is only read here, so it must not be
// changed while calls can arrive. The call is not added to the shared call list.
base::Result<::fa_v1::GetAllNodesStatusReply> FakeMgmd::GetAllNodesStatus(const base::ContextPtr&,
                                                                          const ::fa_v1::Empty&) {
  ++calls;
  return reply;
}

base::Result<::fa_v1::GenericReply> FakeMgmd::Start(const base::ContextPtr&, const ::fa_v1::StartMgmdParams& req) {
  Note("Mgmd.Start");
  std::lock_guard l(mu);
  starts.push_back(req);
  if (startFails) return base::Error("mgmd unit failed");
  return Reply("Successfully started NDB_MGMd service");
}

base::Result<::fa_v1::GenericReply> FakeMgmd::Stop(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Note("Mgmd.Stop");
  std::lock_guard l(mu);
  ++stops;
  if (stopFails) return base::Error("mgmd unit failed to stop");
  return Reply("Successfully stopped NDB_MGMd service");
}

base::Result<::fa_v1::GetNodeStatusReply> FakeMgmd::GetNodeStatus(const base::ContextPtr&,
                                                                  const ::fa_v1::GetNodeStatusParams& req) {
  Note("Mgmd.GetNodeStatus");
  std::lock_guard l(mu);
  // Recorded before any failure, so the size of this vector is the number of calls so far, and
  // size - 1 is the script position from 0. That position is shared by all node ids: asking about
  // node 1 and then node 2 uses up the first two entries. Use statusOf for answers that depend on
  // the node.
  statusNodeIds.push_back(req.nodeid());
  // This check also keeps an empty script away from Nth.
  if (nodeStatus.empty() && !statusOf) return base::Error("mgm client unusable");
  ::fa_v1::GetNodeStatusReply r;
  r.mutable_message()->set_message("node status");
  // Three outcomes are possible: an error fails the call, nullopt answers a reply without live
  // information, and a status is sent together with statusVersion. statusOf takes precedence over
  // the script and runs with mu held, so it must not lock this fake's mu.
  base::Result<std::optional<fa_v1::SlotStatus>> status =
      statusOf ? statusOf(req.nodeid()) : Nth(nodeStatus, static_cast<int>(statusNodeIds.size()) - 1);
  if (!status.ok()) return status.error();
  if (*status) *r.mutable_slotliveinfo() = LiveInfo(**status, statusVersion);
  return r;
}

base::Result<::fa_v1::GenericReply> FakeMgmd::SaveConfigIni(const base::ContextPtr&, const ::fa_v1::ConfigIni& req) {
  Note("Mgmd.SaveConfigIni");
  std::lock_guard l(mu);
  // A failing save returns before the push, so savedConfigs holds only the configurations that
  // were accepted. Most other methods here record the request first and fail afterwards.
  if (saveFails) return base::Error("config.ini not writable");
  savedConfigs.push_back(req.configini());
  return Reply("Successfully saved config.ini");
}

base::Result<::fa_v1::GenericReply> FakeMgmd::ShutdownCluster(const base::ContextPtr&,
                                                              const ::fa_v1::ShutdownClusterParams& req) {
  Note("Mgmd.ShutdownCluster");
  std::lock_guard l(mu);
  shutdowns.push_back(req.ignorefailure());
  // Checked first, so a test that needs a particular error object gets it unchanged even when
  // shutdownFails is set as well.
  if (shutdownError) return *shutdownError;
  if (shutdownFails) return base::Error("mgm client failed to shut down");
  return Reply("Successfully shut down the Virelo cluster via the MGM client");
}

base::Result<::fa_v1::GenericReply> FakeMgmd::ChangeNode(const base::ContextPtr&,
                                                         const ::fa_v1::ChangeNodeParams& req) {
  Note("Mgmd.ChangeNode");
  std::lock_guard l(mu);
  nodeChanges.push_back(req);
  // The predicate sees the request and can fail one node id while others succeed. It runs with mu
  // held, so it must not lock this fake's mu; the request has already been added to nodeChanges.
  if (changeFails && changeFails(req)) return base::Error("failed applying single node change");
  return Reply(base::Sprintf("Successfully changed node id %d", req.nodeid()));
}

base::Result<::fa_v1::GenericReply> FakeNdbd::Start(const base::ContextPtr&, const ::fa_v1::StartNdbdParams& req) {
  Note("Ndbd.Start");
  std::lock_guard l(mu);
  starts.push_back(req);
  if (startFails) return base::Error("ndbd unit failed");
  return Reply("Successfully started ndbd");
}

base::Result<::fa_v1::GenericReply> FakeNdbd::Stop(const base::ContextPtr&, const ::fa_v1::Empty&) {
  Note("Ndbd.Stop");
  std::lock_guard l(mu);
  ++stops;
  if (stopFails) return base::Error("ndbd unit failed to stop");
  return Reply("Successfully stopped ndbd");
}

base::Result<::fa_v1::GenericReply> FakeMysqld::Start(const base::ContextPtr&,
                                                      const ::fa_v1::MySQLdStartParams& req) {
  Note("Mysqld.Start");
  std::lock_guard l(mu);
  starts.push_back(req);
  if (startFails) return base::Error("mysqld unit failed");
  return Reply("Successfully started MySQLd");
}

base::Result<::fa_v1::GenericReply> FakeMysqld::Stop(const base::ContextPtr&, const ::fa_v1::StopMySQLdParams& req) {
  Note("Mysqld.Stop");
  std::lock_guard l(mu);
  // The flag is only recorded. With stopFails set the call fails even when the request asks to
  // ignore failures.
  stops.push_back(req.ignorefailure());
  if (stopFails) return base::Error("mysqld unit failed to stop");
  return Reply("Successfully stopped MySQLd");
}

base::Result<::fa_v1::CheckMysqldStatusReply> FakeMysqld::CheckStatus(const base::ContextPtr&,
                                                                      const ::fa_v1::Empty&) {
  Note("Mysqld.CheckStatus");
  std::lock_guard l(mu);
  ++checks;
  // Calls that fail through checkFails also advance `checks`. If the first two checks fail that
  // way, the third reads position 2 of the script, or its last entry when the script is shorter.
  // An empty script fails here and so never reaches Nth.
  if (checkFails || readiness.empty()) return base::Error("status unit failed");
  ::fa_v1::CheckMysqldStatusReply r;
  r.set_status(Nth(readiness, checks - 1));
  r.mutable_message()->set_message("MySQLd status");
  return r;
}

base::Result<::fa_v1::ReregisterMySQLdConsulReply> FakeMysqld::ReregisterMySQLdConsul(const base::ContextPtr&,
                                                                                      const ::fa_v1::Empty&) {
  Note("Mysqld.ReregisterMySQLdConsul");
  std::lock_guard l(mu);
  ++reregistrations;
  // One switch fails both registration and deregistration. The attempt has been counted by then,
  // so the counters include failed calls.
  if (consulFails) return base::Error("consul unreachable");
  ::fa_v1::ReregisterMySQLdConsulReply r;
  r.set_consulstatus(reregistered);
  r.mutable_message()->set_message("re-registered");
  return r;
}

base::Result<::fa_v1::DeregisterMySQLdConsulReply> FakeMysqld::DeregisterMySQLdConsul(const base::ContextPtr&,
                                                                                      const ::fa_v1::Empty&) {
  Note("Mysqld.DeregisterMySQLdConsul");
  std::lock_guard l(mu);
  ++deregistrations;
  if (consulFails) return base::Error("consul unreachable");
  ::fa_v1::DeregisterMySQLdConsulReply r;
  r.set_consulstatus(deregistered);
  r.mutable_message()->set_message("deregistered");
  return r;
}

namespace {

// The scripted error of `method`, if any.
template <class Fake>
std::optional<base::Error> ScriptedError(const Fake& fake, const char* method) {
  auto it = fake.errors.find(method);
  if (it == fake.errors.end()) return std::nullopt;
  return base::Error(it->second);
}

}  // namespace

base::Result<::fa_v1::GenericReply> FakeMysqld::CreateUser(const base::ContextPtr&,
                                                           const ::fa_v1::CreateMysqlUserParams& req) {
  Note("Mysqld.CreateUser");
  std::lock_guard l(mu);
  users.push_back(req);
  if (auto e = ScriptedError(*this, "CreateUser")) return *e;
  return Reply(base::Sprintf("Created new user %s and granted privileges", req.username()));
}

base::Result<::fa_v1::GenericReply> FakeApi::BenchmarkConfiguration(const base::ContextPtr&,
                                                                    const ::fa_v1::ApiBenchmarkConfigParams& req) {
  Note("Api.BenchmarkConfiguration");
  std::lock_guard l(mu);
  configs.push_back(req);
  if (auto e = ScriptedError(*this, "BenchmarkConfiguration")) return *e;
  return Reply("Successfully configured benchmark files");
}

// ---- backups and restores ----

namespace {

// Notes the call, keeps its request and answers `done` or the scripted error
// of the method ("UploadBackup") or of the method for this backup id
// ("UploadBackup 6").
template <class Fake, class Req>
base::Result<::fa_v1::GenericReply> BackupCall(Fake& fake, const char* method, std::vector<Req>& into,
                                               const Req& req, uint32_t backupId, const char* done) {
  // Any type other than FakeNdbd is noted as "Mysqld.", so a third kind of fake would need its own
  // case here. The prefix also tells apart the RestoreMetadata calls that both services have.
  const std::string service = std::is_same_v<Fake, FakeNdbd> ? "Ndbd." : "Mysqld.";
  fake.Note((service + method).c_str());
  std::lock_guard l(fake.mu);
  into.push_back(req);
  // For UploadBackup of backup 6 the keys tried are "UploadBackup" and then "UploadBackup 6". An
  // error under the plain name hits every id and wins over one with an id; an error under
  // "UploadBackup 6" leaves backup 7 succeeding.
  for (const std::string& key : {std::string(method), std::string(method) + " " + std::to_string(backupId)}) {
    auto it = fake.errors.find(key);
    if (it != fake.errors.end()) return base::Error(it->second);
  }
  return Reply(done);
}

}  // namespace

base::Result<::fa_v1::GenericReply> FakeMgmd::CreateBackup(const base::ContextPtr&,
                                                           const ::fa_v1::CreateBackupParams& req) {
  Note("Mgmd.CreateBackup");
  std::lock_guard l(mu);
  backupIds.push_back(req.backupid());
  if (!backupError.empty()) return base::Error(backupError);
  return Reply("Finished native backup with backupId: " + std::to_string(req.backupid()));
}

base::Result<::fa_v1::GenericReply> FakeNdbd::DeleteBackup(const base::ContextPtr&, const ::fa_v1::BackupParams& req) {
  return BackupCall(*this, "DeleteBackup", deletes, req, req.backupid(), "Successfully deleted local Virelo backup");
}
base::Result<::fa_v1::GenericReply> FakeNdbd::UploadBackup(const base::ContextPtr&,
                                                           const ::fa_v1::UploadBackupParams& req) {
  return BackupCall(*this, "UploadBackup", uploads, req, req.backupparams().backupid(), "Successfully synced backup");
}
base::Result<::fa_v1::GenericReply> FakeNdbd::PrepareRestoreData(const base::ContextPtr&,
                                                                 const ::fa_v1::PrepareRestoreParams& req) {
  return BackupCall(*this, "PrepareRestoreData", prepares, req, req.backupparams().backupid(),
                    "Successfully prepared ndbd for restoring a backup");
}
// The backup id sits two messages deep in a restore request, inside the prepare parameters. The
// same request type serves RestoreData and RebuildIndexes, but each keeps its own record vector,
// so a test can tell the steps apart.
base::Result<::fa_v1::GenericReply> FakeNdbd::RestoreMetadata(const base::ContextPtr&,
                                                              const ::fa_v1::RestoreBackupParams& req) {
  return BackupCall(*this, "RestoreMetadata", metaRestores, req, req.prepareparams().backupparams().backupid(),
                    "Successfully restored Virelo metadata");
}
base::Result<::fa_v1::GenericReply> FakeNdbd::RestoreData(const base::ContextPtr&,
                                                          const ::fa_v1::RestoreBackupParams& req) {
  return BackupCall(*this, "RestoreData", dataRestores, req, req.prepareparams().backupparams().backupid(),
                    "Successfully restored backup on ndbd");
}
base::Result<::fa_v1::GenericReply> FakeNdbd::RebuildIndexes(const base::ContextPtr&,
                                                             const ::fa_v1::RestoreBackupParams& req) {
  return BackupCall(*this, "RebuildIndexes", indexRebuilds, req, req.prepareparams().backupparams().backupid(),
                    "Successfully rebuilt indexes");
}

base::Result<::fa_v1::BackupReply> FakeMysqld::BackupMetadata(const base::ContextPtr&,
                                                              const ::fa_v1::MySQLBackupParams& req) {
  base::Result<::fa_v1::GenericReply> done =
      BackupCall(*this, "BackupMetadata", metadataBackups, req, req.backupparams().backupid(),
                 "Successfully backed up MySQL metadata");
  if (!done.ok()) return done.error();
  // BackupCall has released mu by now, so it is taken again to read dumpedDatabases. The generic
  // reply becomes the message part of the fuller reply, and the names are added only on success.
  std::lock_guard l(mu);
  ::fa_v1::BackupReply r;
  *r.mutable_message() = *done;
  for (const std::string& name : dumpedDatabases) r.add_databasenames(name);
  return r;
}
base::Result<::fa_v1::GenericReply> FakeMysqld::PrepareRestoreBackupMetadata(
    const base::ContextPtr&, const ::fa_v1::MySQLdPrepareBackupRestoreParams& req) {
  return BackupCall(*this, "PrepareRestoreBackupMetadata", prepares, req, req.backupparams().backupid(),
                    "Successfully prepared MySQLd");
}
base::Result<::fa_v1::GenericReply> FakeMysqld::RestoreMetadata(const base::ContextPtr&,
                                                                const ::fa_v1::MySQLRestoreBackupParams& req) {
  return BackupCall(*this, "RestoreMetadata", metadataRestores, req, req.backupparams().backupid(),
                    "Successfully restored MySQL metadata");
}
base::Result<::fa_v1::GenericReply> FakeMysqld::RestoreBackedUpUsers(const base::ContextPtr&,
                                                                     const ::fa_v1::BackupParams& req) {
  return BackupCall(*this, "RestoreBackedUpUsers", userRestores, req, req.backupid(),
                    "Successfully restored MySQL users");
}
base::Result<::fa_v1::GenericReply> FakeMysqld::CheckAllTablesInSchema(const base::ContextPtr&, const ::fa_v1::Empty&) {
  // The request carries no data, so BackupCall records it in a throwaway vector and tableChecks
  // keeps the count instead. The id passed is 0, so "CheckAllTablesInSchema 0" works as an error
  // key beside the plain name.
  std::vector<::fa_v1::Empty> none;
  base::Result<::fa_v1::GenericReply> r =
      BackupCall(*this, "CheckAllTablesInSchema", none, ::fa_v1::Empty{}, 0, "Successfully checked all tables");
  std::lock_guard l(mu);
  // Counted whether or not the check failed, but only after BackupCall has finished.
  ++tableChecks;
  return r;
}

FakeFollowers::FakeFollowers() = default;
// Also fine after an explicit Stop(): servers_ is empty by then, and releasing the clusters again
// just sets a flag that is already true.
FakeFollowers::~FakeFollowers() { Stop(); }

// Returns the cluster fake for scripting; the other fakes of the host are reached through the
// accessors by the same n. All hosts use the same configured port and differ only in their
// loopback address.
FakeCluster& FakeFollowers::Start(int n) {
  const std::string host = raft::testing::LoopbackHost(n);
  auto cluster = std::make_shared<FakeCluster>();
  auto mgmd = std::make_shared<FakeMgmd>();
  auto ndbd = std::make_shared<FakeNdbd>();
  auto mysqld = std::make_shared<FakeMysqld>();
  auto api = std::make_shared<FakeApi>();
  // Host and list are filled in before the server starts, so no call can be served by a fake that
  // does not yet know them. FakeCluster is not a FakeHost, so it is left out and its calls do not
  // appear in the list.
  for (FakeHost* h : std::initializer_list<FakeHost*>{mgmd.get(), ndbd.get(), mysqld.get(), api.get()}) {
    h->host = host;
    h->list = list_;
  }
  const int port = std::stoi(configuration::GetString(configuration::GRPC_LISTEN_PORT));
  auto server = raft::testing::TestServer::Start(base::Logger::NewNop(), host, port,
                                                 [&](grpctools::GrpcServer& s) -> base::Status {
                                                   MERROW_RETURN_IF_ERROR(fa_v1::RegisterClusterServer(s, cluster));
                                                   MERROW_RETURN_IF_ERROR(fa_v1::RegisterMgmdServer(s, mgmd));
                                                   MERROW_RETURN_IF_ERROR(fa_v1::RegisterNdbdServer(s, ndbd));
                                                   MERROW_RETURN_IF_ERROR(fa_v1::RegisterMysqldServer(s, mysqld));
                                                   return fa_v1::RegisterApiServer(s, api);
                                                 });
  // EXPECT_TRUE marks the test as failed but lets the code run on. The fakes are therefore stored
  // below even without a server, which keeps the returned reference and the accessors valid.
  EXPECT_TRUE(server.ok()) << server.error().Text();
  if (server.ok()) {
    // The plain pointer is taken before the move; moving the unique_ptr into servers_ leaves the
    // server object where it is, so the pointer stays good until servers_ is cleared.
    server_of_[n] = server->get();
    servers_.push_back(std::move(*server));
  }
  clusters_[n] = cluster;
  mgmds_[n] = mgmd;
  ndbds_[n] = ndbd;
  mysqlds_[n] = mysqld;
  apis_[n] = api;
  return *cluster;
}

void FakeFollowers::Stop() {
  // Comes before the servers are stopped: a held install blocks its handler inside Install, and
  // this lets it finish.
  for (auto& [n, c] : clusters_) c->Release();
  for (auto& s : servers_) s->Stop();
  servers_.clear();
  // These pointers refer to servers just destroyed, so they go too. The maps of fakes are kept, so
  // a test can still read requests and counters after Stop().
  server_of_.clear();
}

void FakeFollowers::StopHost(int n) {
  auto it = server_of_.find(n);
  // A host that was never started, failed to start or was already stopped is ignored.
  if (it == server_of_.end()) return;
  it->second->Stop();
  // Only the lookup entry goes; the server object stays in servers_, and Stop() will call its Stop
  // again, so TestServer::Stop has to accept a second call. Held installs of this host are not
  // released here, unlike in Stop().
  server_of_.erase(it);
}

fa_v1::SlotLiveInfo LiveInfo(fa_v1::SlotStatus status, const std::string& version) {
  fa_v1::SlotLiveInfo i;
  i.set_status(status);
  i.set_runningvireloversion(version);
  return i;
}

}  // namespace merrow::base_actor::testing
