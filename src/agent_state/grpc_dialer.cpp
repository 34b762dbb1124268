#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "agent_state/host_dialer.h"

namespace merrow::agent_state {

base::Status GrpcHostDialer::DialAndClose(const std::string& target, base::TimePoint deadline) {
  auto channel = grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  // gRPC waits on the system clock; carry the time left over to it.
  const auto left = deadline - base::RealClock().Now();
  const auto until = std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(left);
  if (left <= base::Duration::zero() || !channel->WaitForConnected(until)) {
    return base::Error("context deadline exceeded");
  }
  return base::Ok();
}

}  // namespace merrow::agent_state
