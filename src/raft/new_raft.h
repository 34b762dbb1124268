// The agent's Raft node: creation from the configuration (NewRaft) and the
// membership queries used on the way out and by the rolling agent restart.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/logger.h"
#include "base/result.h"
#include "raft/raft_node.h"
#include "raft/state_machine.h"
#include "raft/transport.h"

namespace merrow::raft {

// The file that marks the store of a server removed from the group.
inline constexpr const char* kRemovedMarker = "removed";

struct NewRaftResult {
  std::unique_ptr<RaftNode> node;
  std::string server_id;  // the host name
  // The transport the node sends through; the start-up registers it and the
  // way out closes it.
  std::shared_ptr<Transport> transport;
  // Whether this call formed a new group; false when it was not asked to, or
  // when the store already held a group and was resumed instead.
  bool bootstrapped = false;
};

// Creates this agent's Raft node with its store in
// "<merrow-installation.raft-dir>/<hostname>" ("logs.dat", "stable.dat" and
// the snapshot store keeping 3 snapshots; the directory mode 0700, files
// 0600), the timings of the program (unit-test ones when IsUnitTest holds),
// server id `hostname` and address "<hostname>:<grpc.listen-port>", and
// starts it. With `bootstrap` a new store forms a group with this node as
// its only voter and the node then sleeps one heartbeat plus one election
// timeout, through `sleeper`; a store that already holds a group is resumed
// as it is, with a warning. `clock` measures the node's snapshot interval. A
// null
// `transport` gives the node a GrpcTransport (grpc_transport.h), which the
// start-up registers on the agent's gRPC server (RegisterTransport).
//
// Lifetimes: the node keeps `state_machine`, which it does not own: it must
// stay alive until the node has been destroyed (shut down first). The node
// shares `log` and the transport, which stay alive for as long as it holds
// them. `clock` must outlive the node; `sleeper` is used only before NewRaft
// returns.
//
// A node that learns it was removed from the group shuts down and leaves the
// file kRemovedMarker in its store directory; the next NewRaft for that store
// empties the store first, so the server starts as a new one (no
// configuration) and joins as a new member.
base::Result<NewRaftResult> NewRaft(const base::LoggerPtr& log, bool bootstrap, const std::string& hostname,
                                    StateMachine* state_machine, base::Clock& clock, base::Sleeper& sleeper,
                                    std::shared_ptr<Transport> transport = nullptr);

// The three queries below keep nothing once they return; `node` (and `ctx`)
// must live for the call.
//
// Whether the server `id` is a voter in the node's current configuration;
// an error when the configuration cannot be read or does not list `id`.
base::Result<bool> IsNodeVoter(RaftNode& node, std::string_view id);

// Whether the node's current configuration lists the server `id` at all.
base::Result<bool> isNodeInCluster(RaftNode& node, std::string_view id);

// Checks every 300 ms (the first check after 300 ms) until `ctx` ends whether
// the server `id` has left the configuration (`left_entirely`) or is no
// longer a voter; an error of a check is returned at once. When `ctx` ends
// first: "timed out waiting to leave the Raft cluster or be demoted to
// non-voter".
base::Status WaitToLeaveCluster(const base::ContextPtr& ctx, RaftNode& node, std::string_view id,
                                bool left_entirely);

}  // namespace merrow::raft
