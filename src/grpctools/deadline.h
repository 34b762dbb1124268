// Deadlines between gRPC calls and base::Context. gRPC keeps a call's
// deadline on the system clock, a Context keeps its own on the monotonic
// clock; these functions carry the time left from one to the other, so that
// every served call and every outgoing call converts the same way.
// Thread-safe; they look only at their arguments and the clocks.
#pragma once

#include <chrono>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace grpc {
class ClientContext;
class ServerContextBase;
}  // namespace grpc

namespace merrow::grpctools {

// The time left until a served call's deadline: nullopt when the caller set
// none (gRPC reports that as a point at the end of time; anything more than a
// year away counts the same), zero once it has passed.
std::optional<base::Duration> TimeLeft(const grpc::ServerContextBase& call);

// A context for the work of a served call: it ends at the call's deadline;
// without one it ends only when cancelled.
base::ContextPtr CallContext(const grpc::ServerContextBase& call);

// The point on gRPC's clock `left` from now (the end of time when that lies
// beyond it), for ClientContext::set_deadline and Channel::WaitForConnected.
std::chrono::system_clock::time_point DeadlineIn(base::Duration left);

// Gives an outgoing call the deadline of `ctx`; a context without a deadline
// leaves the call without one.
void SetDeadline(grpc::ClientContext& call, const base::Context& ctx);

}  // namespace merrow::grpctools
