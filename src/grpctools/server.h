// The agent's gRPC server.
//
// Life of a server:
//   1. NewRequiredAuthGrpcServer(log, raft, register) makes it and runs
//      `register` (the follower services); the Raft transport and membership
//      service are then added with RegisterService. Every handler of every
//      service starts through guard() (see call_guard.h).
//   2. Serve(listener) on the serving thread: takes over the listener's
//      address, starts gRPC and blocks until Stop has finished. (Start + Wait
//      do the same in two steps.)
//   3. Stop(), the cleanup function, on the way out: a graceful stop (no new
//      calls, running calls finish) for up to 4 s, then a forced one (running
//      calls are cancelled and their clients see the call cut). Stop returns
//      at most about 5 s after it began, even when a handler ignores the
//      cancellation and never returns: gRPC's own shutdown then waits forever
//      on that handler, on a helper thread that is left behind.
//
// Contract for the process: while such a handler or helper thread may still
// run, end the process with _exit / quick_exit after flushing the log, never
// with exit() or a return from main (static destructors would run under live
// gRPC threads).
//
// Port reuse is off (GRPC_ARG_ALLOW_REUSEPORT 0): a second server on a taken
// port fails to start instead of sharing it. Thread-safe.
#pragma once

#include <grpcpp/impl/service_type.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "grpctools/call_guard.h"
#include "grpctools/leader_view.h"
#include "grpctools/listener.h"

namespace merrow::grpctools {

class GrpcServer;

// Registers services on a new server (e.g. follower_actions::RegisterGrpcFuncs).
using ServiceRegistrar = std::function<base::Status(const base::LoggerPtr& log, GrpcServer& server)>;

class GrpcServer {
 public:
  GrpcServer(base::LoggerPtr log, CallGuard guard);
  // Stops the server (as Stop) when it was started; waits for a stop that
  // another thread has under way.
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // The checks that every handler of a service on this server runs first.
  const CallGuard& guard() const { return guard_; }

  // Adds a service; only before Start. The server keeps the service alive for
  // as long as gRPC may call it.
  base::Status RegisterService(std::shared_ptr<grpc::Service> service);

  // Takes over the listener's address (closing its socket) and starts
  // serving; returns once calls are accepted. Fails when gRPC cannot bind the
  // address, when the server was started before, or after Stop.
  base::Status Start(TcpListener& listener);
  // Blocks until Stop has finished.
  void Wait();
  // Start, then Wait. A start failure is returned at once.
  base::Status Serve(TcpListener& listener);

  // Before Start: `hook` runs when Stop begins, before the graceful stop, so
  // that a service can end its long-lived streams, which would otherwise hold
  // the graceful stop for its whole time.
  void OnStop(std::function<void()> hook);

  // Graceful stop for 4 s, then forced (see above). Idempotent; a second
  // caller waits for the first to finish. Logs "Trying to stop gRPC server
  // gracefully", then "Successfully stopped gRPC server gracefully" or
  // "Forcefully stopped gRPC server due to timeout".
  void Stop();

  // The full names of the services that gRPC serves ("fa_v1.Cluster"), as
  // gRPC itself lists them once started; empty before Start.
  std::vector<std::string> ServiceNames() const;

  struct State;

 private:
  base::LoggerPtr log_;
  CallGuard guard_;
  std::shared_ptr<State> state_;
};

using GrpcServerPtr = std::shared_ptr<GrpcServer>;

// The agent's server: authorisation on, leader checks against `raft`.
// `register_services` (may be empty) adds the follower services; its failure
// is returned unchanged and no server is made.
base::Result<GrpcServerPtr> NewRequiredAuthGrpcServer(const base::LoggerPtr& log, LeaderViewPtr raft,
                                                      const ServiceRegistrar& register_services);

// As above with authorisation switchable; `raft` null: no leader checks.
base::Result<GrpcServerPtr> newGrpcServer(const base::LoggerPtr& log, LeaderViewPtr raft, bool with_auth,
                                          const ServiceRegistrar& register_services);

}  // namespace merrow::grpctools
