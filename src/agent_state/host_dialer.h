// How desired-state validation finds out whether the externally managed
// hosts answer on the agent's gRPC port: one plain-text dial per host.
#pragma once

#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace merrow::agent_state {

class HostDialer {
 public:
  virtual ~HostDialer() = default;
  // Opens a plain-text gRPC connection to `target` ("host:port" or
  // "[v6]:port"), waits until it is ready or `deadline` (on Clock()) passes,
  // and closes it again. Fails with the dial's error. Thread-safe.
  virtual base::Status DialAndClose(const std::string& target, base::TimePoint deadline) = 0;
  // The clock that deadlines are measured on.
  virtual const base::Clock& Clock() const { return base::RealClock(); }
};

// A HostDialer over gRPC (grpc_dialer.cpp, library merrow::agent_state_dial).
class GrpcHostDialer final : public HostDialer {
 public:
  base::Status DialAndClose(const std::string& target, base::TimePoint deadline) override;
};

}  // namespace merrow::agent_state
