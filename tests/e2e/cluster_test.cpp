// Three real agents in network namespaces form one Raft group and keep it
// through the ways an agent stops: SIGTERM (leaves for good), StopAgent
// (leaves as a demoted peer), kill -9 (leaves nothing behind), also of every
// agent at once, as a power loss of every host would, and a Raft store on a
// disk that fills up. The cases share one group, in the order written; each
// begins by waiting until all three agents are running voters that agree on
// one leader. Each agent's Raft store is on a small file system of its own
// (tmpfs), which a case may fill.
//
// The waits of the agents' phases are real (10 s for the bootstrap host, 3 s
// before a join, 8 s before a new leader's worker starts), so every wait here
// is bounded generously and prints the agents' logs when it runs out.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "agents.h"
#include "base/format.h"
#include "management_double.h"
#include "netns.h"
#include "raft/log_store.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using merrow::testing::Eventually;

constexpr int kAgents = 3;
constexpr auto kFormLimit = 90s;  // the bootstrap wait, joins and elections
constexpr auto kExitLimit = 45s;  // the way out: leader pause, leave retries, gRPC stop

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string RandomKey() {
  std::random_device rd;
  return base::Sprintf("e2e-key-%08x%08x", rd(), rd());
}

class ClusterTest : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<merrow::testing::TempDir> dir;
    std::unique_ptr<TestNetwork> net;
    std::unique_ptr<management_double::ManagementDouble> md;
    std::unique_ptr<AgentGroup> agents;
    std::string api_key;
    std::string failure;  // why the group could not be set up
    // The file systems of the agents' Raft stores, mounted; why not, when
    // they could not be (the stores are then in plain directories).
    std::vector<std::string> mounts;
    std::string unmounted;
  };
  static inline Shared* shared_ = nullptr;
  static inline std::string skip_;

  static void SetUpTestSuite() {
    skip_ = CannotMakeNetworks();
    if (!skip_.empty()) return;
    RemoveStale();
    shared_ = new Shared();
    Shared& s = *shared_;
    s.dir = std::make_unique<merrow::testing::TempDir>();
    s.api_key = RandomKey();
    auto net = TestNetwork::Make(kAgents);
    if (!net.ok()) {
      s.failure = net.error().Text();
      return;
    }
    s.net = std::move(*net);
    s.md = std::make_unique<management_double::ManagementDouble>(s.api_key);
    if (auto st = s.md->Start(s.net->BridgeAddress(), 0); !st.ok()) {
      s.failure = st.error().Text();
      return;
    }
    for (int i = 0; i < kAgents; ++i) {
      const std::string mount = RaftMount(i);
      std::filesystem::create_directories(mount);
      if (::mount("tmpfs", mount.c_str(), "tmpfs", 0, "size=64m,mode=0700") != 0) {
        s.unmounted = base::Sprintf("cannot mount a small file system at %s: %s", mount, std::strerror(errno));
        break;
      }
      s.mounts.push_back(mount);
    }
    AgentOptions options;
    options.host_settings = [](int i) {
      return std::vector<std::pair<std::string, std::string>>{{"merrow-installation.raft-dir", RaftMount(i)}};
    };
    s.agents =
        std::make_unique<AgentGroup>(*s.net, MERROW_AGENT_PROGRAM, s.dir->path(), s.api_key, *s.md, options);
    for (int i = 0; i < kAgents; ++i) {
      if (auto st = s.agents->Start(i); !st.ok()) {
        s.failure = st.error().Text();
        return;
      }
    }
  }

  static void TearDownTestSuite() {
    if (!shared_) return;
    shared_->agents.reset();  // kills the agents before their network goes
    if (shared_->md) shared_->md->Stop();
    for (const auto& mount : shared_->mounts) ::umount2(mount.c_str(), MNT_DETACH);
    delete shared_;
    shared_ = nullptr;
  }

  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    ASSERT_TRUE(shared_->failure.empty()) << "setting up the group failed: " << shared_->failure;
  }

  AgentGroup& agents() { return *shared_->agents; }

  // The file system of agent i's Raft store, and the store.
  static std::string RaftMount(int i) { return base::Sprintf("%s/raft-%d", shared_->dir->path(), i); }
  std::string RaftStore(int i) { return RaftMount(i) + "/" + agents().Host(i); }

  struct Entry {
    uint64_t index = 0;
    uint64_t term = 0;
    uint8_t type = 0;
    std::string data;
    bool operator==(const Entry&) const = default;
  };
  // Agent i's stored Raft log, read from a copy of its store (the agent
  // keeps writing it); empty when the copy cannot be read.
  std::vector<Entry> StoredLog(int i) {
    merrow::testing::TempDir copy;
    for (const char* name : {"logs.dat", "logs.dat-wal"}) {
      std::error_code ec;
      std::filesystem::copy_file(RaftStore(i) + "/" + name, copy / name, ec);
      if (ec) return {};
    }
    auto log = raft::LogStore::Open(copy / "logs.dat");
    if (!log.ok()) return {};
    std::vector<Entry> out;
    auto st = (*log)->ForEach((*log)->FirstIndex(), [&](uint64_t index, const raft::StoredEntry& e) {
      out.push_back(Entry{index, e.term, e.type, std::string(e.data)});
    });
    if (!st.ok()) return {};
    return out;
  }

  // Waits until the three agents run and agree on a leader; its index. An
  // agent that has exited never comes back by itself, so that ends the wait.
  int WholeGroup() {
    std::string leader;
    int exited = -1;
    bool whole = Eventually(
        [&] {
          for (int i = 0; i < kAgents; ++i) {
            if (!agents().Running(i)) {
              exited = i;
              return true;
            }
          }
          leader = agents().AgreedLeader();
          return !leader.empty();
        },
        kFormLimit, 250ms);
    if (exited >= 0) {
      ADD_FAILURE() << "agent " << exited << " has exited" << agents().Tails();
      return -1;
    }
    EXPECT_TRUE(whole) << "the three agents did not form one group" << agents().Tails();
    return whole ? agents().IndexOf(leader) : -1;
  }

  // Waits until restarted agent i has finished its start-up, join included:
  // a voter sees the leader before its join is done, so agreeing on a leader
  // alone would hide a failed join.
  void JoinedAfterRestart(int i) {
    EXPECT_TRUE(Eventually(
        [&] {
          return Contains(agents().LogSinceStart(i), "The Raft cluster is set up and the followers should have joined by now.");
        },
        kFormLimit, 250ms))
        << "agent " << i << " did not finish its start-up" << agents().Tails();
  }

  // An agent other than the leader.
  static int AFollower(int leader) { return (leader + 1) % kAgents; }

  // Waits for agent i to exit; its status, or -1 after killing it.
  int ExitOf(int i) {
    auto st = agents().WaitExit(i, kExitLimit);
    EXPECT_TRUE(st.has_value()) << "agent " << i << " did not exit" << agents().Tails();
    return st.value_or(-1);
  }
};

TEST_F(ClusterTest, ThreeAgentsBootstrapAndJoin) {
  int leader = WholeGroup();
  ASSERT_GE(leader, 0);
  EXPECT_TRUE(Contains(agents().LogSinceStart(0), "Our current Raft phase is IS_NEXT_LEADER")) << agents().Tails();
  for (int i = 1; i < kAgents; ++i) {
    EXPECT_TRUE(Contains(agents().LogSinceStart(i), "Our current Raft phase is IS_EXCLUDED_PEER")) << agents().Tails();
  }
  // The leader of the new group starts its reconciliation, which talks to
  // the management service with the key.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& r : shared_->md->Requests()) {
          if (r.endpoint == "current_state" && r.api_key_ok) return true;
        }
        return false;
      },
      30s, 100ms))
      << agents().Tails();
}

// A follower's Raft store is on a file system that fills up, and the leader
// is frozen for 40 s: the election without it needs a new term, which the
// follower cannot store, and its Raft node gives up. The agent must end with
// code 1 rather than run on outside the group. Started again once space has
// returned, it catches up as a demoted peer and is a voter again with the
// whole log. (Early in the suite, while the follower's store is young: a
// store that has written its term often reuses its pages and needs no new
// space for it.)
TEST_F(ClusterTest, AFollowerWhoseDiskFilledEndsAndRejoinsWithTheWholeLog) {
  if (!shared_->unmounted.empty()) GTEST_SKIP() << shared_->unmounted;
  const int leader = WholeGroup();
  ASSERT_GE(leader, 0);
  // Past their start-up waits (a bootstrap host frozen in its own would stop).
  for (int i = 0; i < kAgents; ++i) JoinedAfterRestart(i);
  const int f = AFollower(leader);
  const std::string filler = RaftMount(f) + "/filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (out.write(block.data(), block.size()) && out.flush()) {
    }
  }
  const auto frozen = std::chrono::steady_clock::now();
  agents().Signal(leader, SIGSTOP);
  std::this_thread::sleep_until(frozen + 40s);
  agents().Signal(leader, SIGCONT);
  std::filesystem::remove(filler);

  ASSERT_EQ(ExitOf(f), 1);
  EXPECT_TRUE(Contains(agents().LogSinceStart(f), "RAFT: this server has stopped taking part in the group: failed storing"))
      << agents().Tails();
  ASSERT_TRUE(agents().Start(f).ok());
  ASSERT_GE(WholeGroup(), 0);
  JoinedAfterRestart(f);
  EXPECT_TRUE(Contains(agents().LogSinceStart(f), "Our current Raft phase is IS_DEMOTED_PEER")) << agents().Tails();

  // Its store holds the same log as the leader's (or, should it lead now,
  // as another voter's), from the first entry on.
  std::vector<Entry> mine, theirs;
  const bool same = Eventually(
      [&] {
        const int now = agents().IndexOf(agents().AgreedLeader());
        if (now < 0) return false;
        mine = StoredLog(f);
        theirs = StoredLog(now == f ? AFollower(f) : now);
        return !mine.empty() && mine == theirs;
      },
      30s, 500ms);
  EXPECT_TRUE(same) << "the follower's stored log has " << mine.size() << " entries ("
                    << (mine.empty() ? 0 : mine.front().index) << " to " << (mine.empty() ? 0 : mine.back().index)
                    << "), the other's " << theirs.size() << " (" << (theirs.empty() ? 0 : theirs.front().index)
                    << " to " << (theirs.empty() ? 0 : theirs.back().index) << ")" << agents().Tails();
}

TEST_F(ClusterTest, SigtermOfAFollowerRemovesItAndARestartJoinsAgain) {
  int leader = WholeGroup();
  ASSERT_GE(leader, 0);
  int f = AFollower(leader);
  agents().Signal(f, SIGTERM);
  ASSERT_EQ(ExitOf(f), 0);
  EXPECT_TRUE(Contains(agents().LogSinceStart(f), "Successfully received a Raft configuration where we have left the cluster"))
      << agents().Tails();

  ASSERT_TRUE(agents().Start(f).ok());
  WholeGroup();
  JoinedAfterRestart(f);
  // It was removed, so it starts as a stranger to the group.
  EXPECT_TRUE(Contains(agents().LogSinceStart(f), "Our current Raft phase is IS_EXCLUDED_PEER")) << agents().Tails();
}

TEST_F(ClusterTest, StopAgentDemotesAndARestartIsPromotedAgain) {
  int leader = WholeGroup();
  ASSERT_GE(leader, 0);
  int f = AFollower(leader);
  auto reply = agents().StopAgent(f, 7);
  ASSERT_TRUE(reply.ok()) << reply.error().Text();
  EXPECT_EQ(*reply, "Sent syscall to stop merrow");
  ASSERT_EQ(ExitOf(f), 1);
  EXPECT_TRUE(Contains(agents().LogSinceStart(f), "Received signal 'aborted', shutting down with return code 1"))
      << agents().Tails();

  ASSERT_TRUE(agents().Start(f).ok());
  WholeGroup();
  JoinedAfterRestart(f);
  std::string log = agents().LogSinceStart(f);
  EXPECT_TRUE(Contains(log, "Our current Raft phase is IS_DEMOTED_PEER")) << agents().Tails();
  EXPECT_TRUE(Contains(log, "Our indices have caught up, we can join the Raft cluster!")) << agents().Tails();
  EXPECT_TRUE(Contains(log, "Agent running since logical clock: 7")) << agents().Tails();
}

TEST_F(ClusterTest, KillOfTheLeaderGivesANewLeaderAndTheRestartedAgentRejoins) {
  int old = WholeGroup();
  ASSERT_GE(old, 0);
  agents().Signal(old, SIGKILL);
  ASSERT_EQ(ExitOf(old), 128 + SIGKILL);

  std::string next;
  ASSERT_TRUE(Eventually(
      [&] {
        next = agents().AgreedLeader();
        return !next.empty() && next != agents().Host(old);
      },
      kFormLimit, 250ms))
      << "no new leader among the other two" << agents().Tails();

  // It never left, so it finds itself a voter among several and rejoins
  // as a demoted peer would.
  ASSERT_TRUE(agents().Start(old).ok());
  WholeGroup();
  JoinedAfterRestart(old);
  EXPECT_TRUE(Contains(agents().LogSinceStart(old), "Our current Raft phase is IS_DEMOTED_PEER")) << agents().Tails();
}

TEST_F(ClusterTest, AfterAKillOfEveryAgentTheRestartedAgentsFormTheGroupAgain) {
  ASSERT_GE(WholeGroup(), 0);
  for (int i = 0; i < kAgents; ++i) agents().Signal(i, SIGKILL);
  for (int i = 0; i < kAgents; ++i) ASSERT_EQ(ExitOf(i), 128 + SIGKILL);

  // Not one of them left the group, and none bootstraps again.
  for (int i = 0; i < kAgents; ++i) ASSERT_TRUE(agents().Start(i).ok());
  ASSERT_GE(WholeGroup(), 0);
  for (int i = 0; i < kAgents; ++i) {
    JoinedAfterRestart(i);
    EXPECT_TRUE(Contains(agents().LogSinceStart(i), "Our current Raft phase is IS_DEMOTED_PEER")) << agents().Tails();
  }
}

// The bootstrap host lost its running-since file (a new disk, say) and was
// started again: it resumes its stored group and, a voter among several
// there, catches up and rejoins as any restarted host does, at its first
// start.
TEST_F(ClusterTest, ABootstrapHostThatLostItsRunningSinceFileRejoinsAtItsFirstStart) {
  ASSERT_GE(WholeGroup(), 0);
  agents().Signal(0, SIGKILL);
  ASSERT_EQ(ExitOf(0), 128 + SIGKILL);
  std::filesystem::remove(agents().Dir(0) + "/running_since");
  ASSERT_TRUE(agents().Start(0).ok());
  ASSERT_GE(WholeGroup(), 0);
  JoinedAfterRestart(0);
  const std::string log = agents().LogSinceStart(0);
  EXPECT_TRUE(Contains(log, "Agent has run on this host before: false")) << agents().Tails();
  EXPECT_TRUE(Contains(log, "already holds a cluster; resuming it instead of bootstrapping")) << agents().Tails();
  EXPECT_TRUE(Contains(log, "Our current Raft phase is IS_DEMOTED_PEER")) << agents().Tails();
  EXPECT_TRUE(agents().Running(0)) << agents().Tails();
}

// The desired state's Id in a posted public state, or -1 without one.
long DesiredIdIn(const std::string& body) {
  const std::string key = "\"DesiredState\":{\"Id\":";
  size_t at = body.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(body.c_str() + at + key.size(), nullptr, 10);
}

class ReconcilingTest : public ClusterTest {
 protected:
  management_double::ManagementDouble& md() { return *shared_->md; }

  // Offers the sample desired state under `id`, with API nodes on the
  // `external` hosts as its externally managed nodes.
  void Offer(int id, const std::vector<std::string>& external = {}) {
    std::ifstream f(MERROW_SAMPLE_DESIRED_STATE);
    std::string doc((std::istreambuf_iterator<char>(f)), {});
    const std::string first = "\"Id\": 1,";
    ASSERT_NE(doc.find(first), std::string::npos);
    doc.replace(doc.find(first), first.size(), "\"Id\": " + std::to_string(id) + ",");
    const std::string none = "\"ExternallyManagedNodes\": [],";
    ASSERT_NE(doc.find(none), std::string::npos);
    std::string nodes;
    for (const std::string& host : external) {
      nodes += (nodes.empty() ? "" : ", ") + std::string("{\"Ip\": \"") + host +
               "\", \"Port\": 0, \"VireloType\": \"NDB_API\", \"NumSlots\": 1}";
    }
    doc.replace(doc.find(none), none.size(), "\"ExternallyManagedNodes\": [" + nodes + "],");
    md().SetDocument("desired_state", doc);
  }
  // Whether the acceptance of `id` was answered with 200, among the
  // requests from `from` on.
  bool Accepted(int id, size_t from = 0) {
    auto all = md().Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].endpoint == "accept_desired_state" && all[i].answer_status == 200 &&
          all[i].body == "{\"Id\":" + std::to_string(id) + "}") {
        return true;
      }
    }
    return false;
  }
};

// A desired state offered while the service fails every acceptance for a
// minute: the leader keeps posting heartbeats throughout, the acceptance
// arrives once the service answers again, and the heartbeats carry the state.
TEST_F(ReconcilingTest, AnAcceptanceFailingForAMinuteArrivesAndHeartbeatsNeverStop) {
  ASSERT_GE(WholeGroup(), 0);
  // The new leader's worker has begun.
  auto heartbeats = [&] {
    size_t n = 0;
    for (const auto& r : md().Requests()) n += r.endpoint == "current_state" && r.answer_status == 200;
    return n;
  };
  ASSERT_TRUE(Eventually([&] { return heartbeats() > 0; }, 60s, 250ms)) << agents().Tails();
  for (int i = 0; i < 12; ++i) md().QueueAnswer("accept_desired_state", {500, "down"});
  Offer(1);
  size_t beats = 0;
  auto lastBeat = std::chrono::steady_clock::now();
  base::Duration longestGap{0};
  const bool accepted = Eventually(
      [&] {
        const size_t n = heartbeats();
        const auto now = std::chrono::steady_clock::now();
        if (n > beats) {
          beats = n;
          lastBeat = now;
        }
        longestGap = std::max<base::Duration>(longestGap, now - lastBeat);
        return Accepted(1);
      },
      150s, 250ms);
  ASSERT_TRUE(accepted) << agents().Tails();
  EXPECT_LE(longestGap, base::Duration(15s)) << agents().Tails();
  EXPECT_TRUE(Eventually(
      [&] {
        auto bodies = md().BodiesTo("current_state");
        return !bodies.empty() && DesiredIdIn(bodies.back()) == 1;
      },
      20s, 250ms))
      << agents().Tails();
}

// The leader is stopped; another takes over and accepts a newer desired
// state. Resumed, the old leader must not post its older state.
TEST_F(ReconcilingTest, AStoppedAndResumedLeaderPostsNoStaleHeartbeat) {
  const int old = WholeGroup();
  ASSERT_GE(old, 0);
  ASSERT_TRUE(Eventually([&] { return Accepted(1); }, 60s, 250ms)) << agents().Tails();
  agents().Signal(old, SIGSTOP);
  Offer(2);
  const bool taken = Eventually([&] { return Accepted(2); }, 90s, 250ms);
  const size_t from = md().Requests().size();
  agents().Signal(old, SIGCONT);
  ASSERT_TRUE(taken) << agents().Tails();
  std::this_thread::sleep_for(10s);
  auto all = md().Requests();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].endpoint != "current_state") continue;
    EXPECT_EQ(DesiredIdIn(all[i].body), 2) << "a heartbeat took the service back to an older state"
                                           << agents().Tails();
  }
  EXPECT_TRUE(Contains(agents().LogSinceStart(old), "We have lost the Raft leadership")) << agents().Tails();
}

// The leader's worker is blocked in an acceptance that the service keeps
// failing; the agent loses the leadership and wins it again, so that its
// main thread waits for that worker before starting the next. SIGTERM must
// still end it within seconds.
TEST_F(ReconcilingTest, SigtermEndsALeaderWaitingForItsBlockedWorker) {
  const int target = WholeGroup();
  ASSERT_GE(target, 0);
  auto wins = [&] {
    const std::string log = agents().LogSinceStart(target);
    size_t n = 0;
    for (size_t at = log.find("We have won the Raft leadership"); at != std::string::npos;
         at = log.find("We have won the Raft leadership", at + 1)) {
      ++n;
    }
    return n;
  };
  const size_t winsBefore = wins();
  const size_t from = md().Requests().size();
  for (int i = 0; i < 40; ++i) md().QueueAnswer("accept_desired_state", {500, "down"});
  Offer(3);
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = md().Requests();
        for (size_t i = from; i < all.size(); ++i) {
          if (all[i].endpoint == "accept_desired_state" && all[i].body == "{\"Id\":3}") return true;
        }
        return false;
      },
      60s, 250ms))
      << agents().Tails();

  // Stops the leader for a moment, so that another is elected; the new
  // leader's index.
  auto depose = [&](int leader) {
    agents().Signal(leader, SIGSTOP);
    std::string next;
    const bool moved = Eventually(
        [&] {
          for (int i = 0; i < kAgents; ++i) {
            if (i == leader) continue;
            auto seen = agents().LeaderSeenBy(i);
            if (!seen.ok() || seen->empty() || *seen == agents().Host(leader)) return false;
            next = *seen;
          }
          return true;
        },
        30s, 100ms);
    agents().Signal(leader, SIGCONT);
    EXPECT_TRUE(moved) << agents().Tails();
    std::string agreed;
    Eventually([&] { return !(agreed = agents().AgreedLeader()).empty(); }, 30s, 100ms);
    return agents().IndexOf(agreed);
  };
  int leader = depose(target);
  for (int round = 0; round < 10 && leader >= 0 && leader != target; ++round) leader = depose(leader);
  ASSERT_EQ(leader, target) << "the agent did not win the leadership again" << agents().Tails();
  ASSERT_TRUE(Eventually([&] { return wins() > winsBefore; }, 20s, 100ms)) << agents().Tails();
  // Past the pause after the win: the loop now waits for the old worker.
  std::this_thread::sleep_for(9s);
  agents().Signal(target, SIGTERM);
  auto code = agents().WaitExit(target, 10s);
  ASSERT_TRUE(code.has_value()) << "the agent did not end within 10 s of SIGTERM" << agents().Tails();
  EXPECT_EQ(*code, 0);

  ASSERT_TRUE(agents().Start(target).ok());
  WholeGroup();
  JoinedAfterRestart(target);
}

// The leader is stopped in the pause between two attempts of a heartbeat
// that the service refused; another takes over and takes a newer desired
// state (its heartbeats carry it; its acceptance may still wait behind
// refusals queued by an earlier case). Resumed, the old leader must not send
// its old heartbeat again.
TEST_F(ReconcilingTest, ALeaderStoppedBetweenTwoAttemptsOfAHeartbeatSendsNoStaleOne) {
  const int old = WholeGroup();
  ASSERT_GE(old, 0);
  // The first heartbeat refused from `from` on, if any.
  auto refused = [&](size_t from) -> std::optional<management_double::Received> {
    auto all = md().Requests();
    for (size_t i = from; i < all.size(); ++i) {
      if (all[i].endpoint == "current_state" && all[i].answer_status == 500) return all[i];
    }
    return std::nullopt;
  };
  // The leader's worker posts.
  const size_t start = md().Requests().size();
  ASSERT_TRUE(Eventually(
      [&] {
        auto all = md().Requests();
        for (size_t i = start; i < all.size(); ++i) {
          if (all[i].endpoint == "current_state" && all[i].answer_status == 200) return true;
        }
        return false;
      },
      60s, 100ms))
      << agents().Tails();
  const size_t beforeRefusal = md().Requests().size();
  for (int i = 0; i < 3; ++i) md().QueueAnswer("current_state", {500, "down"});
  std::optional<management_double::Received> first;
  ASSERT_TRUE(Eventually([&] { return (first = refused(beforeRefusal)).has_value(); }, 20s, 20ms)) << agents().Tails();
  // Within the 5 s before its next attempt.
  agents().Signal(old, SIGSTOP);
  const size_t stopped = md().Requests().size();
  const long stale = DesiredIdIn(first->body);
  const int next = static_cast<int>(std::max<long>(stale, 3)) + 1;
  Offer(next);
  const bool taken = Eventually(
      [&] {
        auto all = md().Requests();
        for (size_t i = stopped; i < all.size(); ++i) {
          if (all[i].endpoint == "current_state" && DesiredIdIn(all[i].body) == next) return true;
        }
        return false;
      },
      90s, 250ms);
  const size_t from = md().Requests().size();
  agents().Signal(old, SIGCONT);
  ASSERT_TRUE(taken) << agents().Tails();
  // Its pause is over once it runs again: a retry would go out at once.
  std::this_thread::sleep_for(6s);
  auto all = md().Requests();
  for (size_t i = from; i < all.size(); ++i) {
    if (all[i].endpoint != "current_state") continue;
    EXPECT_EQ(DesiredIdIn(all[i].body), next) << "a retried heartbeat took the service back to an older state"
                                              << agents().Tails();
  }
  EXPECT_TRUE(Contains(agents().LogSinceStart(old),
                       "Not posting the current state, since this agent could not confirm that it still leads"))
      << agents().Tails();
}

// A frozen agent accepts TCP and never answers. Its host, first among the
// externally managed hosts of a desired state, holds its dial for the whole
// 15 s of the reachability probe; the hosts after it are dialled beside it,
// answer, and are not named in the decline.
TEST_F(ReconcilingTest, OnlyTheFrozenExternallyManagedHostIsDeclinedAsUnavailable) {
  const int leader = WholeGroup();
  ASSERT_GE(leader, 0);
  const int frozen = AFollower(leader);
  const int other = AFollower(frozen);
  const size_t from = md().BodiesTo("decline_desired_state").size();
  agents().Signal(frozen, SIGSTOP);
  Offer(10, {agents().Host(frozen), agents().Host(other), agents().Host(leader)});
  std::string reason;
  const bool declined = Eventually(
      [&] {
        const auto bodies = md().BodiesTo("decline_desired_state");
        for (size_t i = from; i < bodies.size(); ++i) {
          if (Contains(bodies[i], "externally managed nodes are not available")) reason = bodies[i];
        }
        return !reason.empty();
      },
      60s, 250ms);
  md().SetDocument("desired_state", "null");
  agents().Signal(frozen, SIGCONT);
  ASSERT_TRUE(declined) << agents().Tails();
  EXPECT_TRUE(Contains(reason, "the following externally managed nodes are not available: [" + agents().Host(frozen) +
                                   "]; sample reason: failed dialing host '" + agents().Host(frozen) +
                                   "' via gRPC; reason: context deadline exceeded"))
      << reason;
  WholeGroup();
}

TEST_F(ClusterTest, TheApiKeyIsInNoLogLine) {
  WholeGroup();
  for (int i = 0; i < kAgents; ++i) {
    std::string log = agents().WholeLog(i);
    EXPECT_TRUE(Contains(log, "This node's hostname is")) << "agent " << i << " logged too little to tell";
    size_t at = log.find(shared_->api_key);
    EXPECT_EQ(at, std::string::npos) << "agent " << i << " logged the API key: "
                                     << log.substr(log.rfind('\n', at) + 1, 300);
  }
}

}  // namespace
}  // namespace merrow::e2e
