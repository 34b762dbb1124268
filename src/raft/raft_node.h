// RaftNode: one member of a Raft group, built on the consensus library. It
// owns an event loop thread on which every call into the library, every
// read of its state and every call of the state machine happens; the public
// methods below are thread-safe and reach the loop by posting to it.
//
// Life: Create (from open stores), optionally Bootstrap (a new group), Start
// (loads the store: the latest snapshot is restored into the state machine
// and later entries are applied as they are known to be committed), then
// Apply / Barrier / queries, and Shutdown (also done by the destructor). Do
// not destroy a node while other threads still call it.
//
// Logging goes to the given logger with the prefix "RAFT: ": leadership
// changes, membership changes, removal from the group, snapshots taken,
// stored and restored, and storage failures. The
// library's own trace (a line per message sent) is added at debug level when
// the environment sets LIBRAFT_TRACE.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/fields.h"
#include "base/logger.h"
#include "base/result.h"
#include "raft/log_store.h"
#include "raft/settings.h"
#include "raft/snapshot_store.h"
#include "raft/stable_store.h"
#include "raft/state_machine.h"
#include "raft/transport.h"

namespace merrow::raft {

// A server's part in the group.
enum class ServerSuffrage {
  Voter,     // replicates the log and votes
  Nonvoter,  // replicates the log without a vote
  Spare,     // neither
};
// "Voter", "Nonvoter", "Spare".
std::string ToString(ServerSuffrage s);

// One server of the group configuration. ID is the server id (host name),
// Address "<host name>:<port>".
struct Server {
  ServerSuffrage Suffrage = ServerSuffrage::Voter;
  std::string ID;
  std::string Address;
  bool operator==(const Server&) const = default;
  MERROW_FIELDS(Server, Suffrage, ID, Address)
};

enum class NodeState { Follower, Candidate, Leader, Shutdown };
// "Follower", "Candidate", "Leader", "Shutdown".
std::string ToString(NodeState s);

// Kinds of the node's own errors, attached to the Error (Error::As<RaftError>).
enum class RaftErrorKind {
  NotLeader,       // "server is not the leader"
  LeadershipLost,  // "server has lost leadership"
  Shutdown,        // "server is shutting down"
  EnqueueTimeout,  // "timed out enqueuing operation"
  ApplyTimeout,    // "timed out waiting for the entry to be applied"
  CantBootstrap,   // "bootstrap only works on new clusters"
  Other,
};
struct RaftError {
  RaftErrorKind kind = RaftErrorKind::Other;
};

// The outcome of an applied entry: its log index and the state machine's answer.
struct ApplyResult {
  uint64_t index = 0;
  base::Result<std::string> response = std::string();
};

// The leader as this node knows it; both empty when it knows none.
struct LeaderInfo {
  std::string address;
  std::string id;
};

// What observers hear of the node's traffic to a peer.
enum class ObservationKind {
  // A message to the peer was not delivered. Reported for every such message
  // while the peer stays unreachable (a leader sends at least one per
  // heartbeat interval).
  FailedHeartbeat,
  // The first delivered message after failed ones; once per recovery.
  ResumedHeartbeat,
};
struct Observation {
  ObservationKind kind = ObservationKind::FailedHeartbeat;
  std::string peer_id;  // the peer's server id (host name)
};
// Chooses the observations an observer wants; runs on the node's loop thread
// and must not block.
using ObservationFilter = std::function<bool(const Observation&)>;

struct NodeOptions {
  std::string server_id;  // the host name
  std::string address;    // "<host name>:<port>"
  Timings timings = TimingsFor(false);
  // Snapshots: at most once per interval, once this many entries were
  // applied since the last; this many entries stay behind a snapshot.
  uint32_t snapshot_threshold = kSnapshotThreshold;
  base::Duration snapshot_interval = kSnapshotInterval;
  uint32_t trailing_logs = kTrailingLogs;
  // Measures the snapshot interval (required: Create fails without one);
  // must outlive the node.
  base::Clock* clock = nullptr;
  base::LoggerPtr logger;  // a no-op logger when null
  // Called once, on a thread of the node's own, after the node has shut
  // itself down because it was removed from the group (see Removed).
  std::function<void()> on_removed;
};

// The node's stores, open.
struct NodeStores {
  std::unique_ptr<LogStore> log;
  std::unique_ptr<StableStore> stable;
  std::unique_ptr<FileSnapshotStore> snapshots;
};

class RaftNode {
 public:
  // Creates the node; nothing is loaded or started yet. `state_machine` must
  // outlive the node. The transport is attached to the node (not closed by
  // it).
  static base::Result<std::unique_ptr<RaftNode>> Create(NodeOptions options, StateMachine* state_machine,
                                                        NodeStores stores, std::shared_ptr<Transport> transport);
  ~RaftNode();
  RaftNode(const RaftNode&) = delete;
  RaftNode& operator=(const RaftNode&) = delete;

  // Before Start only: stores `servers` as the first configuration of a new
  // group. Fails with CantBootstrap when the store holds any state.
  base::Status Bootstrap(const std::vector<Server>& servers);
  // Loads the store and starts taking part in the group. A node that is the
  // only voter of its configuration becomes leader at once.
  base::Status Start();

  // Writes `entry` to the log and returns once it is committed and applied on
  // this node, with the state machine's answer. `timeout` limits how long
  // the node may take to accept the entry (EnqueueTimeout); once accepted,
  // the call ends when the entry is applied or the node loses leadership
  // (LeadershipLost) or shuts down. NotLeader on a node that is not the leader.
  // An accepted entry is waited for until `timeout` plus ten election
  // timeouts, and at least 10 s, have passed since the call; then the call
  // gives up with ApplyTimeout.
  // Such an entry is not acknowledged, but it stays in the log and may still
  // be committed and applied later.
  base::Result<ApplyResult> Apply(std::string entry, base::Duration timeout);
  // Returns once every entry before it is applied on this node; `timeout` as
  // for Apply (ApplyTimeout included).
  base::Status Barrier(base::Duration timeout);

  // The newest configuration in the log (possibly not yet committed). After
  // the node was removed from the group: the configuration without it.
  base::Result<std::vector<Server>> GetConfiguration();
  // The leader as the loop saw it after its last task (empty when none is
  // known, before the start and from the shutdown on); never waits for the
  // loop.
  LeaderInfo LeaderWithID();
  NodeState State();
  bool IsLeader() { return State() == NodeState::Leader; }
  uint64_t AppliedIndex();
  uint64_t LastIndex();
  // The library's clocks in use, as set from the timings.
  LibraryTimings LibrarySettings();
  // Figures of the node, as decimal texts unless said otherwise: "state"
  // (Follower, Candidate, Leader, Shutdown), "term", "last_log_index",
  // "commit_index", "applied_index", "latest_configuration_index" and
  // "num_peers" (the voters of the newest configuration other than this
  // node; 0 when this node is no voter). A node that has shut down gives
  // only "state".
  std::map<std::string, std::string> Stats();

  // Membership changes, on the leader only (NotLeader elsewhere). They run on
  // the loop one at a time, in the order they were asked for; a server that
  // is already as wanted is a success without a change. `prev_index` other
  // than 0 requires the newest configuration to be at that log index.
  // `timeout` bounds the wait for the outcome; a change that has begun is
  // completed even when the caller has stopped waiting.
  //
  // AddVoter: adds `id` at `address` when it is absent (a server that only
  // receives nothing), then makes it a voter once it has caught up with the
  // log. `address` is "<id>:<port>"; a server listed under another address
  // is an error.
  base::Status AddVoter(const std::string& id, const std::string& address, uint64_t prev_index,
                        base::Duration timeout);
  // Makes the voter `id` a non-voter that still replicates the log; a
  // server that is no voter or not listed at all is as wanted. A leader that
  // demotes itself steps down once the change is committed.
  base::Status DemoteVoter(const std::string& id, uint64_t prev_index, base::Duration timeout);
  // Removes `id` from the configuration; an absent server is as wanted. A
  // leader that removes itself steps down and is removed (see Removed).
  base::Status RemoveServer(const std::string& id, uint64_t prev_index, base::Duration timeout);

  // A server learns that it was removed from the group from the leader: by
  // the leader's successful answer to its own removal request (the caller
  // then calls NoteRemoved), or by the leader's answer to any message it
  // sends while it is outside the leader's committed configuration (unless
  // it knows a newer configuration than that). It then stops taking part and
  // shuts down on a thread of its own, and calls NodeOptions::on_removed.
  void NoteRemoved();
  // Whether this node has learnt that it was removed.
  bool Removed();
  // Whether the node has stopped taking part in the group by itself: the
  // consensus library gave up after a failure it cannot go on from (its
  // term or vote could not be stored, say). Such a node answers no message
  // and never takes part again, so its owner must stop it; it is logged
  // once, with the cause. A Shutdown and a removal are not such stops.
  bool Stopped();

  // Observers: each matching observation is handed to `channel` only when a
  // receiver is waiting on it at that moment, and dropped otherwise; the node
  // never waits for an observer. Returns the id for DeregisterObserver.
  uint64_t RegisterObserver(ObservationFilter filter, std::shared_ptr<base::Channel<Observation>> channel);
  void DeregisterObserver(uint64_t id);

  // Leadership changes: true when this node becomes leader, false when it
  // stops being leader. Capacity 1; an unread value is replaced by the newer
  // one, so a reader always ends up with the current state.
  base::Channel<bool>& LeaderCh();

  // Leaves the group's work: pending operations fail, the loop stops, the
  // stores are closed. Idempotent; the transport stays open. Not from the
  // loop thread (state machine, LeaderCh readers on the loop): hand it to
  // another thread there.
  base::Status Shutdown();

  const std::string& server_id() const;
  const std::string& address() const;
  const Timings& timings() const;

  struct Impl;

 private:
  explicit RaftNode(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace merrow::raft
