// What an agent's rolling restart relies on in the Raft layer, shown on three
// agents in one process: the leader watches a peer that asks to be demoted,
// goes away and comes back. The leader keeps the peer as a non-voter, keeps
// sending to it, reports a failure for every failed message while it is away
// and one resumption when it is back, and keeps nothing for a receiver that
// was not waiting. Sent nothing, its own server id never fails.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "raft/peer_watch.h"
#include "raft_api/testing/agents.h"

namespace merrow::raft_api {
namespace {

using namespace std::chrono_literals;
using raft::testing::Eventually;

class PeerWatchTest : public testing::AgentsTest {
 protected:
  // Agent 1 founds the group; the others join through it.
  void Form(int n) {
    Prepare(n);
    Start(1, true);
    ASSERT_TRUE(Eventually([&] { return Leader() == 1; }));
    for (int i = 2; i <= n; ++i) {
      Start(i);
      base::Status st = Join(i, 1);
      ASSERT_TRUE(st.ok()) << "agent " << i << ": " << st.error().Text();
    }
  }
  std::optional<raft::Server> Listed(int asked, int who) {
    auto conf = A(asked).node->GetConfiguration();
    if (!conf.ok()) return std::nullopt;
    for (const raft::Server& s : *conf) {
      if (s.ID == A(who).host) return s;
    }
    return std::nullopt;
  }
};

TEST_F(PeerWatchTest, TheLeaderFollowsAPeerThroughItsStopAndRejoin) {
  Form(3);
  const int l = Leader();
  ASSERT_NE(l, 0);
  const int f = l == 3 ? 2 : 3;
  const std::string peer = A(f).host;
  std::shared_ptr<raft::PeerWatch> watch = raft::NewPeerWatch(*A(l).node);
  std::unique_ptr<raft::PeerHeartbeats> heartbeats = watch->WatchHeartbeats(peer);
  auto voter = watch->IsNodeVoter(peer);
  ASSERT_TRUE(voter.ok()) << voter.error().Text();
  EXPECT_TRUE(*voter);
  EXPECT_FALSE(heartbeats->AwaitFailed(1s)) << "a peer that runs";

  // The stop: the agent asks to be demoted, then its process ends.
  requestLeaveCluster(log_, *A(f).node, peer, false, base::RealClock(), base::RealSleeper(), ShortLeave());
  voter = watch->IsNodeVoter(peer);
  ASSERT_TRUE(voter.ok()) << voter.error().Text();
  EXPECT_FALSE(*voter);
  Stop(f);

  // Failures keep coming while it is away, each within a few heartbeats,
  // also after some went by with nobody waiting; nothing resumes.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(heartbeats->AwaitFailed(5s)) << "failure " << i;
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(heartbeats->AwaitFailed(5s)) << "after a pause";
  EXPECT_FALSE(heartbeats->AwaitResumed(1s));
  // Never removed: still listed, as a non-voter.
  std::optional<raft::Server> listed = Listed(l, f);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->Suffrage, raft::ServerSuffrage::Nonvoter);

  // Back on its store: one resumption, for a receiver already waiting.
  auto resumed = std::async(std::launch::async, [&] { return heartbeats->AwaitResumed(30s); });
  std::this_thread::sleep_for(200ms);
  Start(f);
  EXPECT_TRUE(resumed.get());
  EXPECT_FALSE(heartbeats->AwaitResumed(2s)) << "a second resumption";
  // Nothing of its time away was kept.
  EXPECT_FALSE(heartbeats->AwaitFailed(1s));
  // It comes back a non-voter and is promoted when it asks to join again.
  voter = watch->IsNodeVoter(peer);
  ASSERT_TRUE(voter.ok());
  EXPECT_FALSE(*voter);
  ASSERT_TRUE(Join(f, l).ok());
  voter = watch->IsNodeVoter(peer);
  ASSERT_TRUE(voter.ok());
  EXPECT_TRUE(*voter);

  // The leader sends nothing to itself, so its own id never fails.
  std::unique_ptr<raft::PeerHeartbeats> own = watch->WatchHeartbeats(A(l).host);
  EXPECT_FALSE(own->AwaitFailed(1s));
  auto unknown = watch->IsNodeVoter("127.0.0.99");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().Text().rfind("host '127.0.0.99' is not in cluster's server configuration anymore; "
                                         "servers configured: ",
                                         0),
            0u)
      << unknown.error().Text();
}

}  // namespace
}  // namespace merrow::raft_api
