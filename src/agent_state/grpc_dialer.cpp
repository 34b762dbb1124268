/*
 * Checks that a host accepts gRPC connections by opening a channel, waiting until it is ready and
 * letting it go again.
 */
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "agent_state/host_dialer.h"
#include "grpctools/deadline.h"

namespace merrow::agent_state {

base::Status GrpcHostDialer::DialAndClose(const std::string& target, base::TimePoint deadline) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // Creating the channel does not connect yet; WaitForConnected starts that. The time left is
  // worked out first, so a deadline already past fails without a connection attempt.
  const base::Duration left = deadline - base::RealClock().Now();
  if (left <= base::Duration::zero() || !channel->WaitForConnected(grpctools::DeadlineIn(left))) {
    return base::Error("context deadline exceeded");
  }
  return base::Ok();
}

}  // namespace merrow::agent_state
