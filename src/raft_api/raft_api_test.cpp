// The membership service's answers and refusals, call authorisation on every
// method of the agent's Raft services, the join's and the leave's failures.
#include <gmock/gmock.h>
#include <grpcpp/client_context.h>
#include <gtest/gtest.h>

#include "grpctools/client.h"
#include "grpctools/testing/walk.h"
#include "proto/raft_api.grpc.pb.h"
#include "raft_api/testing/agents.h"

namespace merrow::raft_api {
namespace {

using namespace std::chrono_literals;
using raft::testing::Eventually;
using ::testing::HasSubstr;
namespace pb = raft_api_proto::v1;

// Agent 1 leads a group of its own; agent 2 has an empty store.
class RaftApiTest : public testing::AgentsTest {
 protected:
  // The order matters: Prepare picks the common port and sizes the agent list that Start indexes.
  // Agent 1 bootstraps a group, and the wait for its election lets each test call a leader at
  // once. Agent 2 starts without bootstrap and is not joined to anything, so it is a running
  // server outside any group.
  void SetUp() override {
    Prepare(2);
    Start(1, true);
    ASSERT_TRUE(Eventually([&] { return Leader() == 1; }));
    Start(2);
  }
  // Passes the host alone; the servers listen on the port that Prepare stored under
  // GRPC_LISTEN_PORT. Calls through this stub get past the authorisation that refuses the calls of
  // WalkEveryMethod.
  std::unique_ptr<pb::RaftApi::Stub> Stub(int n) {
    auto conn = grpctools::CreateAuthenticatedGrpcConn(A(n).host, nullptr);
    EXPECT_TRUE(conn.ok());
    return pb::RaftApi::NewStub(*conn);
  }
  // The agents share one port and differ by host. LeaderWithID must report a leader's address in
  // this same form.
  std::string Address(int n) { return A(n).host + ":" + std::to_string(port_); }
};

// Being outside a group is an answer, not a failure: for agent 2 both calls succeed, with false
// and with an empty leader id and address.
TEST_F(RaftApiTest, AnswersWhoLeadsAndWhetherItBelongs) {
  struct Case {
    int agent;
    bool part;
    std::string leader_id, leader_address;
  } cases[] = {{1, true, A(1).host, Address(1)}, {2, false, "", ""}};
  for (const auto& c : cases) {
    auto stub = Stub(c.agent);
    // A grpc::ClientContext serves a single call, so each of the two calls needs its own.
    grpc::ClientContext ctx1, ctx2;
    pb::IsPartOfClusterReply part;
    ASSERT_TRUE(stub->IsPartOfCluster(&ctx1, pb::Empty(), &part).ok());
    EXPECT_EQ(part.partofcluster(), c.part) << c.agent;
    pb::LeaderWithIDReply leader;
    ASSERT_TRUE(stub->LeaderWithID(&ctx2, pb::Empty(), &leader).ok());
    EXPECT_EQ(leader.serverid(), c.leader_id) << c.agent;
    EXPECT_EQ(leader.serveraddress(), c.leader_address) << c.agent;
  }
  // Nothing to join through an agent outside any group.
  base::Status st = Join(2, 2);
  // The join first asks the host it goes through whether that host belongs to a group, as the log
  // line shows, and ends there when the answer is no.
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "the host " + A(2).host + " is not part of the Raft cluster");
  EXPECT_TRUE(logs_.Contains("Querying host '" + A(2).host + "' whether it is part of the Raft cluster"));
}

TEST_F(RaftApiTest, MembershipChangesOnANonLeaderFailWithItsReason) {
  auto stub = Stub(2);
  pb::GenericReply reply;
  // The calls are closures so that the loop can give each one a fresh context. They capture the
  // stub and the reply by reference, and both outlive the table.
  struct Case {
    std::string method;
    std::function<grpc::Status(grpc::ClientContext*)> call;
    std::string message;
  } cases[] = {
      {"AddVoter",
       [&](grpc::ClientContext* ctx) {
         pb::AddVoterRequest req;
         req.set_serverid(A(2).host);
         req.set_serveraddress(Address(2));
         return stub->AddVoter(ctx, req, &reply);
       },
       "failed to add voter to Raft cluster; reason: server is not the leader"},
      {"RemoveServer",
       [&](grpc::ClientContext* ctx) {
         pb::RemoveServerRequest req;
         req.set_serverid(A(1).host);
         return stub->RemoveServer(ctx, req, &reply);
       },
       "failed to remove server id '" + A(1).host + "' from Raft cluster; reason: server is not the leader"},
      {"DemoteVoter",
       [&](grpc::ClientContext* ctx) {
         pb::RemoveServerRequest req;
         req.set_serverid(A(1).host);
         return stub->DemoteVoter(ctx, req, &reply);
       },
       "failed to demote voter in Raft cluster; reason: server is not the leader"},
  };
  for (auto& c : cases) {
    grpc::ClientContext ctx;
    grpc::Status st = c.call(&ctx);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL) << c.method;
    EXPECT_EQ(st.error_message(), c.message) << c.method;
  }
  // On the leader the same request succeeds, with the reply text.
  auto leader = Stub(1);
  grpc::ClientContext ctx;
  pb::RemoveServerRequest req;
  // Removing an id that no agent here has still succeeds on the leader, so the good case can be
  // shown without changing who belongs to the group.
  req.set_serverid("host-absent");
  ASSERT_TRUE(leader->RemoveServer(&ctx, req, &reply).ok());
  EXPECT_EQ(reply.message(), "Successfully removed voter id 'host-absent' from Raft cluster");
  EXPECT_TRUE(logs_.Contains("Received call to remove server id 'host-absent' from Raft cluster"));
}

TEST_F(RaftApiTest, EveryMethodRefusesACallWithoutTheKey) {
  // Read before the walk, so that the comparison at the end shows whether a refused call still
  // wrote to the Raft log.
  uint64_t last = A(1).node->LastIndex();
  auto results = grpctools::testing::WalkEveryMethod(A(1).server->server(), Address(1));
  std::set<std::string> methods;
  for (const auto& r : results) {
    methods.insert(r.method);
    EXPECT_EQ(r.code, grpc::StatusCode::UNAUTHENTICATED) << r.method;
    EXPECT_EQ(r.message, "authorization token is not supplied") << r.method;
  }
  // Comparing the whole set makes the test fail when a method is added to or dropped from the
  // server. It also catches a walk that returned nothing, where the loop above would check
  // nothing.
  EXPECT_EQ(methods, (std::set<std::string>{
                         "/raft_api_proto.v1.RaftApi/IsPartOfCluster",
                         "/raft_api_proto.v1.RaftApi/LeaderWithID",
                         "/raft_api_proto.v1.RaftApi/AddVoter",
                         "/raft_api_proto.v1.RaftApi/RemoveServer",
                         "/raft_api_proto.v1.RaftApi/DemoteVoter",
                         "/raft_transport.v1.RaftTransport/Stream",
                     }));
  // The refusal must come before the handlers: the last index has not moved, and no handler has
  // logged its call.
  EXPECT_EQ(A(1).node->LastIndex(), last);
  EXPECT_FALSE(logs_.Contains("Received call to"));
}

// Runs on fake time: the sleeper is tied to the clock, so the 2500 ms pass without a real wait and
// can be compared exactly.
TEST_F(RaftApiTest, ALeaveWithoutALeaderGivesUpAfterItsTime) {
  base::FakeClock clock;
  base::FakeSleeper sleeper(&clock);
  LeaveTimings t;
  t.overall = 2500ms;
  const base::TimePoint start = clock.Now();
  requestLeaveCluster(log_, *A(2).node, A(2).host, true, clock, sleeper, t);
  EXPECT_EQ(clock.Now() - start, 2500ms);
  int empty = 0;
  for (const std::string& line : logs_.Lines()) {
    if (line.find("Current leader id is empty, will try again") != std::string::npos) ++empty;
  }
  // Within the 2500 ms the leader is found empty twice before the time runs out, and the node must
  // not count itself as removed afterwards.
  EXPECT_EQ(empty, 2);
  EXPECT_TRUE(logs_.Contains("Trying to leave the Raft cluster fully now"));
  EXPECT_TRUE(logs_.Contains("Timed out attempting to leave the Raft cluster"));
  EXPECT_FALSE(A(2).node->Removed());
}

}  // namespace
}  // namespace merrow::raft_api
