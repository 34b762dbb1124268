#include "raft/peer_watch.h"

#include "base/channel.h"
#include "raft/new_raft.h"
#include "raft/raft_node.h"

namespace merrow::raft {

namespace {

// Two observers of the node, one per kind, each delivering into a queue of
// capacity 0: the node hands an observation over only while a receiver waits
// on that queue and drops it otherwise.
class NodeHeartbeats final : public PeerHeartbeats {
 public:
  NodeHeartbeats(RaftNode& node, const std::string& id) : node_(node) {
    failed_id_ = node_.RegisterObserver(
        [id](const Observation& o) { return o.kind == ObservationKind::FailedHeartbeat && o.peer_id == id; },
        failed_);
    resumed_id_ = node_.RegisterObserver(
        [id](const Observation& o) { return o.kind == ObservationKind::ResumedHeartbeat && o.peer_id == id; },
        resumed_);
  }
  ~NodeHeartbeats() override {
    node_.DeregisterObserver(failed_id_);
    node_.DeregisterObserver(resumed_id_);
  }
  bool AwaitFailed(base::Duration limit) override { return failed_->ReceiveFor(limit).has_value(); }
  bool AwaitResumed(base::Duration limit) override { return resumed_->ReceiveFor(limit).has_value(); }

 private:
  RaftNode& node_;
  std::shared_ptr<base::Channel<Observation>> failed_ = std::make_shared<base::Channel<Observation>>(0);
  std::shared_ptr<base::Channel<Observation>> resumed_ = std::make_shared<base::Channel<Observation>>(0);
  uint64_t failed_id_ = 0;
  uint64_t resumed_id_ = 0;
};

class NodePeerWatch final : public PeerWatch {
 public:
  explicit NodePeerWatch(RaftNode& node) : node_(node) {}
  base::Result<bool> IsNodeVoter(const std::string& id) override { return raft::IsNodeVoter(node_, id); }
  std::unique_ptr<PeerHeartbeats> WatchHeartbeats(const std::string& id) override {
    return std::make_unique<NodeHeartbeats>(node_, id);
  }

 private:
  RaftNode& node_;
};

}  // namespace

std::shared_ptr<PeerWatch> NewPeerWatch(RaftNode& node) { return std::make_shared<NodePeerWatch>(node); }

}  // namespace merrow::raft
