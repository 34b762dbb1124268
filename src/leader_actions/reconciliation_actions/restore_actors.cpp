#include "leader_actions/reconciliation_actions/restore_actors.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/client.h"
#include "leader_actions/base_actor/backup_metadata.h"
#include "leader_actions/base_actor/follower_call.h"
#include "leader_actions/reconciliation_actions/backup_actors.h"
#include "sinks/sink.h"
#include "state_manager/state_manager.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;
using agent_state::Backup;
using base_actor::ActionOutput;
using base_actor::BackupAssignment;
using base_actor::BaseActor;

constexpr base::Duration kPrepareMysqldCallLimit = 1200s;
constexpr base::Duration kPrepareMysqldsLimit = 1800s;
constexpr base::Duration kPrepareNdbdCallLimit = 600s;
constexpr base::Duration kPrepareNdbdsLimit = 18000s;
constexpr base::Duration kRestoreDataCallLimit = 36000s;
constexpr base::Duration kTableChecksLimit = 180s;

bool RestoreWanted(const agent_state::PublicState& state) {
  if (!state.DesiredState || !state.DesiredState->RestoreFromBackup) return false;
  const std::optional<Backup> restored =
      state.InternalState ? state.InternalState->RestoredFromBackup : std::optional<Backup>{};
  return !restored || restored->Id != state.DesiredState->RestoreFromBackup->Id;
}

config_virelo::NdbdSlots RestoreNdbdSlots(const agent_state::InternalState& internal) {
  return internal.ConfigIni ? internal.ConfigIni->NdbdSlots : config_virelo::NdbdSlots{};
}

// The first active MySQL-server slot of each host, in config.ini order.
config_virelo::Slots RestoreMysqldSlots(const agent_state::InternalState& internal) {
  if (!internal.ConfigIni) return {};
  return internal.ConfigIni->MysqldSlots.ToIntf().FilterByActive().FilterByUniqueIpsPerType();
}

std::vector<std::string> RestoreMysqldHosts(const agent_state::InternalState& internal) {
  return RestoreMysqldSlots(internal).GetUniqueIps();
}

std::vector<int32_t> AssignedTo(const BackupAssignment& assignment, const std::string& host) {
  auto it = assignment.find(host);
  return it == assignment.end() ? std::vector<int32_t>{} : it->second;
}

::fa_v1::RestoreBackupParams RestoreRequest(const ::fa_v1::BackupParams& params, const std::vector<int32_t>& ids,
                                            const std::string& connectString) {
  ::fa_v1::RestoreBackupParams req;
  *req.mutable_prepareparams()->mutable_backupparams() = params;
  for (int32_t id : ids) req.mutable_prepareparams()->add_backupnodeids(id);
  req.set_mgmconnectionstring(connectString);
  return req;
}

// One call on `ip`, its reply logged. Under state-transformation test mode
// nothing is called.
template <class C, class Call>
base::Status CallRestoreHost(BaseActor& base, const std::string& ip, const base::ContextPtr& ctx,
                             std::optional<base::Duration> timeout, Call call) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  return base_actor::AskFollower<C>(base, ip, ctx, timeout, call);
}

// ---- preparation steps ----

// Each host's call has its own limit from the walk; the fan-out's limit only
// ends the wait for them.
base::Status PrepareMySQLds(BaseActor& base, const std::vector<std::string>& hosts,
                            const ::fa_v1::BackupParams& params) {
  ::fa_v1::MySQLdPrepareBackupRestoreParams req;
  *req.mutable_backupparams() = params;
  req.set_fetchbackup(true);
  return base_actor::FanOutWithin(
      base, hosts, base.Walk(), kPrepareMysqldsLimit,
      [req](BaseActor& self, const std::string& ip, const base::ContextPtr&) {
        self.Log->Infof("Preparing MySQLd backup restore on host '%s'", ip);
        base::Status st = CallRestoreHost<fa_v1::MysqldClient>(
            self, ip, self.Walk(), kPrepareMysqldCallLimit,
            [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) {
              return c.PrepareRestoreBackupMetadata(limit, req);
            });
        if (st.ok()) self.LogToUserf("Prepared MySQLd on host '%s' to restore the backup", ip);
        return st;
      });
}

base::Status DownloadRestoreDataOnNdbds(BaseActor& base, const std::vector<std::string>& hosts,
                                        const BackupAssignment& assignment, const ::fa_v1::BackupParams& params) {
  return base_actor::FanOutWithin(
      base, hosts, base.Walk(), kPrepareNdbdsLimit,
      [assignment, params](BaseActor& self, const std::string& ip, const base::ContextPtr&) {
        self.Log->Infof("Preparing ndbd backup restore on data node host '%s'", ip);
        const std::vector<int32_t> ids = AssignedTo(assignment, ip);
        self.Log->Debugf("Sending data node host '%s' backupNodeIds %v", ip, ids);
        ::fa_v1::PrepareRestoreParams req;
        *req.mutable_backupparams() = params;
        for (int32_t id : ids) req.add_backupnodeids(id);
        base::Status st = CallRestoreHost<fa_v1::NdbdClient>(
            self, ip, self.Walk(), kPrepareNdbdCallLimit,
            [&](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.PrepareRestoreData(limit, req); });
        if (st.ok()) self.LogToUserf("Prepared data node on host '%s' to restore the backup", ip);
        return st;
      });
}

// ---- restore steps ----

base::Status RestoreBackupDataParallel(BaseActor& base, const std::vector<std::string>& hosts,
                                       const BackupAssignment& assignment, const ::fa_v1::BackupParams& params,
                                       const std::string& connectString) {
  base.LogToUser("Restoring Virelo binary backup on data nodes in parallel");
  return base_actor::FanOutWithin(
      base, hosts, base.Walk(), configuration::GetDuration(configuration::TIMEOUT_VIRELO_NDBD_RESTORE_DATA),
      [assignment, params, connectString](BaseActor& self, const std::string& ip, const base::ContextPtr&) {
        const std::vector<int32_t> ids = AssignedTo(assignment, ip);
        if (ids.empty()) {
          self.Log->Infof("Ndbd host '%s' will not restore any backup as it has not been assigned any backup fragment",
                          ip);
          return base::Ok();
        }
        self.Log->Infof("Restoring Virelo binary backup from previous node ids %v via ndbd host '%s'", ids, ip);
        const ::fa_v1::RestoreBackupParams req = RestoreRequest(params, ids, connectString);
        base::Status st = CallRestoreHost<fa_v1::NdbdClient>(
            self, ip, self.Walk(), kRestoreDataCallLimit,
            [&](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.RestoreData(limit, req); });
        if (st.ok()) self.Log->Infof("Successfully restored binary backup fragments %v via ndbd host '%s'", ids, ip);
        return st;
      });
}

// The table checks run under the fan-out's own limit.
base::Status ExecuteMySQLdsPostBackupRestore(BaseActor& base, const std::vector<std::string>& hosts) {
  return base_actor::FanOutWithin(
      base, hosts, base.Walk(), kTableChecksLimit,
      [](BaseActor& self, const std::string& ip, const base::ContextPtr& limit) {
        self.Log->Infof("Executing MySQL post backup restore actions on host '%s'", ip);
        base::Status st = CallRestoreHost<fa_v1::MysqldClient>(
            self, ip, limit, std::nullopt, [&](fa_v1::MysqldClient& c, const base::ContextPtr& callLimit) {
              return c.CheckAllTablesInSchema(callLimit, ::fa_v1::Empty{});
            });
        if (st.ok()) {
          self.Log->Infof("Finished running post-backup restore actions on host '%s'", ip);
          self.LogToUserf("Executed MySQL post backup restore actions on host '%s'", ip);
        }
        return st;
      });
}

// The output of a restore that failed once data may have been loaded: the
// failed step for the user with the news that the cluster holds a partial
// restore, and the whole error for the developer. Nothing of it is undone,
// and the next walk runs the restore from its first step again, into the
// tables and SQL metadata that are there already: only a cleaned cluster can
// be restored.
ActionOutput PartialRestoreFailure(const Backup& backup, base::Error err) {
  ActionOutput out{"", std::move(err)};
  out.UserMessage = base::Sprintf(
      "%s; the cluster now holds a partial restore of backup %d: the data loaded so far stays, and the cluster "
      "must be cleaned before a restore can succeed",
      out.GetUserMessage(), backup.Id);
  return out;
}

}  // namespace

// ---- PrepareRestoreBackupActor ----

bool PrepareRestoreBackupActor::IsActionRequired(const agent_state::PublicState& state) { return RestoreWanted(state); }

ActionOutput PrepareRestoreBackupActor::PerformAction() {
  LogToUser("Starting to prepare the restoration of a backup");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  if (!state->DesiredState || !state->DesiredState->RestoreFromBackup) return {"", std::nullopt};
  if (!state->InternalState) state->InternalState = agent_state::InternalState{};
  const Backup backup = *state->DesiredState->RestoreFromBackup;
  Base().Log->Infof("Preparing to restore backup %v", backup);

  base::Result<sinks::SinkPtr> sink = Base().Sinks().GetSink(Base().Log, backup);
  if (!sink.ok()) return {"", base::Errorf("failed getting sink; reason: %w", sink.error())};
  base::Result<base_actor::VireloBackupMetadata> metadata = Base().FetchBackupMetadata(**sink, backup);
  if (!metadata.ok()) {
    return {"", base::Errorf("failed to load backup metadata for backup %d; reason: %w", backup.Id, metadata.error())};
  }
  ::fa_v1::BackupParams params;
  FillBackupParams(backup, &params);

  LogToUser("Preparing MySQLds to restore backup");
  if (base::Status st = PrepareMySQLds(Base(), RestoreMysqldHosts(*state->InternalState), params); !st.ok()) {
    return {"", base::Errorf("failed to prepare MySQLd nodes to restore backup; reason: %w", st.error())};
  }

  LogToUser("Preparing ndbds to restore backup");
  const config_virelo::NdbdSlots ndbds = RestoreNdbdSlots(*state->InternalState);
  const BackupAssignment assignment = base_actor::AssignBackupIdsToHosts(ndbds, metadata->VireloDatanodesId);
  for (const auto& [host, ids] : assignment) {
    Base().Log->Infof("Ndbd on host '%s' will restore backup from node ids %v", host, ids);
  }
  if (assignment.empty()) {
    return {"", base::Errorf("generated backup assignments for backup id %d is empty", backup.Id)};
  }

  LogToUser("Downloading backup data on data node hosts to prepare for restoration");
  if (base::Status st = DownloadRestoreDataOnNdbds(Base(), base_actor::ActiveNdbdHosts(ndbds), assignment, params);
      !st.ok()) {
    return {"", base::Errorf("failed to prepare data nodes to restore backup; reason: %w", st.error())};
  }
  Base().Log->Infof("Finished downloading backup data onto data node hosts in preparation of restoring the backup");

  if (base::Status st = Base().StateManager->AddCreatedBackup(backup); !st.ok()) {
    return {"",
            base::Errorf("failed saving the restore backup to OnDemandBackups in the state; reason: %w", st.error())};
  }
  return {"Finished preparing to restore the backup", std::nullopt};
}

// ---- RestoreBackupActor ----

bool RestoreBackupActor::IsActionRequired(const agent_state::PublicState& state) { return RestoreWanted(state); }

ActionOutput RestoreBackupActor::PerformAction() {
  LogToUser("Starting to restore a backup");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  if (!state->DesiredState || !state->DesiredState->RestoreFromBackup) return {"", std::nullopt};
  if (!state->InternalState) state->InternalState = agent_state::InternalState{};
  const agent_state::InternalState& internal = *state->InternalState;
  const Backup backup = *state->DesiredState->RestoreFromBackup;
  ::fa_v1::BackupParams params;
  FillBackupParams(backup, &params);

  base::Result<sinks::SinkPtr> sink = Base().Sinks().GetSink(Base().Log, backup);
  if (!sink.ok()) return {"", base::Errorf("failed getting sink; reason: %w", sink.error())};
  base::Result<base_actor::VireloBackupMetadata> metadata = Base().FetchBackupMetadata(**sink, backup);
  if (!metadata.ok()) {
    // The cause belongs in the text itself, so that the user sees it.
    return {"", base::Error(base::Sprintf("failed to load backup metadata for backup %d; reason: %s", backup.Id,
                                          metadata.error().Text()))};
  }

  const std::string connectString = internal.ConfigIni ? internal.ConfigIni->GetMgmConnectionString() : "";
  const config_virelo::NdbdSlots ndbds = RestoreNdbdSlots(internal);
  const BackupAssignment assignment = base_actor::AssignBackupIdsToHosts(ndbds, metadata->VireloDatanodesId);
  for (const auto& [host, ids] : assignment) {
    Base().Log->Infof("The data node on host '%s' will restore backup from previous node ids %v", host, ids);
  }
  const std::vector<std::string> ndbdHosts = base_actor::ActiveNdbdHosts(ndbds);
  if (ndbdHosts.empty()) {
    return {"", base::Errorf("no active data node host was found to restore backup %d on", backup.Id)};
  }
  const std::string& first = ndbdHosts.front();

  // From here on a failure may leave data behind in the cluster.
  Base().Log->Debugf("Restoring Virelo metadata on host '%s'", first);
  const ::fa_v1::RestoreBackupParams firstRequest =
      RestoreRequest(params, AssignedTo(assignment, first), connectString);
  Base().Log->Infof("Restore metadata parameters: %s", firstRequest.ShortDebugString());
  base::Status st = CallRestoreHost<fa_v1::NdbdClient>(Base(), first, Base().Walk(),
                                   configuration::GetDuration(configuration::TIMEOUT_VIRELO_RESTORE_META),
                                   [&](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.RestoreMetadata(limit, firstRequest); });
  if (!st.ok())
    return PartialRestoreFailure(backup, base::Errorf("failed to restore Virelo metadata; reason: %w", st.error()));
  Base().Log->Infof("Finished restoring Virelo metadata at Node %s", first);

  st = RestoreBackupDataParallel(Base(), ndbdHosts, assignment, params, connectString);
  if (!st.ok()) {
    return PartialRestoreFailure(backup,
                                 base::Errorf("failed to restore Virelo binary backup; reason: %w", st.error()));
  }
  Base().Log->Infof("Finished restoring Virelo binary backup");

  Base().Log->Infof("Rebuilding indexes on ndbd host '%s'", first);
  st = CallRestoreHost<fa_v1::NdbdClient>(Base(), first, Base().Walk(),
                                   configuration::GetDuration(configuration::TIMEOUT_VIRELO_REBUILD_INDEXES),
                                   [&](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.RebuildIndexes(limit, firstRequest); });
  if (!st.ok()) return PartialRestoreFailure(backup, base::Errorf("failed to rebuild indexes; reason: %w", st.error()));
  Base().Log->Infof("Finished rebuilding indexes");

  const config_virelo::Slots mysqldSlots = RestoreMysqldSlots(internal);
  for (const config_virelo::SlotPtr& slot : mysqldSlots) {
    st = Base().RestartSlot(*slot);
    if (!st.ok()) {
      return PartialRestoreFailure(
          backup, base::Errorf("failed executing a rolling restart of node type %s on host %s; reason: %w", "mysqld",
                               slot->GetHostname(), st.error()));
    }
  }
  const std::vector<std::string> mysqldHosts = mysqldSlots.GetUniqueIps();
  if (mysqldHosts.empty()) {
    return PartialRestoreFailure(
        backup,
        base::Errorf("no active MySQL server host was found to restore the SQL metadata of backup %d", backup.Id));
  }

  Base().Log->Infof("Restoring MySQL metadata (views, procedures) at Node %s", mysqldHosts.front());
  ::fa_v1::MySQLRestoreBackupParams metadataRequest;
  *metadataRequest.mutable_backupparams() = params;
  metadataRequest.set_targetfilename("schemata.sql");
  for (const std::string& name : metadata->Databases) metadataRequest.add_databasenames(name);
  st = CallRestoreHost<fa_v1::MysqldClient>(Base(), mysqldHosts.front(), Base().Walk(),
                                   configuration::GetDuration(configuration::TIMEOUT_MYSQL_RESTORE_METADATA),
                                   [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.RestoreMetadata(limit, metadataRequest); });
  if (!st.ok()) {
    return PartialRestoreFailure(
        backup, base::Errorf("failed to restore MySQL metadata (views, procedures); reason: %w", st.error()));
  }
  Base().Log->Infof("Finished restoring MySQL metadata on host '%s'", mysqldHosts.front());

  const std::vector<std::string> started = internal.GetStartedMysqldIps();
  if (started.empty()) {
    return PartialRestoreFailure(
        backup, base::Errorf("no started MySQL server was found to restore the users of backup %d", backup.Id));
  }
  Base().Log->Infof("Restoring MySQL users at node %s", started.front());
  st = CallRestoreHost<fa_v1::MysqldClient>(Base(), started.front(), Base().Walk(),
                                   configuration::GetDuration(configuration::TIMEOUT_MYSQL_RESTORE_USERS),
                                   [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.RestoreBackedUpUsers(limit, params); });
  if (!st.ok())
    return PartialRestoreFailure(backup, base::Errorf("failed to restore MySQL users; reason: %w", st.error()));
  LogToUser("Finished restoring MySQL users");

  LogToUser("Executing MySQL post backup restore actions on all MySQLd hosts");
  st = ExecuteMySQLdsPostBackupRestore(Base(), mysqldHosts);
  if (!st.ok()) {
    return PartialRestoreFailure(
        backup, base::Errorf("failed to execute MySQL post backup restore actions; reason: %w", st.error()));
  }

  if (base::Status saved = Base().StateManager->SetRestoredFromBackup(backup); !saved.ok()) {
    return PartialRestoreFailure(
        backup, base::Errorf("failed to save 'RestoredFromBackupid' in internal state; reason: %w", saved.error()));
  }
  return {"Successfully restored backup", std::nullopt};
}

}  // namespace merrow::reconciliation_actions
