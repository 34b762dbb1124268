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
// Ownership and threads: the service registration builds one NdbdServer with
// NewNdbdServer, registers it (fa_v1::RegisterNdbdServer) and keeps it, with its
// logger and executor, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads.
#pragma once

#include <memory>

#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::ndbds {

class NdbdServer final : public fa_v1::UnimplementedNdbdServer {
 public:
  NdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

  // Rewrites the environment file, creates the data directory
  // (virelo-internal.data.ndbd-dir) and starts the unit (900 s from the
  // start of that step; the configuration runs within the caller's deadline).
  base::Result<::fa_v1::GenericReply> Start(const base::ContextPtr& ctx, const ::fa_v1::StartNdbdParams& req) override;
  // Stops the unit (3600 s).
  base::Result<::fa_v1::GenericReply> Stop(const base::ContextPtr& ctx, const ::fa_v1::Empty& req) override;

  // The configuration step of Start; errors are gRPC statuses. The connect
  // string may hold no line break or NUL (InvalidArgument).
  base::Status Configure(const base::ContextPtr& ctx, const ::fa_v1::StartNdbdParams& req);

  const base::LoggerPtr Log;

 private:
  base::Status startNdbd(const base::ContextPtr& ctx);

  const utils::SysExecutorPtr executor_;
};

// Never fails.
std::shared_ptr<NdbdServer> NewNdbdServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

}  // namespace merrow::ndbds
