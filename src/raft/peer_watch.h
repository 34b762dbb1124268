// PeerWatch: what a leader follows of one peer while that peer's agent
// restarts: whether the peer votes, and the outcome of the messages sent to
// it. The agents' rolling restart waits on these signs; tests give it a
// scripted PeerWatch instead of a Raft node.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "base/result.h"

namespace merrow::raft {

class RaftNode;

// The heartbeats to one peer, watched from the moment this object is made
// until it is destroyed (on every way out of the caller).
//
// Nothing is kept for a receiver that is not there: a message outcome that
// happens while no Await call waits is dropped. A leader reports a failure
// for every failed message while the peer stays away (at least one per
// heartbeat interval), and one resumption when messages get through again.
// One thread at a time may wait on an object.
class PeerHeartbeats {
 public:
  virtual ~PeerHeartbeats() = default;
  // Whether a message to the peer failed within `limit`.
  virtual bool AwaitFailed(base::Duration limit) = 0;
  // Whether messages to the peer got through again after failures within
  // `limit`.
  virtual bool AwaitResumed(base::Duration limit) = 0;
};

class PeerWatch {
 public:
  virtual ~PeerWatch() = default;
  // Whether the server `id` is a voter in the current configuration; an
  // error when the configuration cannot be read or does not list `id`
  // (IsNodeVoter of new_raft.h).
  virtual base::Result<bool> IsNodeVoter(const std::string& id) = 0;
  // Starts watching the heartbeats to the server `id`.
  virtual std::unique_ptr<PeerHeartbeats> WatchHeartbeats(const std::string& id) = 0;
};

// A PeerWatch over `node`, which must outlive it and every PeerHeartbeats it
// makes. Thread-safe.
std::shared_ptr<PeerWatch> NewPeerWatch(RaftNode& node);

}  // namespace merrow::raft
