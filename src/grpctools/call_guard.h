// Call authorisation on the server: the checks that run before the handler of
// every call that the agent's gRPC server receives, unary and streaming.
//
// gRPC's server interceptors cannot end a call before its handler runs, so
// every handler of every service starts through its server's CallGuard:
//
//   grpc::Status Ping(grpc::ServerContext* ctx, const Empty* req, GenericReply* rep) override {
//     return guard_.Run(ctx, [&] { ... return grpc::Status::OK; });
//   }
//
// and likewise for streaming handlers (the ServerReader/ServerWriter is only
// touched inside the lambda). A method that a service does not serve still
// goes through the guard: guard_.Run(ctx, [] { return Unimplemented("Name"); }).
// A test walks every method of every service registered on the server without
// credentials and expects the refusal (grpctools/testing/walk.h).
//
// Checks, in order:
//   with authorisation on (authorize):
//     no "authorization" key          -> Unauthenticated "authorization token is not supplied"
//     the receiver's key is empty     -> Unknown "API key is not defined in configuration. Use property"
//     first value != the receiver's   -> Unauthenticated "token does not equal registered token"
//   with a Raft node (checkLeader):
//     no "raft-id" key                -> passes (membership and Raft transport calls)
//     the receiver knows no leader    -> FailedPrecondition, logged at Warn
//     first value != receiver's leader -> FailedPrecondition, logged at Warn
// gRPC always hands a handler a metadata map, and every key in it carries at
// least one value (possibly the empty text), so "no metadata" and "a key
// without value" cannot occur here; an empty "authorization" value is a wrong
// key and an empty "raft-id" value is a leader that does not match.
//
// The receiver's key (http.api-key) is read for every call and compared in
// constant time. Thread-safe: a guard is immutable and called from gRPC's
// handler threads.
#pragma once

#include <grpcpp/server_context.h>
#include <grpcpp/support/status.h>

#include <map>
#include <string_view>
#include <utility>

#include "base/logger.h"
#include "grpctools/leader_view.h"

namespace merrow::grpctools {

// The metadata of an incoming call.
using IncomingMetadata = std::multimap<grpc::string_ref, grpc::string_ref>;

// The "authorization" check.
grpc::Status authorize(const IncomingMetadata& md);

// The "raft-id" check against the receiver's view of the leader.
grpc::Status checkLeader(base::Logger& log, const IncomingMetadata& md, const LeaderView& raft);

// True when `a` and `b` are equal; the time taken depends on the length of
// `a` only, not on where the texts differ nor on the length of `b`.
bool ConstantTimeEquals(std::string_view a, std::string_view b);

class CallGuard {
 public:
  // `log` must not be null. `raft` null: the leader is not checked.
  CallGuard(base::LoggerPtr log, LeaderViewPtr raft, bool with_auth)
      : log_(std::move(log)), raft_(std::move(raft)), with_auth_(with_auth) {}

  // OK when the call may proceed; else the status that ends it.
  grpc::Status Check(const grpc::ServerContextBase& ctx) const;

  // Runs `handler` (returning grpc::Status) when the checks pass; else
  // returns their refusal without running it.
  template <class Handler>
  grpc::Status Run(grpc::ServerContextBase* ctx, Handler&& handler) const {
    grpc::Status refusal = Check(*ctx);
    if (!refusal.ok()) return refusal;
    return std::forward<Handler>(handler)();
  }

  bool with_auth() const { return with_auth_; }
  const LeaderViewPtr& raft() const { return raft_; }

 private:
  base::LoggerPtr log_;
  LeaderViewPtr raft_;
  bool with_auth_;
};

// The texts of the refusals.
inline constexpr std::string_view kTokenNotSupplied = "authorization token is not supplied";
inline constexpr std::string_view kTokenMismatch = "token does not equal registered token";
inline constexpr std::string_view kReceiverKeyMissing = "API key is not defined in configuration. Use property";

}  // namespace merrow::grpctools
