// MgmdServer: the Mgmd follower service: the management server process of this
// host (start, stop, node status, the cluster configuration file, node changes,
// cluster shutdown, backups).
//
// Every host command and file edit goes through `executor`, the executor of
// utils::GetExecutor: in the detached test mode it only records what it is
// asked to do. config.ini is written and read directly (config_ini.h), also
// in the detached test mode. The management server runs as the service unit
// ndb_mgmd (systemctl; supervisorctl with the program virelo:ndb_mgmd under
// test.docker-test); cluster-wide commands run through the management client
// virelo-internal.scripts.mgm-client-script, always as "-e <command>".
//
// Answers: InvalidArgument for a refused request, Internal for a failed
// operation with the cause after "reason: ". Values that outside input carries
// into files or command texts are checked first: config.ini text values and
// the connect string may hold no line break or NUL, and ChangeNode's new
// address must be an IP literal or an RFC 1123 host name.
//
// Ownership and threads: the service registration builds one MgmdServer with
// NewMgmdServer, registers it (fa_v1::RegisterMgmdServer) and keeps it, with its
// logger and executor, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads.
#pragma once

#include <memory>
#include <string>

#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::mgmds {

class MgmdServer final : public fa_v1::UnimplementedMgmdServer {
 public:
  MgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

  // Writes config.ini and the environment file, creates the node directory
  // (virelo-internal.data.mgmd-dir/<nodeId>), then starts the unit; the whole
  // call has 600 s. A configuration failure answers Internal "failed
  // configuring mgmd; reason: <status text of Configure>".
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr& ctx, const ::fa_v1::StartMgmdParams& req) override;
  // Stops the unit (600 s).
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty& req) override;
  // "<nodeId> STATUS" through the management client (up to 4 runs within the
  // caller's deadline). A client that cannot be run, and the detached test
  // mode, answer status Unknown with the reason in `message`, not an error.
  base::Result<::fa_v1::GetNodeStatusReply> GetNodeStatus(const base::ContextPtr& ctx,
                                                          const ::fa_v1::GetNodeStatusParams& req) override;
  // "show" through the management client (10 s per run, 2 runs), one entry
  // per listed node id. Output without "id=" (also the detached test mode's)
  // answers Internal.
  base::Result<::fa_v1::GetAllNodesStatusReply> GetAllNodesStatus(const base::ContextPtr& ctx,
                                                                  const ::fa_v1::Empty& req) override;
  base::Result<::fa_v1::GenericReply> SaveConfigIni(const base::ContextPtr& ctx, const ::fa_v1::ConfigIni& req) override;
  // A missing config.ini answers fileNotFound, not an error.
  base::Result<::fa_v1::ConfigIniReply> ParseConfigIni(const base::ContextPtr& ctx, const ::fa_v1::Empty& req) override;
  // "START BACKUP <id> SNAPSHOTEND WAIT COMPLETED", once, within the caller's
  // deadline only.
  base::Result<::fa_v1::GenericReply> CreateBackup(const base::ContextPtr& ctx,
                                                   const ::fa_v1::CreateBackupParams& req) override;
  // "<id> ACTIVATE", "<id> DEACTIVATE" or "<id> HOSTNAME <address>": 300 s,
  // 30 s per run, up to 3 runs.
  base::Result<::fa_v1::GenericReply> ChangeNode(const base::ContextPtr& ctx,
                                                 const ::fa_v1::ChangeNodeParams& req) override;
  // "shutdown" (1800 s); with ignoreFailure a failure is only logged.
  // Without it, a client that reached no management server answers
  // fa_v1::NoManagementServer, any other failure Internal; both with the
  // same message.
  base::Result<::fa_v1::GenericReply> ShutdownCluster(const base::ContextPtr& ctx,
                                                      const ::fa_v1::ShutdownClusterParams& req) override;

  // The configuration step of Start; errors are gRPC statuses.
  base::Status Configure(const base::ContextPtr& ctx, const ::fa_v1::StartMgmdParams& req);

  const base::LoggerPtr Log;

 private:
  // Runs the management client with "-e <command>" (30 s per run, up to 3
  // runs, within `ctx`).
  base::Status executeMgmClientCommand(const base::ContextPtr& ctx, const std::string& command);

  const utils::SysExecutorPtr executor_;
};

// Never fails.
std::shared_ptr<MgmdServer> NewMgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

}  // namespace merrow::mgmds
