// Outgoing gRPC connections to other agents.
//
// CreateAuthenticatedGrpcConn is the one way to dial another agent: plain
// text, the agent port of this agent's own configuration (grpc.listen-port),
// blocking until the connection is ready or 3 s have passed. Every call made
// on the connection, unary and streaming, carries the call metadata:
//   "authorization"  http.api-key, read at each call; when it is empty the
//                    call fails at once with Unknown "api key is not defined
//                    in configuration" and nothing is sent;
//   "raft-id"        only on connections dialled with a Raft node: its view
//                    of the leader at the moment of the call (also when empty).
//
// The connection is the caller's: dialled per operation, closed when the last
// copy of the returned pointer (and every stub made from it) is dropped. No
// connection is shared with another dial. Each call sets its own deadline.
// Thread-safe; dials are independent of each other.
#pragma once

#include <grpcpp/channel.h>
#include <grpcpp/support/client_interceptor.h>

#include <memory>
#include <string_view>

#include "base/result.h"
#include "grpctools/leader_view.h"

namespace merrow::grpctools {

using GrpcConn = std::shared_ptr<grpc::Channel>;

// Dials `host` at grpc.listen-port with authorisation on. `raft` null: the
// calls carry no "raft-id". Fails with the port's conversion error, or with
// "failed to dial gRPC connection to address '<host>:<port>'; reason: ...".
base::Result<GrpcConn> CreateAuthenticatedGrpcConn(std::string_view host, LeaderViewPtr raft);

// The dial behind CreateAuthenticatedGrpcConn, with authorisation switchable.
base::Result<GrpcConn> createGrpcConn(std::string_view host, LeaderViewPtr raft, bool with_auth);

// The client-side step that puts the call metadata on every call of a
// channel (see above). Install it on channels made elsewhere, e.g.
//   std::vector<std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface>> v;
//   v.push_back(ClientInterceptor(true, nullptr));
//   grpc::experimental::CreateCustomChannelWithInterceptors(target, creds, args, std::move(v));
std::unique_ptr<grpc::experimental::ClientInterceptorFactoryInterface> ClientInterceptor(bool with_auth,
                                                                                         LeaderViewPtr raft);

// Process-wide settings of the gRPC runtime. Call once, first thing in a
// process that dials or serves (the agent's start does): it switches off
// Abseil's lock-order graph, which the distribution's Abseil keeps on every
// lock and unlock of every gRPC mutex under one process-wide spin lock; a
// fan-out of hundreds of dials spends a quarter of its CPU contending on it.
// Nothing in the agent relies on it.
void ConfigureRuntime();

inline constexpr std::string_view kApiKeyNotDefined = "api key is not defined in configuration";

}  // namespace merrow::grpctools
