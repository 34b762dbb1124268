// Registration of the five follower services on the agent's gRPC server.
//
// RegisterGrpcFuncs builds, once per server: the detached-or-real executor
// (utils::GetExecutor), a real executor (utils::SystemExecutor), the template
// engine over templates.source-dir, and the services
//   Cluster  cluster::ClusterServer (real and detached-or-real executors,
//            template engine, running-since clock)
//   Mgmd     mgmds::MgmdServer     (detached-or-real executor)
//   Ndbd     ndbds::NdbdServer     (detached-or-real executor, sink factory)
//   Api      apis::ApiServer       (real executor, the Cluster service's)
//   Mysqld   mysqlds::MysqldServer (detached-or-real executor, sink factory)
// and registers them in that order. Mgmd, Ndbd and Mysqld share one
// executor object; Ndbd and Mysqld get their sinks from `sinks`.
//
// A template engine that cannot be built fails the registration with the
// engine's error before anything is registered. The server keeps the
// services, and with them their executors, engine and sink factory, for as
// long as gRPC may call them.
//
// Called once by the server's construction (grpctools::ServiceRegistrar),
// before the server serves:
//
//   auto server = grpctools::NewRequiredAuthGrpcServer(log, raft,
//       [started, sinks](const base::LoggerPtr& log, grpctools::GrpcServer& s) {
//         return follower_actions::RegisterGrpcFuncs(log, s, started, sinks);
//       });
#pragma once

#include <memory>

#include "agent_started/agent_started.h"
#include "base/logger.h"
#include "base/result.h"

namespace merrow::grpctools {
class GrpcServer;
}
namespace merrow::sinks {
class SinkFactory;
}

namespace merrow::follower_actions {

// `agentStarted` is the process's running-since clock (shared with start-up);
// `sinks` hands out the sinks of backups (in the agent a
// sinks::BackupSinkFactory).
base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s,
                               std::shared_ptr<agent_started::AgentStarted> agentStarted,
                               std::shared_ptr<sinks::SinkFactory> sinks);

}  // namespace merrow::follower_actions
