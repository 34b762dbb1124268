// Registration of the five follower services on the agent's gRPC server.
//
// RegisterGrpcFuncs builds, once per server: the detached-or-real executor
// (utils::GetExecutor), a real executor (utils::SystemExecutor), the template
// engine over templates.source-dir, and the services
//   Cluster  cluster::ClusterServer (real and detached-or-real executors,
//            template engine, running-since clock)
//   Mgmd     mgmds::MgmdServer     (detached-or-real executor)
//   Ndbd     ndbds::NdbdServer     (detached-or-real executor)
//   Api      apis::ApiServer       (real executor, the Cluster service's)
//   Mysqld   mysqlds::MysqldServer (detached-or-real executor)
// and registers them in that order. Mgmd, Ndbd and Mysqld share one
// executor object.
//
// A template engine that cannot be built fails the registration with the
// engine's error before anything is registered. The server keeps the
// services, and with them their executors and engine, for as long as gRPC
// may call them.
//
// Called once by the server's construction (grpctools::ServiceRegistrar),
// before the server serves:
//
//   auto server = grpctools::NewRequiredAuthGrpcServer(log, raft,
//       [started](const base::LoggerPtr& log, grpctools::GrpcServer& s) {
//         return follower_actions::RegisterGrpcFuncs(log, s, started);
//       });
#pragma once

#include <memory>

#include "agent_started/agent_started.h"
#include "base/logger.h"
#include "base/result.h"

namespace merrow::grpctools {
class GrpcServer;
}

namespace merrow::follower_actions {

// `agentStarted` is the process's running-since clock (shared with start-up).
base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s,
                               std::shared_ptr<agent_started::AgentStarted> agentStarted);

}  // namespace merrow::follower_actions
