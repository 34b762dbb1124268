// MgmdServer: the Mgmd follower service: the management server process of this
// host (start, stop, node status, the cluster configuration file, node changes,
// cluster shutdown, backups).
//
// Every host command and file edit goes through `executor`, the executor of
// utils::GetExecutor: in the detached test mode it only records what it is
// asked to do. Methods that are not overridden answer Unimplemented.
//
// Ownership and threads: the service registration builds one MgmdServer with
// NewMgmdServer, registers it (fa_v1::RegisterMgmdServer) and keeps it, with its
// logger and executor, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads.
#pragma once

#include <memory>

#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::mgmds {

class MgmdServer final : public fa_v1::UnimplementedMgmdServer {
 public:
  MgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

  const base::LoggerPtr Log;

 private:
  const utils::SysExecutorPtr executor_;
};

// Never fails.
std::shared_ptr<MgmdServer> NewMgmdServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

}  // namespace merrow::mgmds
