/*
 * Brings on-demand Virelo backups in line with the desired state: desired but unrecorded ones are
 * taken, recorded but undesired ones removed. In both actors IsActionRequired computes the
 * difference from the state it is given, while PerformAction obtains state through GetState,
 * computes it again and handles one backup at a time, returning at the first error. Creation dumps
 * SQL metadata, writes a metadata document naming the dumped databases, clears leftovers, takes
 * the native backup and has the data-node hosts upload it. Deletion clears the sink, then the
 * hosts. Both update the recorded list last, so a backup that failed midway still shows up as
 * outstanding work.
 */
#include "leader_actions/reconciliation_actions/backup_actors.h"

#include <chrono>
#include <map>
#include <optional>
#include <vector>

#include "base/format.h"
#include "base/scope_guard.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/backup_metadata.h"
#include "leader_actions/base_actor/follower_call.h"
#include "sinks/sink.h"
#include "state_manager/state_manager.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;
using agent_state::Backup;
using agent_state::Backups;
using base_actor::ActionOutput;
using base_actor::BaseActor;

// 63 minutes for the whole SQL metadata dump, which is a single follower call.
constexpr base::Duration kMysqlMetadataBackupLimit = 3780s;
constexpr base::Duration kWriteMetadataLimit = 300s;
constexpr base::Duration kNativeBackupLimit = 24h;
constexpr base::Duration kUploadLimit = 24h;
// Budget for one backup, not for a whole deletion run: PerformAction starts a new limit per
// backup, so two backups may take up to 6 hours together.
constexpr base::Duration kDeleteBackupLimit = 3h;
constexpr base::Duration kDeleteDatanodeCallLimit = 600s;

// The desired backups that are not recorded, in desired order, without the
// desired restore source.
Backups BackupsToCreate(BaseActor& base, const agent_state::PublicState& state) {
  // Without a desired state nothing has been asked for, so there is nothing to create.
  if (!state.DesiredState) return {};
  // A missing internal state or a missing list counts as no recorded backups, which makes every
  // desired backup a candidate.
  const Backups recorded = state.InternalState ? state.InternalState->OnDemandBackups.value_or(Backups{}) : Backups{};
  Backups toCreate = recorded.GetBackupsToCreate(state.DesiredState->OnDemandBackups.value_or(Backups{}));
  // Logged before the restore source is taken out, so this list can be longer than the one
  // returned.
  base.Log->Debugf("backupsToCreate disregarding backup to restore from: %+v", toCreate);
  // The backup being restored from is an input to the restore and must not be taken anew. With 1,
  // 2 and 3 desired, 1 recorded and 2 as the restore source, only 3 remains.
  if (state.DesiredState->RestoreFromBackup) toCreate = toCreate.RemoveId(state.DesiredState->RestoreFromBackup->Id);
  return toCreate;
}

// The recorded backups that are not desired, in recorded order.
Backups BackupsToDelete(const agent_state::PublicState& state) {
  if (!state.InternalState || !state.InternalState->OnDemandBackups) return {};
  // A missing desired state or list counts as empty, so every recorded backup is then due for
  // deletion.
  const Backups desired = state.DesiredState ? state.DesiredState->OnDemandBackups.value_or(Backups{}) : Backups{};
  return state.InternalState->OnDemandBackups->GetBackupsToDelete(desired);
}

// The active data-node slots of the stored config.ini, in its order.
config_virelo::NdbdSlots ActiveNdbdSlotsOf(const agent_state::InternalState& internal) {
  config_virelo::NdbdSlots active;
  if (!internal.ConfigIni) return active;
  for (const auto& slot : internal.ConfigIni->NdbdSlots) {
    // Only a stored value of exactly 1 counts as active; an unset or zero one drops the slot.
    // Slots with the values 1, 0, 1 yield the first and the third.
    if (slot.GetNodeActive() == 1) active.push_back(slot);
  }
  return active;
}

// ---- creation steps ----

base::Result<std::vector<std::string>> BackupMysqlMetadata(BaseActor& base, const std::optional<std::string>& ip,
                                                           const Backup& backup) {
  // State transformation tests get fixed names before the address is looked at, so they need no
  // running MySQL server.
  if (configuration::IsStateTransformationTest()) return std::vector<std::string>{"database1", "database2"};
  if (!ip) return base::Error("no started MySQL server was found to dump the SQL metadata");
  ::fa_v1::MySQLBackupParams req;
  FillBackupParams(backup, req.mutable_backupparams());
  req.set_targetfilename("schemata.sql");
  // Tells the MySQL host which databases the backup asks to have dumped with their metadata; the
  // names that come back in the reply are what the metadata document is built from.
  req.set_databaseswithmysqlmetadata(backup.DatabasesWithMySQLMetadata);
  base.Log->Infof("Backing up MySQL metadata with the following params: %+v", req.ShortDebugString());
  base::Result<::fa_v1::BackupReply> reply = base_actor::CallFollower<fa_v1::MysqldClient>(
      base, *ip, base.Walk(), kMysqlMetadataBackupLimit,
      [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.BackupMetadata(limit, req); });
  if (!reply.ok()) return reply.error();
  base_actor::LogFollowerReply(base, *ip, base_actor::ReplyText(*reply), base_actor::ReplyLog::kInfo);
  // Copied into a vector of its own because the reply is a local that ends with this function.
  std::vector<std::string> names(reply->databasenames().begin(), reply->databasenames().end());
  base.Log->Infof("Databases with separate MySQL metadata backup: %v", names);
  return names;
}

// Builds the metadata document from the active slots, the dumped database names and the backup,
// then stores it in the sink the backup names. It has no state transformation shortcut, unlike the
// steps around it, so such tests do reach the sink here.
base::Status WriteBackupMetadata(BaseActor& base, const config_virelo::NdbdSlots& slots,
                                 const std::vector<std::string>& databases, const Backup& backup) {
  base.Log->Infof("Writing backup metadata to sink");
  const std::string document =
      base_actor::EncodeBackupMetadata(base_actor::NewBackupMetadata(slots, databases, backup));
  base::Result<sinks::SinkPtr> sink = base.Sinks().GetSink(base.Log, backup);
  if (!sink.ok()) return sink.error();
  base::ContextPtr limit = base::Context::WithTimeout(base.Walk(), kWriteMetadataLimit);
  const std::string path = base_actor::GetMetadataRemoteFileTarget(**sink, backup);
  base.Log->Infof("Writing backup metadata file to %s", path);
  sinks::StringReader content(document);
  base::Status st = (*sink)->CopyToRemote(limit, content, path);
  // Cancelled before the status is examined, so the timeout context is released on success and on
  // failure alike.
  limit->Cancel();
  if (!st.ok()) return st;
  base.LogToUser("Finished writing backup metadata file");
  return base::Ok();
}

// One data-node host's Ndbd.DeleteBackup of the backup (600 s): its local
// native backup directory goes; one that is not there counts as removed.
base::Status DeleteBackupDatanode(BaseActor& base, const std::string& ip, const ::fa_v1::BackupParams& params) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  return base_actor::AskFollower<fa_v1::NdbdClient>(
      base, ip, base.Walk(), kDeleteDatanodeCallLimit,
      [&](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.DeleteBackup(limit, params); });
}

// Removes what an earlier attempt at this backup id left on the data-node
// hosts: the database refuses a native backup whose id already has files, so
// without this a creation that failed after its native backup could never
// be taken again. Every call has its own 600 s; the fan-out waits as long.
base::Status DeleteLeftoverLocalBackups(BaseActor& base, const std::vector<std::string>& hosts, const Backup& backup) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::BackupParams params;
  FillBackupParams(backup, &params);
  const uint32_t id = backup.Id;
  // The callback holds copies of the parameters and the id, so it does not refer to this
  // function's locals. It ignores the context it is handed, since DeleteBackupDatanode sets the
  // limit of its own call.
  return base_actor::FanOutWithin(base, hosts, base.Walk(), kDeleteDatanodeCallLimit,
                                  [params, id](BaseActor& self, const std::string& ip, const base::ContextPtr&) {
                                    self.Log->Infof("Deleting leftover local backup %d on data node host '%s'", id, ip);
                                    return DeleteBackupDatanode(self, ip, params);
                                  });
}

base::Status CreateNativeVireloBackup(BaseActor& base, const agent_state::PublicState& state, const Backup& backup) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  // Reads InternalState without a check: the caller must have filled it in, as
  // CreateBackupActor::PerformAction does before its loop.
  const std::vector<std::string> mgmds = state.InternalState->GetPingableMgmdIps(true);
  if (mgmds.empty()) return base::Error("no started management server is available to take the native backup");
  // The request goes to one management server only, the first in the list; the others are not
  // tried if it fails.
  const std::string& ip = mgmds.front();
  ::fa_v1::CreateBackupParams req;
  // Only the id is sent. The sink details are not needed until the data nodes upload.
  req.set_backupid(backup.Id);
  return base_actor::AskFollower<fa_v1::MgmdClient>(
      base, ip, base.Walk(), kNativeBackupLimit,
      [&](fa_v1::MgmdClient& c, const base::ContextPtr& limit) { return c.CreateBackup(limit, req); });
}

// The host's Ndbd.UploadBackup of the files of its first active data node,
// under the upload's limit.
base::Status UploadBackupPerNode(BaseActor& base, const std::string& ip, const config_virelo::NdbdSlots& slots,
                                 const Backup& backup, const base::ContextPtr& limit) {
  // Expects slots to contain the given host. UploadVireloBackup meets this by deriving its hosts
  // from the same slots it passes on.
  if (configuration::IsStateTransformationTest()) return base::Ok();
  int32_t nodeId = 0;
  for (const auto& slot : slots) {
    // The first match wins: with node 1 on host A, node 2 on B and node 3 on A, the request to A
    // carries node id 1.
    if (slot.GetHostname() == ip) {
      nodeId = static_cast<int32_t>(slot.GetNodeId());
      break;
    }
  }
  ::fa_v1::UploadBackupParams req;
  FillBackupParams(backup, req.mutable_backupparams());
  req.set_nodeid(nodeId);
  // Asks the data node to drop its local copy as part of the upload, so that files do not stay
  // behind under this backup id.
  req.set_purgelocal(true);
  // No duration is given for the call itself; the shared upload limit passed in bounds it, so all
  // hosts draw on the same 24 hours.
  return base_actor::AskFollower<fa_v1::NdbdClient>(
      base, ip, limit, std::nullopt,
      [&](fa_v1::NdbdClient& c, const base::ContextPtr& callLimit) { return c.UploadBackup(callLimit, req); });
}

base::Status UploadVireloBackup(BaseActor& base, const config_virelo::NdbdSlots& slots, const Backup& backup) {
  const std::vector<std::string> hosts = base_actor::ActiveNdbdHosts(slots);
  // The limit ends with the upload, so a failed host cancels the others.
  return base_actor::FanOutWithin(
      base, hosts, base.Walk(), kUploadLimit,
      [slots, backup](BaseActor& self, const std::string& ip, const base::ContextPtr& limit) {
        self.Log->Infof("Uploading Virelo backup in node %s", ip);
        base::Status st = UploadBackupPerNode(self, ip, slots, backup, limit);
        if (st.ok()) self.LogToUserf("Successfully uploaded Virelo backup from host '%s'", ip);
        return st;
      });
}

// ---- deletion steps ----

base::Status DeleteRemoteBackup(BaseActor& base, const base::ContextPtr& limit, const Backup& backup) {
  // The sink lookup and the directory name come before the test shortcut below, so state
  // transformation tests still exercise both and skip only the removal.
  base::Result<sinks::SinkPtr> sink = base.Sinks().GetSink(base.Log, backup);
  if (!sink.ok()) return sink.error();
  const std::string directory = sinks::GetBackupSinkBaseTarget(**sink, backup);
  base.Log->Infof("Deleting remote directory %s", directory);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  base::Status st = (*sink)->DeleteRemote(limit, directory);
  if (!st.ok()) {
    base.Log->Errorf("Failed to delete remote backup %s\t{\"error\": %q}", directory, st.error().Text());
    return st;
  }
  base.Log->Infof("Successfully deleted remote backup %s", directory);
  return base::Ok();
}

base::Status DeleteBackupDatanodes(BaseActor& base, const base::ContextPtr& limit,
                                   const std::vector<std::string>& hosts, const ::fa_v1::BackupParams& params) {
  // The given limit governs the fan-out as a whole, while each host's call also has the 600 s set
  // in DeleteBackupDatanode.
  return base_actor::FanOut(base, hosts, limit, [params](BaseActor& self, const std::string& ip) {
    self.Log->Infof("Deleting Virelo backup at node %s", ip);
    base::Status st = DeleteBackupDatanode(self, ip, params);
    if (st.ok()) self.Log->Infof("Successfully deleted Virelo backup at %s", ip);
    return st;
  });
}

}  // namespace

// The one place where a backup is turned into follower parameters, so dump, upload and delete
// requests all name the same id, sink type and encoded sink parameters. It is defined outside the
// unnamed namespace and after its first callers, which rely on the declaration in the header.
void FillBackupParams(const Backup& backup, ::fa_v1::BackupParams* params) {
  params->set_backupid(backup.Id);
  params->set_sinktype(backup.SinkType);
  params->set_sinkparameters(backup.SinkParameters.Encode());
}

// ---- CreateBackupActor ----

bool CreateBackupActor::IsActionRequired(const agent_state::PublicState& state) {
  const Backups toCreate = BackupsToCreate(Base(), state);
  if (toCreate.empty()) return false;
  Base().Log->Infof("It is requested to create the following backups: %+v", toCreate);
  return true;
}

// Runs the creation steps for each outstanding backup. Backups finished before a failure stay
// recorded; the failing one and those after it do not get recorded in this run.
ActionOutput CreateBackupActor::PerformAction() {
  LogToUser("Starting to create backup");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  // An absent internal state becomes an empty one, so the reference below and the unchecked access
  // in CreateNativeVireloBackup have something to refer to.
  if (!state->InternalState) state->InternalState = agent_state::InternalState{};
  const agent_state::InternalState& internal = *state->InternalState;

  base::Result<std::vector<std::string>> mysqlds =
      Base().LoadMySQLdWithServiceDiscovery(internal.GetStartedMysqldIps());
  std::optional<std::string> mysqld;
  // A failed or empty lookup is not reported here. It leaves the address unset, and
  // BackupMysqlMetadata turns that into an error once a backup has to be dumped.
  if (mysqlds.ok() && !mysqlds->empty()) mysqld = mysqlds->front();

  // The list is computed once from the state fetched above, so backups recorded during the loop do
  // not change what it walks over.
  for (const Backup& backup : BackupsToCreate(Base(), *state)) {
    Base().Log->Infof("Starting to create backup %+v", backup);
    base::Result<std::vector<std::string>> databases = BackupMysqlMetadata(Base(), mysqld, backup);
    if (!databases.ok()) {
      return {"", base::Errorf("failed to perform MySQL metadata backup; reason: %w", databases.error())};
    }
    // The same slots feed the metadata document, the leftover cleanup and the upload, so all three
    // agree on which data nodes belong to this backup.
    const config_virelo::NdbdSlots slots = ActiveNdbdSlotsOf(internal);
    if (base::Status st = WriteBackupMetadata(Base(), slots, *databases, backup); !st.ok()) {
      return {"", base::Errorf("failed writing backup metadata; reason: %w", st.error())};
    }
    // Has to come after the host list is known and before the native backup, which would be
    // refused while files with its id exist.
    if (base::Status st = DeleteLeftoverLocalBackups(Base(), base_actor::ActiveNdbdHosts(slots), backup); !st.ok()) {
      return {"", base::Errorf("failed to delete the leftover local backups with backupId %d on the data nodes; "
                               "reason: %w",
                               backup.Id, st.error())};
    }
    if (base::Status st = CreateNativeVireloBackup(Base(), *state, backup); !st.ok()) {
      return {"", base::Errorf("failed backing up Virelo; reason: %w", st.error())};
    }
    Base().Log->Infof("Finished taking native Virelo backup, will now let data nodes upload data to the sink");
    if (base::Status st = UploadVireloBackup(Base(), slots, backup); !st.ok()) {
      return {"", base::Errorf("error synchronizing Virelo native backup with backupId %d; reason: %w", backup.Id,
                               st.error())};
    }
    // Recording the backup is what takes it out of BackupsToCreate. Done any earlier, a failed
    // upload would leave it listed as existing and it would not be attempted again.
    if (base::Status st = Base().StateManager->AddCreatedBackup(backup); !st.ok()) {
      return {"", base::Errorf("failed to saving new backup to state; reason: %w", st.error())};
    }
    Base().LogToUserf("Successfully backed up Virelo and uploaded to %s", backup.SinkType);
  }
  return {"", std::nullopt};
}

// ---- DeleteBackupActor ----

bool DeleteBackupActor::IsActionRequired(const agent_state::PublicState& state) {
  const Backups toDelete = BackupsToDelete(state);
  if (toDelete.empty()) return false;
  Base().Log->Infof("it is requested to delete the following backups: %v", toDelete);
  return true;
}

ActionOutput DeleteBackupActor::PerformAction() {
  LogToUser("Starting to delete backups");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  // Unique addresses, so a host running several data nodes is asked once per backup. Without an
  // internal state the list is empty, but then BackupsToDelete is empty too.
  const std::vector<std::string> hosts =
      state->InternalState ? state->InternalState->GetVireloNodesFromIni().FilterNdbds().GetUniqueIps(true)
                           : std::vector<std::string>{};
  // Collects the ids for the closing message only. The map keeps them in ascending order, so
  // deleting 7 and then 3 is held as 3, 7; an early error return discards it.
  std::map<uint32_t, bool> deleted;
  for (const Backup& backup : BackupsToDelete(*state)) {
    base::ContextPtr limit = base::Context::WithTimeout(Base().Walk(), kDeleteBackupLimit);
    // Cancels the limit at the end of each iteration and on every early return. It refers to the
    // limit declared just above, which outlives it because locals are destroyed in reverse order.
    base::ScopeGuard cancel([&limit] { limit->Cancel(); });
    Base().Log->Infof("Deleting Virelo backup id %d", backup.Id);
    if (base::Status st = DeleteRemoteBackup(Base(), limit, backup); !st.ok()) {
      return {"", base::Errorf("failed to delete remote backup with ID: %d; reason: %w", backup.Id, st.error())};
    }
    Base().LogToUserf("Successfully removed remote backup with id '%d'", backup.Id);
    ::fa_v1::BackupParams params;
    FillBackupParams(backup, &params);
    // Runs only once the remote copy is gone, within whatever remains of this backup's 3 hours.
    if (base::Status st = DeleteBackupDatanodes(Base(), limit, hosts, params); !st.ok()) {
      return {"", base::Errorf("failed to delete backup %d from Virelo datanodes; reason: %w", backup.Id, st.error())};
    }
    LogToUser("Successfully removed backup on datanodes");
    // Dropping the record ends the work on this backup, so it must follow both removals: without
    // the record, BackupsToDelete would no longer return a backup whose files remain on some host.
    if (base::Status st = Base().StateManager->RemoveDeletedBackup(backup); !st.ok()) {
      return {"", base::Errorf("failed to removing deleted backup from internal state; reason: %w", st.error())};
    }
    deleted[backup.Id] = true;
  }
  return {base::Sprintf("Successfully deleted Virelo backup with ids %v", deleted), std::nullopt};
}

}  // namespace merrow::reconciliation_actions
