// The view of the Raft leader that call authorisation needs, on both ends of
// a call: the caller sends its view as "raft-id", the receiver accepts such a
// call only when that view names the leader it knows itself. The Raft node
// implements it; tests give a fixed or settable value. Light header: no gRPC.
#pragma once

#include <memory>
#include <string>

namespace merrow::grpctools {

class LeaderView {
 public:
  virtual ~LeaderView() = default;
  // The Raft server id (host name) of the leader as this node knows it at the
  // moment of the call; empty while it knows no leader. Called from gRPC's
  // threads: must be thread-safe and must not block for long.
  virtual std::string LeaderId() const = 0;
};

using LeaderViewPtr = std::shared_ptr<const LeaderView>;

}  // namespace merrow::grpctools
