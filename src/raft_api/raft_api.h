// The Raft membership service RaftApi ("raft_api_proto.v1.RaftApi",
// proto/raft_api.proto) and its client.
//
// Server: every agent serves RaftApi on its gRPC server next to the follower
// services and the Raft transport. It answers whether this agent belongs to
// the group and who leads it, and hands membership changes to this agent's
// Raft node, which carries them out only when it leads the group.
//
// Client: a starting agent joins the group through another agent
// (RequestJoinCluster); an agent on its way out asks the leader to remove or
// demote it (RequestLeaveCluster). Every call dials with
// CreateAuthenticatedGrpcConn and no Raft node, so it carries
// "authorization" and no "raft-id"; each connection serves one call.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"

namespace merrow::grpctools {
class GrpcServer;
}
namespace merrow::raft {
class RaftNode;
}

namespace merrow::raft_api {

// Registers RaftApi on `s` (before it starts), served by `raft`. The service
// keeps `raft`, which it does not own: the node must stay alive (it may be
// shut down) until the server has stopped, since a handler may run until
// then; `log` is shared. Every handler runs the server's call authorisation
// first.
//
//   IsPartOfCluster  true for a leader or candidate; otherwise whether this
//                    node is a voter with at least one other voter
//                    ("num_peers" of the node's statistics).
//   LeaderWithID     the leader's id and address as this node knows them;
//                    both empty when it knows none.
//   AddVoter, RemoveServer, DemoteVoter
//                    the node's membership change with the call's remaining
//                    time (20 s without a deadline); a refusal or failure is
//                    status Internal with the node's reason.
base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s, raft::RaftNode* raft);

// The two clients below keep nothing once they return: `raftObject`,
// `clock` and `sleeper` must live for the call.
//
// Joins this agent (`selfId` at `selfAddress`) as a voter through the leader
// that `startingHost` names; all its calls share one 10 s limit. Fails with
// the dial's or call's error, "the host <startingHost> is not part of the
// Raft cluster", or the address split's error.
// While the group elects a leader it asks again after a second's pause,
// taken with `sleeper`.
base::Status RequestJoinCluster(const base::LoggerPtr& log, const std::string& startingHost, const std::string& selfId,
                                const std::string& selfAddress, base::Sleeper& sleeper);

// Asks the leader, as `raftObject` knows it, to remove this agent
// (`fullyRemove`) or to demote it to a non-voter; retries every second for
// 30 s, measured on `clock`, pausing with `sleeper`; the outcome is only
// logged. After the leader confirmed a removal, `raftObject` learns that it
// was removed (RaftNode::NoteRemoved).
void RequestLeaveCluster(const base::LoggerPtr& log, raft::RaftNode& raftObject, const std::string& selfId,
                         bool fullyRemove, const base::Clock& clock, base::Sleeper& sleeper);

// The pauses of RequestLeaveCluster; tests shorten them. The limit of each
// call is real time.
struct LeaveTimings {
  base::Duration overall = std::chrono::seconds(30);
  base::Duration pause = std::chrono::seconds(1);
  base::Duration call = std::chrono::seconds(5);
};
void requestLeaveCluster(const base::LoggerPtr& log, raft::RaftNode& raftObject, const std::string& selfId,
                         bool fullyRemove, const base::Clock& clock, base::Sleeper& sleeper,
                         const LeaveTimings& timings);

}  // namespace merrow::raft_api
