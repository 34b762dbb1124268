// Groups of three and five agents on 127.0.0.N, one port: joins through the
// membership service, replication, elections, restarts, demotion and
// promotion, removal and rejoin from an empty store, a leader that demotes
// itself.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/context.h"
#include "raft_api/testing/agents.h"

namespace merrow::raft_api {
namespace {

using namespace std::chrono_literals;
using raft::testing::Eventually;
using ::testing::HasSubstr;

class ClusterTest : public testing::AgentsTest {
 protected:
  // Agent 1 founds the group; the others join through agent 1, those after
  // `via` through that one.
  void Form(int n, int via = 0, int addresses = 0) {
    Prepare(std::max(n, addresses));
    Start(1, true);
    ASSERT_TRUE(Eventually([&] { return Leader() == 1; }));
    for (int i = 2; i <= n; ++i) {
      Start(i);
      base::Status st = Join(i, via != 0 && i > via ? via : 1);
      ASSERT_TRUE(st.ok()) << "agent " << i << ": " << st.error().Text();
    }
    for (int i = 1; i <= n; ++i) ASSERT_TRUE(IsVoter(1, i)) << i;
  }

  std::vector<std::string> entries_;
  void ApplyMore(int count, const std::string& prefix) {
    for (int i = 0; i < count; ++i) {
      entries_.push_back(prefix + std::to_string(i));
      ASSERT_TRUE(Apply(entries_.back())) << entries_.back();
    }
  }
};

TEST_F(ClusterTest, ThreeAgentsReplicateElectAndCatchUpAfterARestart) {
  // The third joins through a follower, which names the leader.
  Form(3, 2);
  ApplyMore(10, "a");
  ASSERT_TRUE(AllApplied(entries_));

  int old = Leader();
  ASSERT_NE(old, 0);
  Stop(old);
  ASSERT_TRUE(Eventually([&] { return Leader() != 0; }));
  EXPECT_NE(Leader(), old);
  ApplyMore(10, "b");

  // Back on its store: it is a member and catches up.
  Start(old);
  ASSERT_TRUE(AllApplied(entries_));
  auto conf = A(old).node->GetConfiguration();
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(conf->size(), 3u);
  ApplyMore(3, "c");
  ASSERT_TRUE(AllApplied(entries_));
}

TEST_F(ClusterTest, DemotionPromotionRemovalAndRejoinFromAnEmptyStore) {
  Form(3);
  ApplyMore(5, "a");
  int l = Leader();
  int f = l == 3 ? 2 : 3;

  // Leaving for a while: a non-voter that still replicates, and that no
  // longer counts itself part of the group.
  requestLeaveCluster(log_, *A(f).node, A(f).host, false, base::RealClock(), base::RealSleeper(), ShortLeave());
  EXPECT_FALSE(IsVoter(l, f));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(raft::WaitToLeaveCluster(ctx, *A(f).node, A(f).host, false).ok());
  EXPECT_EQ(A(f).node->Stats()["num_peers"], "0");
  ApplyMore(3, "b");
  ASSERT_TRUE(AllApplied(entries_));
  base::Status not_part = Join(l, f);
  ASSERT_FALSE(not_part.ok());
  EXPECT_EQ(not_part.error().Text(), "the host " + A(f).host + " is not part of the Raft cluster");

  // Back as a voter through the leader.
  ASSERT_TRUE(Join(f, l).ok());
  EXPECT_TRUE(IsVoter(l, f));
  ApplyMore(2, "c");

  // Leaving for good: the leader's answer tells the agent, whose node shuts
  // down and marks its store.
  requestLeaveCluster(log_, *A(f).node, A(f).host, true, base::RealClock(), base::RealSleeper(), ShortLeave());
  EXPECT_TRUE(A(f).node->Removed());
  EXPECT_TRUE(Eventually([&] { return A(f).node->State() == raft::NodeState::Shutdown; }));
  auto left = base::Context::WithTimeout(base::Context::Background(), 5s);
  EXPECT_TRUE(raft::WaitToLeaveCluster(left, *A(f).node, A(f).host, true).ok());
  auto member = raft::isNodeInCluster(*A(l).node, A(f).host);
  ASSERT_TRUE(member.ok());
  EXPECT_FALSE(*member);
  EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(StoreDir(f) + "/" + raft::kRemovedMarker); }));
  EXPECT_TRUE(logs_.Contains("Successfully removed voter id '" + A(f).host + "' from Raft cluster"));
  ApplyMore(2, "d");

  // Its next start begins from an empty store and joins as a new member.
  Stop(f);
  Start(f);
  EXPECT_FALSE(std::filesystem::exists(StoreDir(f) + "/" + raft::kRemovedMarker));
  auto conf = A(f).node->GetConfiguration();
  ASSERT_TRUE(conf.ok());
  EXPECT_TRUE(conf->empty());
  EXPECT_EQ(A(f).node->LastIndex(), 0u);
  ASSERT_TRUE(Join(f, l == 1 ? 2 : 1).ok());
  EXPECT_TRUE(IsVoter(l, f));
  ApplyMore(2, "e");
  ASSERT_TRUE(AllApplied(entries_));
}

TEST_F(ClusterTest, ALeaderThatDemotesItselfStepsDown) {
  Form(3);
  ApplyMore(3, "a");
  int l = Leader();
  // The request goes to the agent's own server.
  requestLeaveCluster(log_, *A(l).node, A(l).host, false, base::RealClock(), base::RealSleeper(), ShortLeave());
  EXPECT_TRUE(logs_.Contains("Successfully demoted voter id '" + A(l).host + "' in Raft cluster"));
  ASSERT_TRUE(Eventually([&] { return Leader() != 0 && Leader() != l; }));
  int next = Leader();
  EXPECT_FALSE(IsVoter(next, l));
  EXPECT_NE(A(l).node->State(), raft::NodeState::Leader);
  ApplyMore(3, "b");
  ASSERT_TRUE(AllApplied(entries_));
  ASSERT_TRUE(Join(l, next).ok());
  EXPECT_TRUE(IsVoter(next, l));
}

TEST_F(ClusterTest, FiveAgentsGoOnWhileAMajorityRuns) {
  Form(5);
  ApplyMore(5, "a");
  ASSERT_TRUE(AllApplied(entries_));

  // Two of five stopped, the leader among them: the other three go on.
  int l = Leader();
  int second = l == 5 ? 4 : 5;
  Stop(l);
  Stop(second);
  ApplyMore(5, "b");
  ASSERT_TRUE(AllApplied(entries_));

  // A third one: no majority, no progress.
  int third = 0;
  for (int i = 1; i <= 5 && third == 0; ++i) {
    if (A(i).running()) third = i;
  }
  Stop(third);
  EXPECT_FALSE(Apply("without-majority", 2s));

  // Back to three, then all five: everything acknowledged is everywhere.
  Start(l);
  ApplyMore(3, "c");
  Start(second);
  Start(third);
  ASSERT_TRUE(AllApplied(entries_));
}

// A starting host that knows no leader yet (a candidate) is part of the
// group; the joiner asks it again every second until a leader is known.
TEST_F(ClusterTest, AJoinWaitsOutAnElection) {
  Form(3, 0, 4);
  ApplyMore(2, "a");
  Stop(2);
  Stop(3);
  ASSERT_TRUE(Eventually([&] { return A(1).node->LeaderWithID().id.empty(); }));
  std::this_thread::sleep_for(500ms);
  Start(4);
  auto joined = std::async(std::launch::async, [&] { return Join(4, 1); });
  std::this_thread::sleep_for(2500ms);
  Start(2);
  base::Status st = joined.get();
  ASSERT_TRUE(st.ok()) << st.error().Text();
  int waits = 0;
  for (const std::string& line : logs_.Lines()) {
    if (line.find("Looks like we're in an election, let's try again in a bit") != std::string::npos) ++waits;
  }
  EXPECT_GE(waits, 2);
  EXPECT_TRUE(IsVoter(Leader(), 4));
  ApplyMore(2, "b");
  ASSERT_TRUE(AllApplied(entries_));
}

}  // namespace
}  // namespace merrow::raft_api
