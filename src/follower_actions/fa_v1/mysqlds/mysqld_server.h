// MysqldServer: the Mysqld follower service: the MySQL server processes of this
// host (start, stop, status), their service-discovery registration, users and
// table checks.
//
// Every host command and file edit goes through `executor`, the executor of
// utils::GetExecutor: in the detached test mode it only records what it is
// asked to do. Methods that are not overridden answer Unimplemented.
//
// Ownership and threads: the service registration builds one MysqldServer with
// NewMysqldServer, registers it (fa_v1::RegisterMysqldServer) and keeps it, with its
// logger and executor, for the life of the gRPC server. Calls run
// concurrently on gRPC's threads.
#pragma once

#include <memory>

#include "base/logger.h"
#include "follower_actions/fa_v1/server.h"
#include "utils/executor.h"

namespace merrow::mysqlds {

class MysqldServer final : public fa_v1::UnimplementedMysqldServer {
 public:
  MysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

  const base::LoggerPtr Log;

 private:
  const utils::SysExecutorPtr executor_;
};

// Never fails.
std::shared_ptr<MysqldServer> NewMysqldServer(base::LoggerPtr log, utils::SysExecutorPtr executor);

}  // namespace merrow::mysqlds
