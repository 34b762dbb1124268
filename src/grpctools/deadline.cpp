#include "grpctools/deadline.h"

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

namespace merrow::grpctools {

std::optional<base::Duration> TimeLeft(const grpc::ServerContextBase& call) {
  const auto deadline = call.deadline();
  const auto now = std::chrono::system_clock::now();
  // Beyond a year counts as none, which also keeps the sums of the callers
  // from overflowing.
  if (deadline - now > std::chrono::hours(24 * 365)) return std::nullopt;
  if (deadline <= now) return base::Duration::zero();
  return std::chrono::duration_cast<base::Duration>(deadline - now);
}

base::ContextPtr CallContext(const grpc::ServerContextBase& call) {
  std::optional<base::Duration> left = TimeLeft(call);
  if (!left) return base::Context::WithCancel(base::Context::Background());
  return base::Context::WithDeadline(base::Context::Background(), std::chrono::steady_clock::now() + *left);
}

std::chrono::system_clock::time_point DeadlineIn(base::Duration left) {
  using SystemClock = std::chrono::system_clock;
  const SystemClock::time_point now = SystemClock::now();
  const auto step = std::chrono::duration_cast<SystemClock::duration>(left);
  if (step > SystemClock::time_point::max() - now) return SystemClock::time_point::max();
  return now + step;
}

void SetDeadline(grpc::ClientContext& call, const base::Context& ctx) {
  if (std::optional<base::Duration> left = ctx.Remaining()) call.set_deadline(DeadlineIn(*left));
}

}  // namespace merrow::grpctools
