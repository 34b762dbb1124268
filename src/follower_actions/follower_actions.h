// Registration of the five follower services on the agent's gRPC server.
//
// RegisterGrpcFuncs builds, once per server: the template engine over
// templates.source-dir, and the services
//   Cluster  cluster::ClusterServer (real and detached-or-real executors,
//            template engine, running-since clock)
//   Mgmd     mgmds::MgmdServer     (detached-or-real executor)
//   Ndbd     ndbds::NdbdServer     (detached-or-real executor, sink factory)
//   Api      apis::ApiServer       (real executor, the Cluster service's)
//   Mysqld   mysqlds::MysqldServer (detached-or-real executor, sink factory,
//            clock, sleeper)
// and registers them in that order. The executors are the two the start-up
// chose (utils::ChooseExecutors); Mgmd, Ndbd and Mysqld share the
// detached-or-real one. Ndbd and Mysqld get their sinks from `sinks`.
//
// A template engine that cannot be built fails the registration with the
// engine's error before anything is registered. The server keeps the
// services, and with them their executors, engine and sink factory, for as
// long as gRPC may call them; the clock and sleeper must outlive the server.
//
// Called once by the server's construction (grpctools::ServiceRegistrar),
// before the server serves:
//
//   auto server = grpctools::NewRequiredAuthGrpcServer(log, raft,
//       [&](const base::LoggerPtr& log, grpctools::GrpcServer& s) {
//         return follower_actions::RegisterGrpcFuncs(log, s, {executors, started, sinks, clock, sleeper});
//       });
#pragma once

#include <memory>

#include "agent_started/agent_started.h"
#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"
#include "utils/executor.h"

namespace merrow::grpctools {
class GrpcServer;
}
namespace merrow::sinks {
class SinkFactory;
}

namespace merrow::follower_actions {

// What the follower services are built from.
struct Collaborators {
  utils::HostExecutors executors;
  // The process's running-since clock (shared with start-up).
  std::shared_ptr<agent_started::AgentStarted> agentStarted;
  // Hands out the sinks of backups (in the agent a sinks::BackupSinkFactory).
  std::shared_ptr<sinks::SinkFactory> sinks;
  // The Mysqld service's: the clock that ages its database connections and
  // the sleeper of its pauses.
  const base::Clock& clock;
  base::Sleeper& sleeper;
};

base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s, const Collaborators& with);

}  // namespace merrow::follower_actions
