/*
 * Runs the ndbmtd service of a data node and moves its Virelo backups out and back in. A backup
 * goes from the local directory to a sink in UploadBackup; for a restore, PrepareRestoreData
 * brings the files of each backup node into staging directories, and ndb_restore then reads them
 * in three phases. The caller keeps the order: metadata without indexes, then the data, then the
 * indexes. The calls share no progress in memory, so what links them is the files on disk, the
 * configuration and the backup and node ids in each request.
 */
#include "follower_actions/fa_v1/ndbds/ndbd_server.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/detached.h"
#include "base/format.h"
#include "base/mutex.h"
#include "base/os_error.h"
#include "base/path.h"
#include "base/scope_guard.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/common/common.h"
#include "follower_actions/fa_v1/common/node_service.h"
#include "sinks/sink.h"

namespace merrow::ndbds {

namespace {

using namespace std::chrono_literals;
using fa_v1::common::Internal;
using fa_v1::common::InvalidArgument;

// Used for the environment file as well as for the start and stop commands, so that all of them
// refer to the same service.
constexpr std::string_view kServiceName = "ndbmtd";

// Compiled on the first call and kept until the program ends, which is why Configure can hand out
// its address. The pattern takes in the value after the key, so a match covers the whole old
// setting.
const base::Regex& regexNdbdNodeId() {
  static const base::Regex re = base::Regex::MustCompile("NDB_NDBD_NODE_ID=.*");
  return re;
}

::fa_v1::GenericReply Reply(std::string message) {
  ::fa_v1::GenericReply r;
  r.set_message(std::move(message));
  return r;
}

// ndb_restore of the installed database version, below the brim service
// directory (/srv/brim/mysql/bin/ndb_restore by default).
std::string NdbRestorePath() {
  return base::path::Join(configuration::GetString(configuration::BRIM_SERVICE_DIR), "mysql/bin/ndb_restore");
}

// The request checks of the three restore phases, in order.
base::Status checkRestoreParams(const ::fa_v1::RestoreBackupParams& req, bool checkBackupId) {
  // Reading an unset protobuf message gives its defaults instead of failing, so a missing part
  // would otherwise look like backup id 0 or an empty node list.
  if (!req.has_prepareparams()) return InvalidArgument("PrepareParams cannot be nil");
  const ::fa_v1::PrepareRestoreParams& prepare = req.prepareparams();
  if (!prepare.has_backupparams()) return InvalidArgument("BackupParams cannot be nil");
  // Only RestoreData asks for this check; RestoreMetadata and RebuildIndexes pass false.
  if (checkBackupId && prepare.backupparams().backupid() == 0) return InvalidArgument("BackupId cannot be empty");
  // RestoreMetadata and RebuildIndexes read backupnodeids(0) without a further test and rely on
  // this line.
  if (prepare.backupnodeids_size() == 0) return InvalidArgument("BackupNodeIds cannot be empty");
  // The connection string becomes an argument of ndb_restore (empty: the
  // program's own default).
  if (!req.mgmconnectionstring().empty()) {
    base::Status st = fa_v1::common::CheckConnectionString("mgmConnectionString", req.mgmconnectionstring());
    if (!st.ok()) return InvalidArgument(st.error().Text());
  }
  return base::Ok();
}

// ndb_restore for one backup node: the connection, node, backup and staging
// directory arguments, then the phase's own.
base::Result<utils::SystemCommand> ndbRestoreCommand(const base::ContextPtr& ctx,
                                                     const ::fa_v1::RestoreBackupParams& req, int32_t node,
                                                     const std::string& dir, std::vector<std::string> phase,
                                                     utils::OutputOption output) {
  const uint32_t backupId = req.prepareparams().backupparams().backupid();
  // ndb_restore reads what the staging directory holds: it must be the
  // agent's own.
  if (base::Status own = fa_v1::common::CheckStagingDirectory(backupId, "virelo/" + std::to_string(node)); !own.ok()) {
    return own.error();
  }
  // For node 3 of backup 7 the list holds --nodeid=3 and --backupid=7, with the phase's own
  // options at the end. The node is the one that wrote the backup files, and together with the
  // backup id it tells ndb_restore which files to open in the directory.
  std::vector<std::string> args = {
      base::Sprintf("--ndb-connectstring=%s", req.mgmconnectionstring()),
      base::Sprintf("--nodeid=%d", node),
      base::Sprintf("--backupid=%d", backupId),
      base::Sprintf("--backup-path=%s", dir),
  };
  for (std::string& a : phase) args.push_back(std::move(a));
  return utils::CreateSystemCommand(utils::WithExecutable(NdbRestorePath()),
                                    utils::WithArguments(std::move(args)), utils::WithContext(ctx),
                                    utils::WithOutputOption(output));
}

// The results of the download tasks of one PrepareRestoreData call. Shared
// by the call and its tasks, so a task that ends after the call has
// returned still has somewhere to put its result.
struct DownloadResults {
  base::Mutex mu;
  base::CondVar cv;
  // Results stand in the order in which the tasks end, not in the order of the nodes, and do not
  // say which node they belong to.
  std::deque<base::Status> results GUARDED_BY(mu);

  void Put(base::Status s) {
    {
      // The inner block releases the mutex before the notification, so that a woken waiter does
      // not run straight into a lock still held here.
      base::MutexLock l(mu);
      results.push_back(std::move(s));
    }
    cv.notify_all();
  }
};

// Downloads backup node `node`'s files into its staging directory with a
// sink of its own.
base::Status fetchBinaryBackup(const base::LoggerPtr& log, sinks::SinkFactory& sinks, const base::ContextPtr& ctx,
                               const agent_state::Backup& backup, int32_t node) {
  base::Result<sinks::SinkPtr> sink = sinks.GetSink(log, backup);
  if (!sink.ok()) return sink.error();
  // The two hours count from the start of this task and hold for one node. The parent is the
  // call's context, so the download also ends when the call is cancelled or returns.
  const base::ContextPtr taskCtx = base::Context::WithTimeout(ctx, 2h);
  const std::string source = sinks::GetVireloBackupSinkBaseTarget(**sink, backup, node);
  // The staging directory has to be ready before the copy writes into it. It is prepared only once
  // a sink exists, so an unusable sink leaves the disk untouched.
  base::Result<std::string> staging =
      fa_v1::common::PrepareStagingDirectory(backup.Id, "virelo/" + std::to_string(node));
  if (!staging.ok()) return staging.error();
  // RestoreMetadata and RebuildIndexes get their directory from this same function, which is how
  // they find the files downloaded here.
  const std::string destination = fa_v1::common::VireloBackupStagingDirectory(backup.Id, node);
  base::Status copied = (*sink)->CopyToLocal(taskCtx, source, destination);
  if (!copied.ok()) log->Errorf("Failed to download backup binary fragment; error: %v", copied.error());
  return copied;
}

// Formats the ids for the log, separated by blanks: 1, 2 and 5 give "[1 2 5]", and no ids give
// "[]".
std::string nodeList(const std::vector<int32_t>& nodes) {
  std::string out = "[";
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (i > 0) out += " ";
    out += std::to_string(nodes[i]);
  }
  return out + "]";
}

}  // namespace

NdbdServer::NdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor, std::shared_ptr<sinks::SinkFactory> sinks)
    : Log(std::move(log)), executor_(std::move(executor)), sinks_(std::move(sinks)) {}

std::shared_ptr<NdbdServer> NewNdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor,
                                          std::shared_ptr<sinks::SinkFactory> sinks) {
  return std::make_shared<NdbdServer>(std::move(log), std::move(executor), std::move(sinks));
}

// Makes all checks first, then rewrites the environment file and at last creates the node's data
// directory. A rejected request therefore changes nothing on disk, while a failure to create the
// directory leaves the new environment file in place.
base::Status NdbdServer::Configure(const base::ContextPtr&, const ::fa_v1::StartNdbdParams& req) {
  Log->Infof("starting to configure ndbd");
  // An unset number in the request reads as 0, so a forgotten id gets a message of its own before
  // the general check of the id.
  if (req.nodeid() == 0) return InvalidArgument("nodeId cannot be 0");
  if (auto id = fa_v1::common::CheckNodeId(req.nodeid()); !id.ok()) return InvalidArgument(id.error().Text());
  if (req.mgmconnectionstring().empty()) return InvalidArgument("mgmConnectionString cannot be empty");
  // The value is written into a file of KEY=value lines, where a line break in it would begin
  // another setting.
  base::Status line = fa_v1::common::CheckSingleLine("mgmConnectionString", req.mgmconnectionstring());
  if (!line.ok()) return InvalidArgument(line.error().Text());
  base::Status hosts = fa_v1::common::CheckConnectionString("mgmConnectionString", req.mgmconnectionstring());
  if (!hosts.ok()) return InvalidArgument(hosts.error().Text());

  fa_v1::common::EnvFileValues env;
  env.serviceName = std::string(kServiceName);
  env.initial = req.initial();
  env.mgmConnectionString = req.mgmconnectionstring();
  env.nodeIdKey = "NDB_NDBD_NODE_ID";
  // Only the address is stored; the pattern it points to is the static one above and outlives
  // `env`.
  env.nodeIdPattern = &regexNdbdNodeId();
  env.nodeId = req.nodeid();
  MERROW_RETURN_IF_ERROR(fa_v1::common::RewriteEnvFile(
      *executor_, Log, configuration::GetString(configuration::NDBD_ENV_VARIABLES_FILE), env));

  return fa_v1::common::CreateNodeDirectory(*executor_, Log,
                                            configuration::GetString(configuration::VIRELO_DATA_DIR_NDBD),
                                            configuration::GetString(configuration::VIRELO_DATA_DIR));
}

// Allows the service command 15 minutes, or less if the caller's context ends sooner. Start calls
// it only after Configure has succeeded, so the service is not started on settings that were
// rejected or only partly written.
base::Status NdbdServer::startNdbd(const base::ContextPtr& ctx) {
  const base::ContextPtr stepCtx = base::Context::WithTimeout(ctx, 900s);
  base::Result<utils::SystemCommand> cmd = fa_v1::common::ServiceUnitCommand("start", kServiceName, stepCtx);
  if (!cmd.ok()) return cmd.error();
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return out.error();
  return base::Ok();
}

base::Result<::fa_v1::GenericReply> NdbdServer::Start(const base::ContextPtr& ctx,
                                                      const ::fa_v1::StartNdbdParams& req) {
  base::Status configured = Configure(ctx, req);
  if (!configured.ok()) return Internal(base::Sprintf("failed to configure ndbd; reason: %v", configured.error()));
  base::Status started = startNdbd(ctx);
  if (!started.ok()) return base::Errorf("failed to start ndbd; reason: %w", started.error());
  return Reply("Successfully started ndbd service");
}

base::Result<::fa_v1::GenericReply> NdbdServer::Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty&) {
  // Stopping may take an hour, four times as long as starting.
  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 3600s);
  base::Result<utils::SystemCommand> cmd = fa_v1::common::ServiceUnitCommand("stop", kServiceName, callCtx);
  if (!cmd.ok()) return base::Errorf("failed to stop ndbd. Could not construct command; reason: %w", cmd.error());
  utils::CommandOutput out = executor_->Execute(*cmd, true);
  if (!out.ok()) return base::Errorf("failed to stop ndbd; reason: %w", out.error());
  return Reply("Successfully stopped ndbd service");
}

base::Result<::fa_v1::GenericReply> NdbdServer::UploadBackup(const base::ContextPtr& ctx,
                                                             const ::fa_v1::UploadBackupParams& req) {
  // A missing message is handed on as nullptr, so that it can be told apart from one that is
  // present with default values.
  base::Result<agent_state::Backup> backup =
      fa_v1::common::UnmarshallBackupParams(req.has_backupparams() ? &req.backupparams() : nullptr);
  if (!backup.ok()) return backup.error();
  base::Result<sinks::SinkPtr> sink = sinks_->GetSink(Log, *backup);
  if (!sink.ok()) return base::Errorf("failed to construct backup Sink; reason: %w", sink.error());

  const std::string local = fa_v1::common::GetBackupLocalDirectory(backup->Id);
  // fetchBinaryBackup builds its source with this same function from the backup and the node id.
  // The two must stay alike, or a restore would look for the files in another place than the
  // upload put them.
  const std::string target = sinks::GetVireloBackupSinkBaseTarget(**sink, *backup, req.nodeid());
  Log->Infof("Start syncing %s to %s", local, target);
  const base::ContextPtr uploadCtx = base::Context::WithTimeout(ctx, 5h);
  base::Status synced = (*sink)->CopyFilesToRemoteRecursive(uploadCtx, local, target);
  if (!synced.ok()) return base::Errorf("could not sync local Virelo backup to remote sink; reason: %w", synced.error());
  // Reached only after a complete sync; any earlier return keeps the local files, which may then
  // be the only copy. The reply reports success even if the removal fails, since the backup is
  // stored remotely by then.
  if (req.purgelocal()) {
    std::error_code ec;  // a failed removal leaves the files for DeleteBackup
    std::filesystem::remove_all(local, ec);
  }
  return Reply(base::Sprintf("Successfully synced backup %s to %s", local, target));
}

base::Result<::fa_v1::GenericReply> NdbdServer::DeleteBackup(const base::ContextPtr&,
                                                             const ::fa_v1::BackupParams& req) {
  // The path is cleaned before the comparison below, so that a roundabout spelling of the root
  // such as "/x/.." is recognised as "/".
  const std::string local = base::path::Clean(fa_v1::common::GetBackupLocalDirectory(req.backupid()));
  // The directory comes from the configuration: never remove the root or the
  // working directory because of a bad setting.
  if (local.empty() || local == "/" || local == ".") {
    return base::Errorf("failed to delete local backup; reason: refusing to remove '%s'", local);
  }
  std::error_code ec;
  // A directory that does not exist is no error for remove_all, so deleting the same backup twice
  // succeeds both times. With the error code passed in, a failure is reported through `ec`,
  // possibly after part of the tree is gone.
  std::filesystem::remove_all(local, ec);
  if (ec) {
    return base::Errorf("failed to delete local backup; reason: %w",
                        base::PathError("unlinkat", local, ec.value()));
  }
  return Reply("Successfully deleted local Virelo backup");
}

// Starts one detached task per distinct node and then collects one result for each. All must
// succeed; the first failure, or the end of the caller's context, finishes the call without
// waiting for the rest. Files that were already downloaded stay in their staging directories.
base::Result<::fa_v1::GenericReply> NdbdServer::PrepareRestoreData(const base::ContextPtr& ctx,
                                                                   const ::fa_v1::PrepareRestoreParams& req) {
  // An empty list is a success with nothing to do. It is tested before the backup parameters,
  // which may then be missing.
  if (req.backupnodeids_size() == 0) {
    Log->Infof("No backup nodes to back up!");
    return Reply("Successfully prepared ndbd for restoring a backup");
  }
  // Each node once: two tasks for one id would write into one directory.
  std::vector<int32_t> nodes;
  // Keeps the first occurrence of each id and the order of the request: 3, 1, 3 becomes 3, 1. The
  // loop below waits for as many results as this list has entries, not as many as the request had.
  for (int32_t n : req.backupnodeids()) {
    if (std::find(nodes.begin(), nodes.end(), n) == nodes.end()) nodes.push_back(n);
  }
  Log->Infof("restoring the following fragments: %s", nodeList(nodes));
  base::Result<agent_state::Backup> backup =
      fa_v1::common::UnmarshallBackupParams(req.has_backupparams() ? &req.backupparams() : nullptr);
  if (!backup.ok()) return base::Errorf("failed to download binary backup; reason: %w", backup.error());

  // The tasks run under callCtx, which ends when this call returns.
  const base::ContextPtr callCtx = base::Context::WithCancel(ctx);
  // Runs on every way out from here on. After a failure it tells the remaining downloads to stop;
  // after a full success their results are already in and there is nothing left to cancel.
  base::ScopeGuard cancelOnReturn([&callCtx] { callCtx->Cancel(); });

  auto results = std::make_shared<DownloadResults>();
  for (int32_t node : nodes) {
    // Everything is captured by value and `this` is not captured at all, because a task may still
    // be running when the call has returned and even when the server object is gone. The shared
    // pointers keep the logger, the sinks, the context and the results alive until the last task
    // ends.
    base::StartDetached("fetch-backup", Log, [log = Log, sinks = sinks_, callCtx, backup = *backup, node, results] {
      base::Status st = fetchBinaryBackup(log, *sinks, callCtx, backup, node);
      if (!st.ok()) log->Errorf("Failed to fetch backup fragment %d", node);
      // Each task must put exactly one result, failure included. Without it the loop below would
      // wait until the context ends.
      results->Put(std::move(st));
    });
  }

  base::Status outcome = base::Ok();
  for (size_t received = 0; received < nodes.size(); ++received) {
    // The wait ends either with a result in the queue or with the end of the context; the second
    // case gives false and becomes the outcome of the call.
    if (!base::WaitOrDone(results, results->mu, results->cv, callCtx,
                          [&]() REQUIRES(results->mu) { return !results->results.empty(); })) {
      outcome = callCtx->Err().value_or(base::Error(std::string(base::kContextCanceled)));
      break;
    }
    base::Status st = base::Ok();
    {
      // The lock is taken anew, but the queue cannot have become empty in between: tasks only add
      // to it, and this loop is the only place that removes.
      base::MutexLock l(results->mu);
      st = std::move(results->results.front());
      results->results.pop_front();
    }
    if (!st.ok()) {
      // This is the first failure to arrive, whichever node it belongs to; later ones are only
      // logged by their tasks.
      outcome = st;
      break;
    }
  }
  if (!outcome.ok()) return base::Errorf("failed to download binary backup; reason: %w", outcome.error());
  return Reply("Successfully prepared ndbd for restoring a backup");
}

base::Result<::fa_v1::GenericReply> NdbdServer::RestoreMetadata(const base::ContextPtr& ctx,
                                                                const ::fa_v1::RestoreBackupParams& req) {
  Log->Infof("Received call to restore metadata on data node");
  MERROW_RETURN_IF_ERROR(checkRestoreParams(req, false));
  const uint32_t backupId = req.prepareparams().backupparams().backupid();
  // One node is enough, since the files of every backup node carry the complete table definitions,
  // and creating the tables is done once for the whole cluster.
  const int32_t node = req.prepareparams().backupnodeids(0);
  Log->Infof("Restoring backup id %d metadata from ndbd node id %d", backupId, node);
  const std::string dir = fa_v1::common::VireloBackupStagingDirectory(backupId, node);
  Log->Infof("Restoring metadata from %s", dir);

  // Called on the spot, the lambda gathers a failure to build the command and a failure to run it
  // in one status, so that logging and the INTERNAL reply are written once below.
  base::Status restored = [&]() -> base::Status {
    // The tables are created without their indexes, so that loading the rows need not maintain
    // them. RebuildIndexes makes up for this later.
    base::Result<utils::SystemCommand> cmd = ndbRestoreCommand(
        ctx, req, node, dir, {"--restore-meta", "--disable-indexes"}, utils::OutputOption::LogStderrOnly);
    if (!cmd.ok()) return base::Errorf("failed to construct restore-meta command; reason: %w", cmd.error());
    Log->Debugf("restore-meta command: %s", cmd->String());
    utils::CommandOutput out = executor_->Execute(*cmd, false);
    if (!out.ok()) return base::Errorf("failed to restore-meta; reason %w", out.error());
    return base::Ok();
  }();
  if (!restored.ok()) {
    const std::string text =
        base::Sprintf("failed to restore Virelo metadata; reason: %v", restored.error());
    Log->Errorf("%s", text);
    return Internal(text);
  }
  Log->Infof("Finished restoring metadata from %s", dir);
  return Reply("Successfully restored Virelo metadata");
}

base::Result<::fa_v1::GenericReply> NdbdServer::RestoreData(const base::ContextPtr& ctx,
                                                            const ::fa_v1::RestoreBackupParams& req) {
  MERROW_RETURN_IF_ERROR(checkRestoreParams(req, true));
  // The ten hours are shared by all nodes of the request; a slow first node leaves less time for
  // the others.
  const base::ContextPtr callCtx = base::Context::WithTimeout(ctx, 10h);
  const uint32_t backupId = req.prepareparams().backupparams().backupid();
  Log->Infof("Restoring binary backup %d", backupId);
  // Unlike the metadata, the rows are spread over the backup nodes, so each listed node's files
  // must be loaded. They are taken one after another, and the first failure ends the call with the
  // rows of the earlier nodes already in the cluster.
  for (int32_t node : req.prepareparams().backupnodeids()) {
    // Has to lead to the same "virelo/<node>" directory that ndbRestoreCommand checks and that
    // PrepareRestoreData filled.
    const std::string dir = base::path::Join(fa_v1::common::BackupStagingDirPath(backupId), "virelo", std::to_string(node));
    Log->Infof("Restoring backup fragment from %s", dir);
    base::Status restored = [&]() -> base::Status {
      base::Result<utils::SystemCommand> cmd =
          ndbRestoreCommand(callCtx, req, node, dir, {"--restore-data"}, utils::OutputOption::LogAllOutput);
      if (!cmd.ok()) return cmd.error();
      utils::CommandOutput out = executor_->Execute(*cmd, false);
      if (!out.ok()) return base::Errorf("could not restore binary backup from %s; reason: %w", dir, out.error());
      return base::Ok();
    }();
    if (!restored.ok()) return Internal(base::Sprintf("failed to restore binary backup; reason: %v", restored.error()));
    Log->Infof("Finished restoring binary backup from %s", dir);
  }
  Log->Infof("Restored binary backup %d", backupId);
  return Reply("Successfully restored backup on ndbd");
}

// Belongs after the data of all backup nodes is loaded, because it builds the indexes that
// RestoreMetadata left out from the rows then present. One run serves the whole cluster, so only
// the first node's directory is used.
base::Result<::fa_v1::GenericReply> NdbdServer::RebuildIndexes(const base::ContextPtr& ctx,
                                                               const ::fa_v1::RestoreBackupParams& req) {
  Log->Infof("Received call to rebuild indexes on data node");
  MERROW_RETURN_IF_ERROR(checkRestoreParams(req, false));
  const uint32_t backupId = req.prepareparams().backupparams().backupid();
  // The same choice as in RestoreMetadata, so with an unchanged request both phases read the same
  // definitions.
  const int32_t node = req.prepareparams().backupnodeids(0);
  const std::string dir = fa_v1::common::VireloBackupStagingDirectory(backupId, node);
  Log->Infof("Rebuilding indexes from %s", dir);

  // As in RestoreMetadata, both kinds of failure meet in one status, so the log and the caller get
  // the same text.
  base::Status rebuilt = [&]() -> base::Status {
    base::Result<utils::SystemCommand> cmd =
        ndbRestoreCommand(ctx, req, node, dir, {"--rebuild-indexes"}, utils::OutputOption::LogStderrOnly);
    if (!cmd.ok()) return base::Errorf("failed to construct rebuild-indexes command; reason %w", cmd.error());
    Log->Debugf("rebuild-indexes command: %s", cmd->String());
    utils::CommandOutput out = executor_->Execute(*cmd, false);
    if (!out.ok()) return base::Errorf("failed to rebuild-indexes; reason %w", out.error());
    return base::Ok();
  }();
  if (!rebuilt.ok()) {
    const std::string text =
        base::Sprintf("failed to rebuild indexes after restoring Virelo backup; reason: %v", rebuilt.error());
    Log->Errorf("%s", text);
    return Internal(text);
  }
  Log->Infof("Finished rebuilding indexes from %s", dir);
  return Reply("Successfully rebuilt indexes");
}

}  // namespace merrow::ndbds
