// NdbdServer: the Ndbd follower service: the data node process of this host
// (start, stop) and its backups (upload, delete, restore).
//
// Every host command and file edit goes through `executor`, the executor of
// utils::GetExecutor: in the detached test mode it only records what it is
// asked to do. Methods that are not overridden answer Unimplemented.
//
// The data node runs as the service unit ndbmtd (systemctl; supervisorctl with
// the program virelo:ndbmtd under test.docker-test). Start and Stop answer
// the failures of the unit commands as plain errors (status Unknown for the
// caller); every configuration failure of Start answers Internal "failed to
// configure ndbd; reason: <status text of Configure>".
//
// Backups: the data node writes backup I into GetBackupLocalDirectory(I);
// UploadBackup copies it to the sink at B/I/virelo/<node>, DeleteBackup
// removes it. A restore runs PrepareRestoreData (each backup node's files
// downloaded into VireloBackupStagingDirectory(I, node)), then RestoreMetadata,
// RestoreData and RebuildIndexes, each running ndb_restore on the staged copy.
// Nothing is kept between calls. UploadBackup, DeleteBackup and
// PrepareRestoreData answer plain errors (status Unknown); the three restore
// phases answer InvalidArgument for a malformed request and Internal for
// every other failure. ndb_restore runs through `executor`, the sinks come
// from `sinks`; the file system is always real.
//
// Ownership and threads: the service registration builds one NdbdServer with
// NewNdbdServer, registers it (fa_v1::RegisterNdbdServer) and keeps it, with its
// logger, executor and sink factory, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads.
#pragma once

#include <memory>

#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::sinks {
class SinkFactory;
}

namespace merrow::ndbds {

class NdbdServer final : public fa_v1::UnimplementedNdbdServer {
 public:
  NdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor, std::shared_ptr<sinks::SinkFactory> sinks);

  // Rewrites the environment file, creates the data directory
  // (virelo-internal.data.ndbd-dir) and starts the unit (900 s from the
  // start of that step; the configuration runs within the caller's deadline).
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr& ctx, const ::fa_v1::StartNdbdParams& req) override;
  // Stops the unit (3600 s).
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty& req) override;

  // Copies the local backup directory of the backup to the sink (at most 5 h);
  // with purgeLocal the directory is removed after a whole upload.
  base::Result<::fa_v1::GenericReply> UploadBackup(const base::ContextPtr& ctx,
                                                   const ::fa_v1::UploadBackupParams& req) override;
  // Removes the local backup directory; a missing one counts as removed.
  base::Result<::fa_v1::GenericReply> DeleteBackup(const base::ContextPtr& ctx,
                                                   const ::fa_v1::BackupParams& req) override;
  // Downloads the files of every backup node (each id once) concurrently, one
  // task and one sink per node, each at most 2 h. Answers the first failure
  // at once; the tasks still running own what they use and are cancelled
  // when the call returns.
  base::Result<::fa_v1::GenericReply> PrepareRestoreData(const base::ContextPtr& ctx,
                                                         const ::fa_v1::PrepareRestoreParams& req) override;
  // ndb_restore --restore-meta --disable-indexes from the first backup node.
  base::Result<::fa_v1::GenericReply> RestoreMetadata(const base::ContextPtr& ctx,
                                                      const ::fa_v1::RestoreBackupParams& req) override;
  // ndb_restore --restore-data for each backup node in turn (10 h for all);
  // the first failure ends the loop.
  base::Result<::fa_v1::GenericReply> RestoreData(const base::ContextPtr& ctx,
                                                  const ::fa_v1::RestoreBackupParams& req) override;
  // ndb_restore --rebuild-indexes from the first backup node.
  base::Result<::fa_v1::GenericReply> RebuildIndexes(const base::ContextPtr& ctx,
                                                     const ::fa_v1::RestoreBackupParams& req) override;

  // The configuration step of Start; errors are gRPC statuses. The connect
  // string may hold no line break or NUL (InvalidArgument).
  base::Status Configure(const base::ContextPtr& ctx, const ::fa_v1::StartNdbdParams& req);

  const base::LoggerPtr Log;

 private:
  base::Status startNdbd(const base::ContextPtr& ctx);
  base::Status runNdbRestore(const base::ContextPtr& ctx, const ::fa_v1::RestoreBackupParams& req, int32_t node,
                             std::string_view phaseArgument, utils::OutputOption output, std::string_view what);

  const utils::SysExecutorPtr executor_;
  const std::shared_ptr<sinks::SinkFactory> sinks_;
};

// Never fails.
std::shared_ptr<NdbdServer> NewNdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor,
                                          std::shared_ptr<sinks::SinkFactory> sinks);

}  // namespace merrow::ndbds
