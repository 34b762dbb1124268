/*
 * Carries Raft membership over gRPC in both directions: handlers answer from this agent's node or
 * hand it a change, and two client functions call the same handlers on other agents. Joining runs
 * in a fixed order: ask a starting host whether it belongs to a group, ask it for the leader until
 * one is named, then ask that leader to add this agent. Leaving skips the first two steps, because
 * the local node already tells who leads. Client and server halves share no state; they meet only
 * through the protocol's messages and the deadline each call carries.
 */
#include "raft_api/raft_api.h"

#include <grpcpp/client_context.h>
#include <grpcpp/server_context.h>

#include <chrono>

#include "base/format.h"
#include "base/strconv.h"
#include "grpctools/client.h"
#include "grpctools/deadline.h"
#include "grpctools/server.h"
#include "grpctools/status.h"
#include "proto/raft_api.grpc.pb.h"
#include "raft/raft_node.h"

namespace merrow::raft_api {

namespace pb = raft_api_proto::v1;
using namespace std::chrono_literals;

namespace {

// A fallback, not a cap: a call that brings a deadline of 60 s gets its full remaining time for
// the change.
constexpr base::Duration kDefaultChangeLimit = 20s;
constexpr base::Duration kJoinLimit = 10s;
constexpr base::Duration kElectionPause = 1s;

// The time left until the call's deadline, or 20 s without one.
base::Duration ChangeLimit(const grpc::ServerContext& ctx) {
  return grpctools::TimeLeft(ctx).value_or(kDefaultChangeLimit);
}

// gRPC may run handlers on several threads at once. The members are set in the constructor and not
// reassigned by any handler, so the class has no lock of its own.
class RaftApiServer final : public pb::RaftApi::Service {
 public:
  RaftApiServer(base::LoggerPtr log, raft::RaftNode* raft, grpctools::CallGuard guard)
      : log_(std::move(log)), raft_(raft), guard_(std::move(guard)) {}

  grpc::Status IsPartOfCluster(grpc::ServerContext* ctx, const pb::Empty*, pb::IsPartOfClusterReply* reply) override {
    return guard_.Run(ctx, [&] {
      log_->Debugf("Received call to ask whether we are part of the Raft cluster");
      std::map<std::string, std::string> stats = raft_->Stats();
      // The reference stays valid during the later lookup, as std::map does not move its elements.
      // A missing "state" becomes an empty string here and falls through to the peer count.
      const std::string& state = stats["state"];
      // A candidate must answer true even though no leader is known: a joiner gives up on false,
      // but on true it goes on to ask for the leader and waits the election out. Other states are
      // judged by their peers: a follower with "2" answers true, a demoted one with "0" answers
      // false.
      if (state == "Leader" || state == "Candidate") {
        reply->set_partofcluster(true);
        return grpc::Status::OK;
      }
      // Uses find, since indexing would insert an empty value and turn a missing key into a number
      // that fails to parse. A missing key answers false with status OK; an unparsable one fails
      // the call.
      auto peers = stats.find("num_peers");
      if (peers == stats.end()) {
        log_->Warnf("The key num_peers does not exist in Stats; Stats: %v", stats);
        reply->set_partofcluster(false);
        return grpc::Status::OK;
      }
      auto n = base::Atoi(peers->second);
      if (!n.ok()) {
        log_->Errorf("%s", n.error().Text());
        return grpc::Status(grpc::StatusCode::INTERNAL, n.error().Text());
      }
      log_->Debugf("Our Raft state: %s, Number of peers: %d", state, *n);
      reply->set_partofcluster(*n > 0);
      return grpc::Status::OK;
    });
  }

  grpc::Status LeaderWithID(grpc::ServerContext* ctx, const pb::Empty*, pb::LeaderWithIDReply* reply) override {
    return guard_.Run(ctx, [&] {
      raft::LeaderInfo leader = raft_->LeaderWithID();
      // Having no leader is not an error: the reply then has an empty id with status OK, which
      // RequestJoinCluster reads as an election in progress.
      reply->set_serverid(leader.id);
      reply->set_serveraddress(leader.address);
      return grpc::Status::OK;
    });
  }

  grpc::Status AddVoter(grpc::ServerContext* ctx, const pb::AddVoterRequest* req, pb::GenericReply* reply) override {
    return guard_.Run(ctx, [&] {
      log_->Infof("Received call to add voter id '%s' with address '%s' to Raft cluster", req->serverid(),
                  req->serveraddress());
      base::Status st = raft_->AddVoter(req->serverid(), req->serveraddress(), req->previndex(), ChangeLimit(*ctx));
      if (!st.ok()) return Fail(base::Sprintf("failed to add voter to Raft cluster; reason: %v", st.error()));
      return Succeed(reply, base::Sprintf("Successfully added voter id '%s' with address '%s' to Raft cluster",
                                          req->serverid(), req->serveraddress()));
    });
  }

  grpc::Status RemoveServer(grpc::ServerContext* ctx, const pb::RemoveServerRequest* req,
                            pb::GenericReply* reply) override {
    return guard_.Run(ctx, [&] {
      log_->Infof("Received call to remove server id '%s' from Raft cluster", req->serverid());
      base::Status st = raft_->RemoveServer(req->serverid(), req->previndex(), ChangeLimit(*ctx));
      if (!st.ok()) {
        return Fail(
            base::Sprintf("failed to remove server id '%s' from Raft cluster; reason: %v", req->serverid(), st.error()));
      }
      return Succeed(reply, base::Sprintf("Successfully removed voter id '%s' from Raft cluster", req->serverid()));
    });
  }

  grpc::Status DemoteVoter(grpc::ServerContext* ctx, const pb::RemoveServerRequest* req,
                           pb::GenericReply* reply) override {
    return guard_.Run(ctx, [&] {
      log_->Infof("Received call to demote voter id '%s' in Raft cluster", req->serverid());
      base::Status st = raft_->DemoteVoter(req->serverid(), req->previndex(), ChangeLimit(*ctx));
      if (!st.ok()) return Fail(base::Sprintf("failed to demote voter in Raft cluster; reason: %v", st.error()));
      return Succeed(reply, base::Sprintf("Successfully demoted voter id '%s' in Raft cluster", req->serverid()));
    });
  }

 private:
  // The same text goes to this agent's log and to the caller, which logs it again as a message
  // from this host.
  grpc::Status Succeed(pb::GenericReply* reply, const std::string& message) {
    log_->Infof("%s", message);
    reply->set_message(message);
    return grpc::Status::OK;
  }
  grpc::Status Fail(const std::string& message) {
    log_->Errorf("%s", message);
    return grpc::Status(grpc::StatusCode::INTERNAL, message);
  }

  base::LoggerPtr log_;
  raft::RaftNode* raft_;
  grpctools::CallGuard guard_;
};

// A stub on a fresh connection to `host`; the connection closes with the stub.
base::Result<std::unique_ptr<pb::RaftApi::Stub>> Dial(const std::string& host) {
  auto conn = grpctools::CreateAuthenticatedGrpcConn(host, nullptr);
  if (!conn.ok()) return conn.error();
  // The stub shares ownership of the channel, so the connection outlives the local `conn`.
  return pb::RaftApi::NewStub(*conn);
}

}  // namespace

base::Status RegisterGrpcFuncs(const base::LoggerPtr& log, grpctools::GrpcServer& s, raft::RaftNode* raft) {
  // Refused at registration because the handlers use the node without checking the pointer.
  if (raft == nullptr) return base::Error("the membership service needs a Raft node");
  return s.RegisterService(std::make_shared<RaftApiServer>(log, raft, s.guard()));
}

base::Status RequestJoinCluster(const base::LoggerPtr& log, const std::string& startingHost, const std::string& selfId,
                                const std::string& selfAddress, base::Sleeper& pause) {
  // One absolute point in time, computed once, so time spent waiting is taken from the later
  // calls: if an election uses up 7 s, AddVoter has about 3 s left.
  const auto deadline = grpctools::DeadlineIn(kJoinLimit);

  log->Infof("Querying host '%s' whether it is part of the Raft cluster", startingHost);
  {
    auto stub = Dial(startingHost);
    if (!stub.ok()) return stub.error();
    // A grpc::ClientContext serves a single call, so each call here makes its own and sets the
    // shared deadline on it again.
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    pb::IsPartOfClusterReply reply;
    grpc::Status st = (*stub)->IsPartOfCluster(&ctx, pb::Empty(), &reply);
    if (!st.ok()) return grpctools::ErrorFromStatus(st);
    if (!reply.partofcluster()) return base::Errorf("the host %s is not part of the Raft cluster", startingHost);
  }
  log->Infof("The host %s is part of the Raft cluster, we can ask it who the leader is.", startingHost);

  pb::LeaderWithIDReply leader;
  for (;;) {
    log->Infof("Querying host '%s' for the leader of the Raft cluster", startingHost);
    auto stub = Dial(startingHost);
    if (!stub.ok()) return stub.error();
    grpc::ClientContext ctx;
    ctx.set_deadline(deadline);
    grpc::Status st = (*stub)->LeaderWithID(&ctx, pb::Empty(), &leader);
    if (!st.ok()) return grpctools::ErrorFromStatus(st);
    log->Infof("Received reply that id '%s' with address '%s' is the leader of the Raft cluster", leader.serverid(),
               leader.serveraddress());
    if (!leader.serverid().empty()) break;
    log->Infof("Looks like we're in an election, let's try again in a bit");
    // The loop has no time check of its own. Once the shared deadline has passed, the next
    // LeaderWithID call fails and its error ends the join.
    pause.Sleep(kElectionPause);
  }

  auto split = base::SplitHostPort(leader.serveraddress());
  if (!split.ok()) return split.error();
  const std::string& host = split->first;
  // The leader listens on the agents' common port, this agent's own.
  log->Infof("Requesting leader on host '%s' to join the Raft cluster with id '%s'", host, selfId);
  auto stub = Dial(host);
  if (!stub.ok()) return stub.error();
  grpc::ClientContext ctx;
  ctx.set_deadline(deadline);
  pb::AddVoterRequest req;
  req.set_serverid(selfId);
  req.set_serveraddress(selfAddress);
  req.set_previndex(0);
  pb::GenericReply reply;
  // The deadline travels with the call, so ChangeLimit on the leader allows the change only what
  // is left of the 10 s, not the 20 s default.
  grpc::Status st = (*stub)->AddVoter(&ctx, req, &reply);
  if (!st.ok()) return grpctools::ErrorFromStatus(st);
  log->Infof("Message from host '%s': %s", host, reply.message());
  return base::Ok();
}

void RequestLeaveCluster(const base::LoggerPtr& log, raft::RaftNode& raftObject, const std::string& selfId,
                         bool fullyRemove, const base::Clock& clock, base::Sleeper& sleeper) {
  requestLeaveCluster(log, raftObject, selfId, fullyRemove, clock, sleeper, LeaveTimings{});
}

void requestLeaveCluster(const base::LoggerPtr& log, raft::RaftNode& raftObject, const std::string& selfId,
                         bool fullyRemove, const base::Clock& clock, base::Sleeper& sleeper,
                         const LeaveTimings& timings) {
  if (fullyRemove) {
    log->Warnf("Trying to leave the Raft cluster fully now");
  } else {
    log->Warnf("Trying to leave the Raft cluster temporarily now");
  }
  const base::TimePoint until = clock.Now() + timings.overall;
  for (;;) {
    const base::TimePoint now = clock.Now();
    // Stops when another pause would reach the end. With 30 s, 1 s pauses and instant failures,
    // requests go out at 1, 2, up to 29 s; at 29 s the check holds, the last second is slept and
    // the function returns at 30 s.
    if (now + timings.pause >= until) {
      // A slow call can run past `until`; then nothing is left to sleep.
      if (until > now) sleeper.Sleep(until - now);
      log->Errorf("Timed out attempting to leave the Raft cluster");
      return;
    }
    // Pausing before each attempt, the first included, paces every retry, so the `continue` below
    // and a failed call need no sleep of their own.
    sleeper.Sleep(timings.pause);

    // Looked up anew each round, so a retry follows a change of leadership. The leader may be this
    // agent itself; the request then goes to its own server.
    raft::LeaderInfo leader = raftObject.LeaderWithID();
    if (leader.id.empty()) {
      log->Infof("Current leader id is empty, will try again");
      continue;
    }
    log->Warnf("Requesting leader id '%s' with address '%s' to remove self (Raft id '%s') from Raft cluster",
               leader.id, leader.address, selfId);
    auto split = base::SplitHostPort(leader.address);
    if (!split.ok()) {
      log->Errorf("%s", split.error().Text());
      // An address that does not split ends the attempt at once, unlike a failed dial or call,
      // which is retried.
      return;
    }
    const std::string& host = split->first;
    log->Infof("Requesting host '%s' to remove server with id '%s' from Raft cluster", host, selfId);
    // The lambda folds dial and call failures into one status for the retry below, and closes the
    // connection before the next pause.
    base::Status result = [&]() -> base::Status {
      auto stub = Dial(host);
      if (!stub.ok()) return stub.error();
      grpc::ClientContext ctx;
      // A fresh limit for each attempt, which also bounds the change on the leader through
      // ChangeLimit.
      ctx.set_deadline(grpctools::DeadlineIn(timings.call));
      pb::RemoveServerRequest req;
      req.set_serverid(selfId);
      req.set_previndex(0);
      pb::GenericReply reply;
      grpc::Status st = fullyRemove ? (*stub)->RemoveServer(&ctx, req, &reply)
                                    : (*stub)->DemoteVoter(&ctx, req, &reply);
      if (!st.ok()) return grpctools::ErrorFromStatus(st);
      log->Infof("Message from host '%s': %s", host, reply.message());
      return base::Ok();
    }();
    if (result.ok()) {
      // Only a confirmed full removal is noted. A demoted agent stays in the configuration as a
      // non-voter, so its node must not take itself for removed.
      if (fullyRemove) raftObject.NoteRemoved();
      return;
    }
    log->Errorf("Failed requesting leader id '%s' to remove self (Raft id '%s') from Raft cluster; reason: %v",
                leader.id, selfId, result.error());
  }
}

}  // namespace merrow::raft_api
