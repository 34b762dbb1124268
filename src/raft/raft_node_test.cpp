// The Raft node: a group of one on real stores, restarts, snapshots,
// NewRaft and the membership queries, and a small group over the loopback
// transport.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/mount.h>

#include <future>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "raft/identity.h"
#include "raft/new_raft.h"
#include "raft/raft_c.h"
#include "raft/raft_node.h"
#include "raft/testing/cluster.h"
#include "raft/testing/util.h"
#include "testing/eventually.h"

namespace merrow::raft {
namespace {

using testing::ModeOf;
using testing::RecordingMachine;
using testing::TempDir;
using merrow::testing::Eventually;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

struct NodeSetup {
  std::string id = "host-1";
  uint32_t threshold = kSnapshotThreshold;
  base::Duration interval = kSnapshotInterval;
  uint32_t trailing = kTrailingLogs;
  base::Clock* clock = &base::RealClock();
  std::shared_ptr<Transport> transport;
  Timings timings = TimingsFor(true);
  base::LoggerPtr logger;
};

std::string AddressOf(const std::string& id) { return id + ":8080"; }

base::Result<std::unique_ptr<RaftNode>> OpenNode(const std::string& dir, StateMachine* sm, const NodeSetup& s) {
  std::filesystem::create_directories(dir);
  NodeStores stores;
  auto log = LogStore::Open(dir + "/logs.dat");
  if (!log.ok()) return log.error();
  auto stable = StableStore::Open(dir + "/stable.dat");
  if (!stable.ok()) return stable.error();
  auto snaps = FileSnapshotStore::Create(dir, kRetainSnapshots);
  if (!snaps.ok()) return snaps.error();
  stores.log = std::move(*log);
  stores.stable = std::move(*stable);
  stores.snapshots = std::move(*snaps);
  NodeOptions o;
  o.server_id = s.id;
  o.address = AddressOf(s.id);
  o.timings = s.timings;
  o.snapshot_threshold = s.threshold;
  o.snapshot_interval = s.interval;
  o.trailing_logs = s.trailing;
  o.clock = s.clock;
  o.logger = s.logger;
  return RaftNode::Create(o, sm, std::move(stores), s.transport);
}

// Creates, optionally bootstraps with `servers`, and starts a node.
std::unique_ptr<RaftNode> StartNode(const std::string& dir, StateMachine* sm, const NodeSetup& s,
                                    const std::vector<Server>& servers = {}) {
  auto node = OpenNode(dir, sm, s);
  EXPECT_TRUE(node.ok()) << node.error().Text();
  if (!node.ok()) return nullptr;
  if (!servers.empty()) {
    base::Status st = (*node)->Bootstrap(servers);
    EXPECT_TRUE(st.ok()) << st.error().Text();
  }
  base::Status st = (*node)->Start();
  EXPECT_TRUE(st.ok()) << st.error().Text();
  return std::move(*node);
}

Server Voter(const std::string& id) { return Server{ServerSuffrage::Voter, id, AddressOf(id)}; }

size_t CountSnapshots(const std::string& dir) {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir + "/snapshots")) {
    if (!e.path().filename().string().ends_with(".tmp")) ++n;
  }
  return n;
}

TEST(RaftNodeTest, SingleNodeElectsItselfAndApplies) {
  TempDir tmp;
  RecordingMachine sm;
  auto node = StartNode(tmp.path(), &sm, NodeSetup{}, {Voter("host-1")});
  ASSERT_TRUE(node);
  // A group of one elects itself at once.
  auto became = node->LeaderCh().ReceiveFor(2s);
  ASSERT_TRUE(became.has_value());
  EXPECT_TRUE(*became);
  EXPECT_EQ(node->State(), NodeState::Leader);
  LeaderInfo leader = node->LeaderWithID();
  EXPECT_EQ(leader.id, "host-1");
  EXPECT_EQ(leader.address, "host-1:8080");
  auto conf = node->GetConfiguration();
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(*conf, std::vector<Server>{Voter("host-1")});

  uint64_t previous = 0;
  for (std::string e : {"a", "b", "c"}) {
    auto applied = node->Apply(e, 1s);
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
    EXPECT_GT(applied->index, previous);
    previous = applied->index;
    ASSERT_TRUE(applied->response.ok());
    EXPECT_EQ(*applied->response, "ok:" + e);
    // Applied on this node before Apply returns.
    EXPECT_EQ(sm.entries().back(), e);
    EXPECT_EQ(node->AppliedIndex(), applied->index);
  }
  // The state machine's own error is its answer; the node goes on.
  auto bad = node->Apply("bad", 1s);
  ASSERT_TRUE(bad.ok());
  ASSERT_FALSE(bad->response.ok());
  EXPECT_EQ(bad->response.error().Text(), "bad entry");
  EXPECT_TRUE(node->Barrier(1s).ok());
  EXPECT_EQ(node->AppliedIndex(), node->LastIndex());
  EXPECT_EQ(sm.entries(), (std::vector<std::string>{"a", "b", "c"}));

  // Shutting down ends leadership, and later calls fail as shut down.
  ASSERT_TRUE(node->Shutdown().ok());
  auto lost = node->LeaderCh().TryReceive();
  ASSERT_TRUE(lost.has_value());
  EXPECT_FALSE(*lost);
  auto after = node->Apply("d", 1s);
  ASSERT_FALSE(after.ok());
  ASSERT_TRUE(after.error().Is<RaftError>());
  EXPECT_EQ(after.error().As<RaftError>()->kind, RaftErrorKind::Shutdown);
  EXPECT_EQ(node->State(), NodeState::Shutdown);
  EXPECT_EQ(node->LeaderWithID().id, "");
  EXPECT_GT(node->AppliedIndex(), 0u);
  EXPECT_TRUE(node->Shutdown().ok());
}

// Holds the node's loop in the apply of "hold" until released.
class HoldingMachine : public RecordingMachine {
 public:
  base::Result<std::string> Apply(std::string_view entry) override {
    if (entry == "hold") {
      std::unique_lock l(mu_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(l, [&] { return released_; });
    }
    return RecordingMachine::Apply(entry);
  }
  bool WaitHeld() {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, 5s, [&] { return held_; });
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
};

// A write whose limit passes before the loop gets to it is reported as not
// enqueued, and then it must never be applied.
TEST(RaftNodeTest, AWriteTheLoopDidNotTakeInTimeIsNeverApplied) {
  TempDir tmp;
  HoldingMachine sm;
  auto node = StartNode(tmp.path(), &sm, NodeSetup{}, {Voter("host-1")});
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->LeaderCh().ReceiveFor(2s).value_or(false));
  auto held = std::async(std::launch::async, [&] { return node->Apply("hold", 5s); });
  ASSERT_TRUE(sm.WaitHeld());
  // Every outgoing call asks for the leader: a busy loop does not hold it up.
  EXPECT_EQ(node->LeaderWithID().id, "host-1");
  auto late = node->Apply("late", 50ms);
  sm.Release();
  ASSERT_FALSE(late.ok());
  ASSERT_TRUE(late.error().Is<RaftError>());
  EXPECT_EQ(late.error().As<RaftError>()->kind, RaftErrorKind::EnqueueTimeout);
  auto first = held.get();
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(node->Barrier(1s).ok());
  EXPECT_EQ(sm.entries(), std::vector<std::string>{"hold"});
  ASSERT_TRUE(node->Shutdown().ok());
}

TEST(RaftNodeTest, SnapshotsCompactTheLogAndARestartRestoresTheState) {
  TempDir tmp;
  NodeSetup setup;
  setup.threshold = 10;
  setup.interval = base::Duration::zero();
  setup.trailing = 4;
  std::vector<std::string> applied;
  uint64_t applied_index = 0;
  {
    RecordingMachine sm;
    auto node = StartNode(tmp.path(), &sm, setup, {Voter("host-1")});
    ASSERT_TRUE(node);
    for (int i = 0; i < 45; ++i) ASSERT_TRUE(node->Apply("e" + std::to_string(i), 1s).ok());
    applied = sm.entries();
    applied_index = node->AppliedIndex();
    ASSERT_TRUE(node->Shutdown().ok());
  }
  // Four snapshots were taken; the store keeps three.
  EXPECT_EQ(CountSnapshots(tmp.path()), 3u);
  auto store = FileSnapshotStore::Create(tmp.path(), kRetainSnapshots);
  ASSERT_TRUE(store.ok());
  auto latest = (*store)->OpenLatest();
  ASSERT_TRUE(latest.ok() && latest->has_value());
  uint64_t snap_index = (*latest)->meta.index;
  EXPECT_GE(snap_index, 40u);
  {
    // The log keeps the trailing entries behind the newest snapshot.
    auto log = LogStore::Open(tmp.path() + "/logs.dat");
    ASSERT_TRUE(log.ok());
    EXPECT_EQ((*log)->FirstIndex(), snap_index - 4 + 1);
    EXPECT_EQ((*log)->LastIndex(), applied_index);
  }

  RecordingMachine restarted;
  auto node = StartNode(tmp.path(), &restarted, setup);
  ASSERT_TRUE(node);
  EXPECT_EQ(restarted.restores(), 1);
  ASSERT_TRUE(Eventually([&] { return node->AppliedIndex() == applied_index; }));
  EXPECT_EQ(restarted.entries(), applied);
  auto more = node->Apply("after-restart", 1s);
  ASSERT_TRUE(more.ok()) << more.error().Text();
  EXPECT_EQ(restarted.entries().back(), "after-restart");
}

// A machine that halts at the entry "halt" and keeps every other one.
class HaltingMachine : public RecordingMachine {
 public:
  base::Result<std::string> Apply(std::string_view entry) override {
    ++calls;
    if (entry == "halt") return base::Error::WithKind("halted", StateMachineHalted{});
    return RecordingMachine::Apply(entry);
  }
  std::atomic<int> calls{0};
};

TEST(RaftNodeTest, AHaltedStateMachineGetsNoMoreEntriesAndNoSnapshots) {
  TempDir tmp;
  NodeSetup setup;
  setup.threshold = 3;
  setup.interval = base::Duration::zero();
  setup.trailing = 2;
  HaltingMachine sm;
  auto node = StartNode(tmp.path(), &sm, setup, {Voter("host-1")});
  ASSERT_TRUE(node);
  ASSERT_TRUE(node->Apply("a", 1s).ok());
  const size_t snapshots = CountSnapshots(tmp.path());
  auto halt = node->Apply("halt", 1s);
  ASSERT_TRUE(halt.ok());
  EXPECT_TRUE(!halt->response.ok() && halt->response.error().Is<StateMachineHalted>());
  for (int i = 0; i < 8; ++i) {
    auto r = node->Apply("later", 1s);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(!r->response.ok() && r->response.error().Is<StateMachineHalted>());
  }
  EXPECT_EQ(sm.calls.load(), 2);
  EXPECT_EQ(sm.entries(), std::vector<std::string>{"a"});
  EXPECT_EQ(node->AppliedIndex(), halt->index - 1);
  EXPECT_EQ(node->Stats()["applied_index"], std::to_string(halt->index - 1));
  EXPECT_EQ(CountSnapshots(tmp.path()), snapshots);
  ASSERT_TRUE(node->Shutdown().ok());
  EXPECT_EQ(node->AppliedIndex(), halt->index - 1);
}

TEST(RaftNodeTest, SnapshotWaitsForTheInterval) {
  TempDir tmp;
  base::FakeClock clock;
  NodeSetup setup;
  setup.threshold = 5;
  setup.interval = 120s;
  setup.trailing = 2;
  setup.clock = &clock;
  RecordingMachine sm;
  auto node = StartNode(tmp.path(), &sm, setup, {Voter("host-1")});
  ASSERT_TRUE(node);
  // Apply returns before the node looks at snapshots; a second Apply
  // returns after that look.
  auto apply_and_settle = [&] { return node->Apply("x", 1s).ok() && node->Apply("y", 1s).ok(); };
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(apply_and_settle());
  EXPECT_EQ(CountSnapshots(tmp.path()), 0u);
  clock.Advance(119s);
  ASSERT_TRUE(apply_and_settle());
  EXPECT_EQ(CountSnapshots(tmp.path()), 0u);
  clock.Advance(2s);
  ASSERT_TRUE(apply_and_settle());
  EXPECT_EQ(CountSnapshots(tmp.path()), 1u);
  // The next one waits a whole interval again.
  for (int i = 0; i < 12; ++i) ASSERT_TRUE(apply_and_settle());
  EXPECT_EQ(CountSnapshots(tmp.path()), 1u);
  clock.Advance(121s);
  ASSERT_TRUE(apply_and_settle());
  EXPECT_EQ(CountSnapshots(tmp.path()), 2u);
}

TEST(RaftNodeTest, NonLeaderRefusesWritesAndUsedStoreRefusesBootstrap) {
  TempDir tmp;
  RecordingMachine sm;
  // This node is no voter; the only voter is unreachable.
  auto node = StartNode(tmp.path(), &sm, NodeSetup{},
                        {Server{ServerSuffrage::Nonvoter, "host-1", AddressOf("host-1")}, Voter("host-2")});
  ASSERT_TRUE(node);
  EXPECT_EQ(node->State(), NodeState::Follower);
  EXPECT_EQ(node->LeaderWithID().id, "");
  auto applied = node->Apply("a", 1s);
  ASSERT_FALSE(applied.ok());
  for (const base::Error& err : {applied.error(), node->Barrier(1s).error()}) {
    EXPECT_EQ(err.Text(), "server is not the leader");
    ASSERT_TRUE(err.Is<RaftError>());
    EXPECT_EQ(err.As<RaftError>()->kind, RaftErrorKind::NotLeader);
  }
  ASSERT_TRUE(node->Shutdown().ok());
  node.reset();

  auto again = OpenNode(tmp.path(), &sm, NodeSetup{});
  ASSERT_TRUE(again.ok());
  base::Status st = (*again)->Bootstrap({Voter("host-1")});
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "bootstrap only works on new clusters");
  EXPECT_EQ(st.error().As<RaftError>()->kind, RaftErrorKind::CantBootstrap);
}

// A snapshot installed over a log (crash before the log was cleared) leaves
// entries of another term at the snapshot's index: they are stale and must
// not be loaded. A log that starts after the snapshot is damaged.
TEST(RaftNodeTest, LoadDropsALogTheSnapshotReplacesAndRefusesAGap) {
  for (bool gap : {false, true}) {
    TempDir tmp;
    {
      auto log = LogStore::Open(tmp.path() + "/logs.dat");
      ASSERT_TRUE(log.ok());
      std::vector<StoredEntry> stale;
      for (int i = 0; i < 5; ++i) stale.push_back(StoredEntry{2, RAFT_COMMAND, "stale"});
      ASSERT_TRUE((*log)->Append(gap ? 12 : 8, stale).ok());
      auto snaps = FileSnapshotStore::Create(tmp.path(), 3);
      ASSERT_TRUE(snaps.ok());
      std::string_view parts[] = {"s1\ns2\n"};
      ASSERT_TRUE((*snaps)->Put(10, 3, {{NumericIdOf("host-1"), AddressOf("host-1"), Role::Voter}}, 1, parts).ok());
      auto stable = StableStore::Open(tmp.path() + "/stable.dat");
      ASSERT_TRUE(stable.ok() && (*stable)->SetTerm(3).ok());
    }
    RecordingMachine sm;
    auto node = OpenNode(tmp.path(), &sm, NodeSetup{});
    ASSERT_TRUE(node.ok());
    base::Status st = (*node)->Start();
    if (gap) {
      ASSERT_FALSE(st.ok());
      EXPECT_THAT(st.error().Text(), HasSubstr("persisted data is corrupted"));
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error().Text();
    EXPECT_EQ(sm.entries(), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ((*node)->LastIndex(), 10u);
    auto applied = (*node)->Apply("next", 1s);
    ASSERT_TRUE(applied.ok()) << applied.error().Text();
    EXPECT_EQ(applied->index, 11u);
    EXPECT_EQ(sm.entries().back(), "next");
  }
}

class NewRaftTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    config_.Set(configuration::MERROW_RAFT_DIR, tmp_.Sub("srv/merrow/raft"));
    config_.Set(configuration::GRPC_LISTEN_PORT, "9123");
  }
  std::string StoreDir(const std::string& host) { return tmp_.Sub("srv/merrow/raft/" + host); }

  TempDir tmp_;
  base::LogCapture logs_;
};

TEST_F(NewRaftTest, BootstrapCreatesTheStoreAndUsesTheProgramsTimings) {
  struct Case {
    std::string program;
    base::Duration sleep;
    LibraryTimings library;
  } cases[] = {
      {"/opt/merrow/agent.test", 250ms, {10, 150, 750}},
      {"/opt/merrow/agent", 2s, {50, 1000, 5000}},
  };
  int n = 0;
  for (const auto& c : cases) {
    config_.SetIsUnitTest(std::nullopt);
    config_.SetProgramName(c.program);
    std::string host = "host-" + std::to_string(++n);
    RecordingMachine sm;
    base::FakeSleeper sleeper;
    auto made = NewRaft(logs_.logger(), true, host, &sm, base::RealClock(), sleeper);
    ASSERT_TRUE(made.ok()) << made.error().Text();
    EXPECT_EQ(made->server_id, host);
    EXPECT_TRUE(made->transport);
    EXPECT_EQ(sleeper.total(), c.sleep) << c.program;
    EXPECT_EQ(made->node->LibrarySettings().heartbeat_ms, c.library.heartbeat_ms) << c.program;
    EXPECT_EQ(made->node->LibrarySettings().election_ms, c.library.election_ms) << c.program;
    EXPECT_EQ(made->node->LibrarySettings().install_snapshot_ms, c.library.install_snapshot_ms) << c.program;
    EXPECT_EQ(made->node->timings().BootstrapWait(), c.sleep);
    EXPECT_EQ(made->node->State(), NodeState::Leader);
    auto conf = made->node->GetConfiguration();
    ASSERT_TRUE(conf.ok());
    EXPECT_EQ(*conf, (std::vector<Server>{{ServerSuffrage::Voter, host, host + ":9123"}}));

    std::string dir = StoreDir(host);
    EXPECT_EQ(ModeOf(dir), 0700);
    EXPECT_EQ(ModeOf(dir + "/logs.dat"), 0600);
    EXPECT_EQ(ModeOf(dir + "/stable.dat"), 0600);
    EXPECT_EQ(ModeOf(dir + "/snapshots"), 0700);
    EXPECT_TRUE(logs_.Contains("Instantiating Raft using node id '" + host + "'; Bootstrap cluster: true"));
    EXPECT_TRUE(logs_.Contains("Using server address '" + host + ":9123' for Raft"));
    EXPECT_TRUE(logs_.Contains("Successfully instantiated Raft cluster; Last Raft index: 1; Applied Raft index: 1"));
  }
}

TEST_F(NewRaftTest, RestartResumesTheStoreAlsoWhenAskedToBootstrapAgain) {
  std::vector<std::string> before;
  {
    RecordingMachine sm;
    base::FakeSleeper sleeper;
    auto made = NewRaft(logs_.logger(), true, "host-1", &sm, base::RealClock(), sleeper);
    ASSERT_TRUE(made.ok());
    EXPECT_TRUE(made->bootstrapped);
    ASSERT_TRUE(made->node->Apply("one", 1s).ok());
    ASSERT_TRUE(made->node->Apply("two", 1s).ok());
    before = sm.entries();
  }
  {
    // The agent stopped after bootstrapping but before it recorded that it
    // has run here: the next start bootstraps again and resumes the store.
    RecordingMachine sm;
    base::FakeSleeper sleeper;
    auto again = NewRaft(logs_.logger(), true, "host-1", &sm, base::RealClock(), sleeper);
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_TRUE(logs_.Contains("already holds a cluster; resuming it instead of bootstrapping"));
    // The start-up then decides its phase from the stored configuration.
    EXPECT_FALSE(again->bootstrapped);
    EXPECT_EQ(sleeper.calls(), 0);
    ASSERT_TRUE(Eventually([&] { return sm.entries() == before; }));
    EXPECT_EQ(*again->node->GetConfiguration(),
              (std::vector<Server>{{ServerSuffrage::Voter, "host-1", "host-1:9123"}}));
    ASSERT_TRUE(Eventually([&] { return again->node->IsLeader(); }));
  }
  RecordingMachine sm;
  base::FakeSleeper sleeper;
  auto made = NewRaft(logs_.logger(), false, "host-1", &sm, base::RealClock(), sleeper);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  EXPECT_EQ(sleeper.calls(), 0);
  ASSERT_TRUE(Eventually([&] { return sm.entries() == before; }));
}

TEST_F(NewRaftTest, StoreFailuresAreReturned) {
  // The raft directory is a file.
  std::filesystem::create_directories(tmp_.Sub("srv/merrow"));
  std::ofstream(tmp_.Sub("srv/merrow/raft")) << "x";
  RecordingMachine sm;
  auto made = NewRaft(logs_.logger(), true, "host-1", &sm, base::RealClock(), base::RealSleeper());
  ASSERT_FALSE(made.ok());
  EXPECT_THAT(made.error().Text(), HasSubstr("srv/merrow/raft"));

  // The snapshot directory cannot be created.
  std::filesystem::remove(tmp_.Sub("srv/merrow/raft"));
  std::filesystem::create_directories(StoreDir("host-2"));
  std::ofstream(StoreDir("host-2") + "/snapshots") << "x";
  auto snap = NewRaft(logs_.logger(), true, "host-2", &sm, base::RealClock(), base::RealSleeper());
  ASSERT_FALSE(snap.ok());
  EXPECT_THAT(snap.error().Text(),
              HasSubstr("failed creating file snapshot store in \"" + StoreDir("host-2") + "\"; reason: "));
}

class MembershipTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node_ = StartNode(tmp_.path(), &sm_, NodeSetup{},
                      {Voter("host-1"), Server{ServerSuffrage::Nonvoter, "host-2", AddressOf("host-2")},
                       Server{ServerSuffrage::Spare, "host-3", AddressOf("host-3")}});
    ASSERT_TRUE(node_);
  }
  TempDir tmp_;
  RecordingMachine sm_;
  std::unique_ptr<RaftNode> node_;
};

TEST_F(MembershipTest, VoterAndMemberQueries) {
  struct Case {
    std::string id;
    bool voter, member;
  } cases[] = {{"host-1", true, true}, {"host-2", false, true}, {"host-3", false, true}};
  for (const auto& c : cases) {
    auto voter = IsNodeVoter(*node_, c.id);
    ASSERT_TRUE(voter.ok()) << c.id;
    EXPECT_EQ(*voter, c.voter) << c.id;
    auto member = isNodeInCluster(*node_, c.id);
    ASSERT_TRUE(member.ok());
    EXPECT_EQ(*member, c.member) << c.id;
  }
  auto member = isNodeInCluster(*node_, "host-9");
  ASSERT_TRUE(member.ok());
  EXPECT_FALSE(*member);
  auto voter = IsNodeVoter(*node_, "host-9");
  ASSERT_FALSE(voter.ok());
  EXPECT_EQ(voter.error().Text(),
            "host 'host-9' is not in cluster's server configuration anymore; servers configured: "
            "[{Suffrage:Voter ID:host-1 Address:host-1:8080} {Suffrage:Nonvoter ID:host-2 Address:host-2:8080} "
            "{Suffrage:Spare ID:host-3 Address:host-3:8080}]");
  // A stopped node cannot answer.
  ASSERT_TRUE(node_->Shutdown().ok());
  EXPECT_FALSE(IsNodeVoter(*node_, "host-1").ok());
  EXPECT_FALSE(isNodeInCluster(*node_, "host-1").ok());
}

TEST_F(MembershipTest, WaitToLeaveCluster) {
  struct Case {
    std::string id;
    bool left_entirely;
    std::string error;  // empty: success
  } cases[] = {
      {"host-9", true, ""},
      {"host-2", false, ""},
      {"host-1", false, "timed out waiting to leave the Raft cluster or be demoted to non-voter"},
      {"host-2", true, "timed out waiting to leave the Raft cluster or be demoted to non-voter"},
      {"host-9", false, "host 'host-9' is not in cluster's server configuration anymore"},
  };
  for (const auto& c : cases) {
    auto ctx = base::Context::WithTimeout(base::Context::Background(), 700ms);
    auto start = std::chrono::steady_clock::now();
    base::Status st = WaitToLeaveCluster(ctx, *node_, c.id, c.left_entirely);
    auto took = std::chrono::steady_clock::now() - start;
    // The first check comes after 300 ms.
    EXPECT_GE(took, 300ms) << c.id;
    if (c.error.empty()) {
      EXPECT_TRUE(st.ok()) << c.id << ": " << st.error().Text();
      EXPECT_LT(took, 600ms) << c.id;
    } else {
      ASSERT_FALSE(st.ok()) << c.id;
      EXPECT_THAT(st.error().Text(), HasSubstr(c.error));
    }
  }
}

// Three nodes over the loopback transport: one is cut off while the others
// go on and compact their logs, and comes back through a snapshot.
TEST(RaftGroupTest, ReplicatesAndCatchesUpThroughASnapshot) {
  TempDir tmp;
  auto net = LoopbackNetwork::Create();
  std::vector<std::string> ids = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<Server> servers;
  for (const auto& id : ids) servers.push_back(Voter(id));
  RecordingMachine sms[3];
  std::unique_ptr<RaftNode> nodes[3];
  for (int i = 0; i < 3; ++i) {
    NodeSetup s;
    s.id = ids[i];
    s.threshold = 20;
    s.interval = base::Duration::zero();
    s.trailing = 5;
    s.transport = net->NewTransport();
    nodes[i] = StartNode(tmp.Sub(ids[i]), &sms[i], s, servers);
    ASSERT_TRUE(nodes[i]);
  }
  auto leader_index = [&]() -> int {
    for (int i = 0; i < 3; ++i) {
      if (nodes[i]->State() == NodeState::Leader) return i;
    }
    return -1;
  };
  // Applies `entry` on whichever node leads, retrying across elections.
  auto apply = [&](const std::string& entry) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      int l = leader_index();
      if (l >= 0 && nodes[l]->Apply(entry, 1s).ok()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  ASSERT_TRUE(Eventually([&] { return leader_index() >= 0; }));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(apply("a" + std::to_string(i)));
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(Eventually([&] { return sms[i].entries().size() == 5; })) << ids[i];
  }
  int leader = leader_index();
  ASSERT_GE(leader, 0);
  EXPECT_EQ(nodes[(leader + 1) % 3]->LeaderWithID().id, ids[leader]);

  int cut = (leader + 1) % 3;
  net->Disconnect(AddressOf(ids[cut]));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(apply("b" + std::to_string(i)));
  net->Reconnect(AddressOf(ids[cut]));
  ASSERT_TRUE(Eventually([&] { return sms[cut].entries().size() == 65; }, 10s)) << sms[cut].entries().size();
  EXPECT_GE(sms[cut].restores(), 1);
  EXPECT_EQ(sms[cut].entries(), sms[leader].entries());
  for (auto& n : nodes) ASSERT_TRUE(n->Shutdown().ok());
}

// After each snapshot the leader hands back the memory of its log index that
// no kept entry uses. A follower that fell behind by fewer entries than are
// kept catches up from the leader's kept entries (no snapshot): they must be
// whole, also where the log index spans many pages and has wrapped around.
TEST(RaftGroupTest, AFollowerCatchesUpFromTheEntriesKeptBehindSnapshots) {
  TempDir tmp;
  auto net = LoopbackNetwork::Create();
  std::vector<std::string> ids = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  std::vector<Server> servers;
  for (const auto& id : ids) servers.push_back(Voter(id));
  RecordingMachine sms[3];
  std::unique_ptr<RaftNode> nodes[3];
  for (int i = 0; i < 3; ++i) {
    NodeSetup s;
    s.id = ids[i];
    s.threshold = 200;
    s.interval = base::Duration::zero();
    s.trailing = 300;
    s.transport = net->NewTransport();
    nodes[i] = StartNode(tmp.Sub(ids[i]), &sms[i], s, servers);
    ASSERT_TRUE(nodes[i]);
  }
  auto leader_index = [&]() -> int {
    for (int i = 0; i < 3; ++i) {
      if (nodes[i]->State() == NodeState::Leader) return i;
    }
    return -1;
  };
  ASSERT_TRUE(Eventually([&] { return leader_index() >= 0; }));
  const int leader = leader_index();
  const int cut = (leader + 1) % 3;
  auto apply = [&](const std::string& entry) { return nodes[leader]->Apply(entry, 1s).ok(); };
  for (int i = 0; i < 150; ++i) ASSERT_TRUE(apply("a" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return sms[cut].entries().size() == 150; }));
  net->Disconnect(AddressOf(ids[cut]));
  // Snapshots at about 200 and 400 entries; the second compacts the log.
  for (int i = 0; i < 350; ++i) ASSERT_TRUE(apply("b" + std::to_string(i)));
  net->Reconnect(AddressOf(ids[cut]));
  ASSERT_TRUE(Eventually([&] { return sms[cut].entries().size() == 500; }, 10s)) << sms[cut].entries().size();
  EXPECT_EQ(sms[cut].restores(), 0);
  EXPECT_EQ(sms[cut].entries(), sms[leader].entries());
  for (auto& n : nodes) ASSERT_TRUE(n->Shutdown().ok());
}

// Three voters over the loopback transport; the third one's store is on a
// small file system that a test fills and frees, and its log lines are
// captured. The first two elect a leader between them, the third joins as a
// follower, and "before" has reached it. Skipped where no file system can be
// mounted.
class FullDiskGroupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Mount();
    if (IsSkipped()) return;
    Start(0);
    Start(1);
    ASSERT_TRUE(Eventually([&] { return LeaderIndex() >= 0; }, 10s));
    Start(2);
    leader_ = LeaderIndex();
    ASSERT_NE(leader_, 2);
    ASSERT_TRUE(nodes_[leader_]->Apply("before", 1s).ok());
    ASSERT_TRUE(Eventually([&] { return sms_[2].entries() == std::vector<std::string>{"before"}; }, 10s));
  }

  void Mount() {
    std::filesystem::create_directories(fullDir_);
    if (::mount("tmpfs", fullDir_.c_str(), "tmpfs", 0, "size=32m,mode=0700") != 0) {
      GTEST_SKIP() << "cannot mount a small file system here: " << std::strerror(errno);
    }
    unmount_.dir = fullDir_;
    for (const auto& id : ids_) servers_.push_back(Voter(id));
  }
  // `timings` replaces the nodes' usual ones; a restart (`bootstrap` false)
  // opens the stores as they are.
  void Start(int i, std::optional<Timings> timings = std::nullopt, bool bootstrap = true) {
    NodeSetup s;
    s.id = ids_[i];
    s.transport = net_->NewTransport();
    if (timings) s.timings = *timings;
    if (i == 2) s.logger = fullLog_.logger();
    nodes_[i] = StartNode(tmp_.Sub(ids_[i]), &sms_[i], s, bootstrap ? servers_ : std::vector<Server>{});
    ASSERT_TRUE(nodes_[i]);
  }
  std::string FullLogLines() {
    std::string out;
    for (const auto& l : fullLog_.Lines()) out += l + "\n";
    return out;
  }
  int LeaderIndex() {
    for (int i = 0; i < 3; ++i) {
      if (nodes_[i] && nodes_[i]->State() == NodeState::Leader) return i;
    }
    return -1;
  }
  // Fills the third node's file system with one file, filler_.
  void Fill() {
    std::ofstream f(filler_, std::ios::binary);
    const std::string block(1 << 16, 'x');
    while (f.write(block.data(), block.size()) && f.flush()) {
    }
  }

  TempDir tmp_;
  const std::vector<std::string> ids_ = {"127.0.0.1", "127.0.0.2", "127.0.0.3"};
  const std::string fullDir_ = tmp_.Sub(ids_[2]);
  const std::string filler_ = fullDir_ + "/filler";
  // Unmounts after the nodes have ended (declared before them).
  struct Unmount {
    std::string dir;
    ~Unmount() {
      if (!dir.empty()) ::umount2(dir.c_str(), MNT_DETACH);
    }
  } unmount_;
  std::shared_ptr<LoopbackNetwork> net_ = LoopbackNetwork::Create();
  std::vector<Server> servers_;
  base::LogCapture fullLog_;
  RecordingMachine sms_[3];
  std::unique_ptr<RaftNode> nodes_[3];
  int leader_ = -1;
};

// A follower whose disk fills up fails to store what the leader sends. The
// library already counts those entries as its log's and never asks for them
// again, so the store must catch up by itself once space returns; otherwise
// every later append lands after a gap and is refused, and the group runs
// with one copy fewer for good.
TEST_F(FullDiskGroupTest, AFollowerWhoseDiskFilledStoresTheWholeLogOnceSpaceReturns) {
  Fill();
  // More than the write-ahead log's reserved room, so that the store needs
  // new space.
  const std::string big(64 << 10, 'e');
  std::vector<std::string> want = {"before"};
  for (int i = 0; i < 100; ++i) {
    const std::string entry = std::to_string(i) + big;
    ASSERT_TRUE(nodes_[leader_]->Apply(entry, 1s).ok()) << i;
    want.push_back(entry);
  }
  ASSERT_TRUE(Eventually([&] { return fullLog_.Contains("; trying again in"); }, 10s));

  std::filesystem::remove(filler_);
  for (int i = 0; i < 3; ++i) {
    const std::string entry = "after" + std::to_string(i);
    ASSERT_TRUE(nodes_[leader_]->Apply(entry, 1s).ok());
    want.push_back(entry);
  }
  EXPECT_TRUE(Eventually([&] { return nodes_[2]->LastIndex() == nodes_[leader_]->LastIndex(); }, 20s));
  EXPECT_TRUE(Eventually([&] { return sms_[2].entries() == want; }, 20s)) << sms_[2].entries().size();
  EXPECT_TRUE(Eventually([&] { return fullLog_.Contains("after failed tries"); }, 20s));
  EXPECT_FALSE(fullLog_.Contains("refusing to append"));
  // Only a leader hands over.
  EXPECT_FALSE(fullLog_.Contains("leadership")) << FullLogLines();
  const uint64_t last = nodes_[leader_]->LastIndex();
  for (auto& n : nodes_) ASSERT_TRUE(n->Shutdown().ok());

  // The follower's own store holds the whole log.
  auto stored = LogStore::Open(fullDir_ + "/logs.dat");
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ((*stored)->LastIndex(), last);
  std::vector<std::string> commands;
  ASSERT_TRUE((*stored)
                  ->ForEach((*stored)->FirstIndex(),
                            [&](uint64_t, const StoredEntry& e) {
                              if (e.type == RAFT_COMMAND) commands.emplace_back(e.data);
                            })
                  .ok());
  EXPECT_EQ(commands, want);
}

// A follower whose disk is full cannot store the term of an election. The
// library then gives up for good: the node must say so (Stopped), so that
// its owner stops it instead of running on outside the group. Nodes shut
// down on purpose have not stopped by themselves.
TEST_F(FullDiskGroupTest, AFollowerThatCannotStoreANewTermHasStopped) {
  EXPECT_FALSE(nodes_[2]->Stopped());
  Fill();
  // Without the leader the other two hold an election, which needs a new
  // term on the full disk.
  net_->Disconnect(AddressOf(ids_[leader_]));
  auto lines = [&] {
    std::string out;
    for (const auto& l : fullLog_.Lines()) out += l + "\n";
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return nodes_[2]->Stopped(); }, 10s)) << lines();
  EXPECT_TRUE(fullLog_.Contains("RAFT: this server has stopped taking part in the group: failed storing")) << lines();
  EXPECT_EQ(nodes_[2]->State(), NodeState::Shutdown);

  net_->Reconnect(AddressOf(ids_[leader_]));
  for (auto& n : nodes_) ASSERT_TRUE(n->Shutdown().ok());
  EXPECT_FALSE(nodes_[0]->Stopped());
  EXPECT_FALSE(nodes_[1]->Stopped());
}

// The same group with the third node, whose disk the test fills, as its
// leader: the first node waits long before it calls an election, so that the
// third one, started beside it, wins the first.
class FullDiskLeaderTest : public FullDiskGroupTest {
 protected:
  void SetUp() override {
    Mount();
    if (IsSkipped()) return;
    Timings patient = TimingsFor(true);
    patient.election_timeout = 3s;
    Start(2);
    Start(0, patient);
    ASSERT_TRUE(Eventually([&] { return LeaderIndex() == 2; }, 10s));
    Start(1);
    leader_ = 2;
    ASSERT_TRUE(nodes_[leader_]->Apply("before", 1s).ok());
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(Eventually([&] { return sms_[i].entries() == std::vector<std::string>{"before"}; }, 10s)) << i;
    }
  }
};

// A leader commits only what its own log holds, so a leader that cannot
// store its log would hold up the whole group although a majority has room.
// It hands leadership to a voter that can take it; the group goes on
// committing under the new leader. The former leader cannot store the new
// term either, so it stops taking part (as any node that cannot store a
// term); its log write still completes once space returns, and a restart
// brings it back into the group.
TEST_F(FullDiskLeaderTest, ALeaderWhoseDiskFilledHandsLeadershipToAVoterWithRoom) {
  Fill();
  // Enough writes that the log needs new space (each a pass through the
  // leader: none of them waits for the one before).
  const std::string big(64 << 10, 'e');
  base::Result<ApplyResult> failed = ApplyResult{};
  for (int i = 0; i < 100 && failed.ok(); ++i) failed = nodes_[2]->Apply(std::to_string(i) + big, 1s);
  ASSERT_FALSE(failed.ok()) << "the full disk took every write";
  ASSERT_TRUE(failed.error().Is<RaftError>()) << failed.error().Text();
  EXPECT_EQ(failed.error().As<RaftError>()->kind, RaftErrorKind::LeadershipLost) << failed.error().Text();

  int next = -1;
  ASSERT_TRUE(Eventually(
      [&] {
        next = LeaderIndex();
        return next == 0 || next == 1;
      },
      5s))
      << FullLogLines();
  EXPECT_TRUE(fullLog_.Contains("RAFT: handing leadership to another voter: this server cannot store its log: "
                                "failed appending"))
      << FullLogLines();
  auto after = nodes_[next]->Apply("after", 1s);
  ASSERT_TRUE(after.ok()) << after.error().Text();
  ASSERT_TRUE(Eventually([&] { return sms_[1 - next].entries() == sms_[next].entries(); }, 10s));

  ASSERT_TRUE(Eventually([&] { return nodes_[2]->Stopped(); }, 10s)) << FullLogLines();
  EXPECT_TRUE(fullLog_.Contains("RAFT: this server has stopped taking part in the group: failed storing"))
      << FullLogLines();
  EXPECT_FALSE(fullLog_.Contains("no voter took leadership over")) << FullLogLines();

  // Space returns: the write the former leader kept trying completes, and
  // its owner restarts it into the group, where it catches up.
  std::filesystem::remove(filler_);
  ASSERT_TRUE(Eventually([&] { return fullLog_.Contains("after failed tries"); }, 20s)) << FullLogLines();
  ASSERT_TRUE(nodes_[2]->Shutdown().ok());
  nodes_[2].reset();
  Start(2, std::nullopt, /*bootstrap=*/false);
  ASSERT_TRUE(nodes_[next]->Apply("restarted", 1s).ok());
  const uint64_t last = nodes_[next]->LastIndex();
  EXPECT_TRUE(Eventually([&] { return nodes_[2]->AppliedIndex() == last; }, 20s))
      << nodes_[2]->AppliedIndex() << " of " << last;
  EXPECT_EQ(nodes_[2]->LastIndex(), last);
  EXPECT_FALSE(fullLog_.Contains("refusing to append"));
  for (auto& n : nodes_) ASSERT_TRUE(n->Shutdown().ok());
  EXPECT_FALSE(nodes_[2]->Stopped());
}

// The other end of a single node's traffic, played by the test: it hands the
// node messages and keeps those the node sends.
class ScriptedPeers : public Transport {
 public:
  void Attach(RaftId, const std::string&, Deliver deliver) override {
    std::lock_guard l(mu_);
    deliver_ = std::move(deliver);
  }
  void Send(Message message, Done done) override {
    {
      std::lock_guard l(mu_);
      if (holding_) {
        held_.emplace_back(message.server_address, std::move(done));
        sent_.push_back(std::move(message));
        return;
      }
      sent_.push_back(std::move(message));
    }
    done(base::Ok());
  }
  void Close() override {}

  // From now on each message stays under way until ReleaseTo its address.
  void Hold() {
    std::lock_guard l(mu_);
    holding_ = true;
  }
  void ReleaseTo(const std::string& address) {
    std::vector<Done> done;
    {
      std::lock_guard l(mu_);
      for (auto it = held_.begin(); it != held_.end();) {
        if (it->first != address) {
          ++it;
          continue;
        }
        done.push_back(std::move(it->second));
        it = held_.erase(it);
      }
    }
    for (Done& d : done) d(base::Ok());
  }
  // Whether the node sent `address` entries following the one at `prev`.
  bool SentEntriesAfter(const std::string& address, uint64_t prev) {
    std::lock_guard l(mu_);
    return std::ranges::any_of(sent_, [&](const Message& m) {
      const auto* a = std::get_if<msg::AppendEntries>(&m.body);
      return m.server_address == address && a != nullptr && a->prev_log_index == prev && !a->entries.empty();
    });
  }

  void Hand(Message message) {
    Transport::Deliver deliver;
    {
      std::lock_guard l(mu_);
      deliver = deliver_;
    }
    deliver(std::move(message));
  }
  // The node's next answer to an append, after those taken before.
  std::optional<msg::AppendEntriesResult> NextAppendResult() {
    std::optional<msg::AppendEntriesResult> out;
    Eventually([&] {
      std::lock_guard l(mu_);
      for (; taken_ < sent_.size(); ++taken_) {
        if (const auto* r = std::get_if<msg::AppendEntriesResult>(&sent_[taken_].body)) {
          out = *r;
          ++taken_;
          return true;
        }
      }
      return false;
    });
    return out;
  }
  template <class Body>
  bool HasSent() {
    std::lock_guard l(mu_);
    return std::ranges::any_of(sent_, [](const Message& m) { return std::holds_alternative<Body>(m.body); });
  }

 private:
  std::mutex mu_;
  Transport::Deliver deliver_;
  std::vector<Message> sent_;
  size_t taken_ = 0;
  bool holding_ = false;
  std::list<std::pair<std::string, Done>> held_;
};

// A follower that has compacted its log into a snapshot of its own is asked
// to append after an entry it no longer holds. Such an entry is committed,
// so it matches the leader's: the follower answers that its log matches up
// to its commit index, where the leader can go on. Rejecting it instead sent
// a leader whose own snapshot is older back and forth below the follower's
// log for as long as it led, and a group that needed this follower's vote
// for a majority committed nothing.
TEST(RaftGroupTest, AFollowerAnswersAnAppendAfterAnEntryItCompacted) {
  TempDir tmp;
  auto peers = std::make_shared<ScriptedPeers>();
  RecordingMachine sm;
  NodeSetup s;
  s.id = "follower";
  s.threshold = 4;
  s.interval = base::Duration::zero();
  s.trailing = 2;
  s.transport = peers;
  // No election of its own while the test plays the leader.
  s.timings = TimingsFor(false);
  // The log is compacted when the stored snapshot is reported, in the loop
  // task that logs it.
  std::atomic<int> stored{0};
  s.logger = base::Logger::NewCapture(base::LogLevel::Info, [&](const std::string& line) {
    if (line.find("stored snapshot") != std::string::npos) ++stored;
  });
  auto node = StartNode(tmp.Sub("follower"), &sm, s, {Voter("leader"), Voter("follower"), Voter("other")});
  ASSERT_TRUE(node);

  constexpr uint64_t kTerm = 5;
  auto append = [&](uint64_t term, uint64_t prev, uint64_t last) {
    msg::AppendEntries a{term, prev, prev <= 1 ? 1u : kTerm, last, {}};
    for (uint64_t i = prev + 1; i <= last; ++i) {
      a.entries.push_back(LogEntry{kTerm, EntryType::Command, "e" + std::to_string(i)});
    }
    peers->Hand(Message{NumericIdOf("leader"), AddressOf("leader"), std::move(a)});
    return peers->NextAppendResult();
  };
  // Entries 2 to 11 (1 is the first configuration), all committed: the
  // follower applies them and keeps a snapshot with two entries behind it.
  auto first = append(kTerm, 1, 11);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (msg::AppendEntriesResult{kTerm, 0, 11}));
  ASSERT_TRUE(Eventually([&] { return sm.entries().size() == 10 && stored > 0; }));
  ASSERT_EQ(node->Stats()["commit_index"], "11");

  struct Case {
    std::string name;
    uint64_t term, prev, last;
    msg::AppendEntriesResult want;
  };
  const Case cases[] = {
      {"after a compacted entry, with entries", kTerm, 3, 11, {kTerm, 0, 11}},
      {"after a compacted entry, empty", kTerm, 3, 3, {kTerm, 0, 11}},
      {"after the last entry", kTerm, 11, 11, {kTerm, 0, 11}},
      {"after an entry it lacks", kTerm, 13, 13, {kTerm, 13, 11}},
      {"from an old term", kTerm - 1, 3, 3, {kTerm, 3, 11}},
  };
  for (const Case& c : cases) {
    auto got = append(c.term, c.prev, c.last);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->term, c.want.term) << c.name;
    EXPECT_EQ(got->rejected, c.want.rejected) << c.name;
    EXPECT_EQ(got->last_log_index, c.want.last_log_index) << c.name;
  }
  EXPECT_EQ(sm.entries().size(), 10u);

  // A leader that does not hear these answers sends the same append again
  // at every heartbeat. Each one is word from the leader, and the follower
  // starts no election while they come (its timeout is 1 s to 2 s).
  auto until = std::chrono::steady_clock::now() + 2500ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_TRUE(append(kTerm, 3, 3));
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(peers->HasSent<msg::RequestVote>());
  EXPECT_EQ(node->Stats()["term"], std::to_string(kTerm));
  ASSERT_TRUE(node->Shutdown().ok());
}

// A follower whose log runs past an append (entries of an older leader that
// never committed) answers with the index the append reached: a new leader
// that has meanwhile written its own entry at that index must not count the
// follower as holding it.
TEST(RaftGroupTest, AFollowerAnswersAMatchingAppendWithTheIndexItReachedNotItsLongerLog) {
  TempDir tmp;
  auto peers = std::make_shared<ScriptedPeers>();
  RecordingMachine sm;
  NodeSetup s;
  s.id = "follower";
  s.transport = peers;
  s.timings = TimingsFor(false);
  auto node = StartNode(tmp.Sub("follower"), &sm, s, {Voter("leader"), Voter("follower"), Voter("other")});
  ASSERT_TRUE(node);
  auto append = [&](uint64_t term, uint64_t prev, uint64_t prev_term, uint64_t commit, uint64_t last,
                    uint64_t entry_term) {
    msg::AppendEntries a{term, prev, prev_term, commit, {}};
    for (uint64_t i = prev + 1; i <= last; ++i) {
      a.entries.push_back(LogEntry{entry_term, EntryType::Command, "e" + std::to_string(i)});
    }
    peers->Hand(Message{NumericIdOf("leader"), AddressOf("leader"), std::move(a)});
    return peers->NextAppendResult();
  };
  // Term 5 writes entries 2 to 11 and commits up to 9.
  auto first = append(5, 1, 1, 9, 11, 5);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (msg::AppendEntriesResult{5, 0, 11}));
  ASSERT_TRUE(Eventually([&] { return sm.entries().size() == 8; }));

  struct Case {
    std::string name;
    uint64_t term, prev, last;
    msg::AppendEntriesResult want;
  };
  const Case cases[] = {
      {"a heartbeat of the next term after the last common entry", 6, 9, 9, {6, 0, 9}},
      {"an append of the next term that its log already holds", 6, 8, 9, {6, 0, 9}},
      {"a heartbeat after its last entry", 6, 11, 11, {6, 0, 11}},
  };
  for (const Case& c : cases) {
    auto got = append(c.term, c.prev, 5, 9, c.last, 5);
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->term, c.want.term) << c.name;
    EXPECT_EQ(got->rejected, c.want.rejected) << c.name;
    EXPECT_EQ(got->last_log_index, c.want.last_log_index) << c.name;
  }
  // The new leader's own entry at 10 replaces the leftovers, and is
  // acknowledged once it is stored.
  auto replaced = append(6, 9, 5, 9, 10, 6);
  ASSERT_TRUE(replaced);
  EXPECT_EQ(*replaced, (msg::AppendEntriesResult{6, 0, 10}));
  ASSERT_TRUE(node->Shutdown().ok());
}

// A restarted leader sends the entries it loaded from its log to two peers,
// from two different points, and a snapshot drops those entries from its log
// while the sends are still under way. The library frees the memory of
// entries that came to it in one block as soon as one of them is let go while
// none of the block is left in its log, whoever else still holds the others:
// the first send to end freed the block and the second freed it again.
TEST(RaftGroupTest, LoadedEntriesThatSendsHoldOutliveTheCompactionThatDropsThem) {
  TempDir tmp;
  NodeSetup s;
  s.id = "leader";
  s.interval = base::Duration::zero();
  s.threshold = 1000;
  std::atomic<int> stored{0};
  s.logger = base::Logger::NewCapture(base::LogLevel::Info, [&](const std::string& line) {
    if (line.find("stored snapshot") != std::string::npos) ++stored;
  });
  const std::vector<Server> servers = {Voter("leader"), Server{ServerSuffrage::Nonvoter, "peer-a", AddressOf("peer-a")},
                                       Server{ServerSuffrage::Nonvoter, "peer-b", AddressOf("peer-b")}};
  uint64_t last = 0;
  {
    s.transport = std::make_shared<ScriptedPeers>();
    RecordingMachine sm;
    auto node = StartNode(tmp.path(), &sm, s, servers);
    ASSERT_TRUE(node);
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(node->Apply(std::string(80, static_cast<char>('a' + i)), 1s).ok());
    last = node->LastIndex();
    ASSERT_TRUE(node->Shutdown().ok());
  }
  ASSERT_EQ(stored, 0);

  // Restarted, the only voter leads at once; its next entry brings a snapshot
  // that drops every loaded entry from its log.
  auto peers = std::make_shared<ScriptedPeers>();
  peers->Hold();
  s.transport = peers;
  s.threshold = static_cast<uint32_t>(last + 1);
  s.trailing = 1;
  RecordingMachine sm;
  auto node = StartNode(tmp.path(), &sm, s);
  ASSERT_TRUE(node);
  ASSERT_TRUE(Eventually([&] { return node->IsLeader(); }));
  const uint64_t term = std::stoull(node->Stats()["term"]);
  // Each peer rejects the leader's first append, saying where its log ends;
  // the leader sends it the entries from there.
  const uint64_t a_end = 1, b_end = last / 2;
  peers->Hand(Message{NumericIdOf("peer-a"), AddressOf("peer-a"), msg::AppendEntriesResult{term, last, a_end}});
  peers->Hand(Message{NumericIdOf("peer-b"), AddressOf("peer-b"), msg::AppendEntriesResult{term, last, b_end}});
  ASSERT_TRUE(Eventually([&] {
    return peers->SentEntriesAfter(AddressOf("peer-a"), a_end) && peers->SentEntriesAfter(AddressOf("peer-b"), b_end);
  }));
  ASSERT_TRUE(node->Apply("after the restart", 1s).ok());
  ASSERT_TRUE(Eventually([&] { return stored > 0; }));
  // A loop task after the one that stored the snapshot and compacted the log.
  ASSERT_EQ(node->Stats()["state"], "Leader");

  peers->ReleaseTo(AddressOf("peer-a"));
  ASSERT_EQ(node->Stats()["state"], "Leader");
  peers->ReleaseTo(AddressOf("peer-b"));
  ASSERT_TRUE(node->Apply("after the sends", 1s).ok());
  ASSERT_TRUE(node->Shutdown().ok());
}

// Five nodes over the loopback transport, started empty but for the first.
class RaftMembershipTest : public ::testing::Test {
 protected:
  void Start(int n, bool all_voters) {
    std::vector<Server> all;
    for (int i = 0; i < n; ++i) {
      ids_.push_back("host-" + std::to_string(i + 1));
      all.push_back(Voter(ids_.back()));
    }
    sms_.resize(n);
    for (int i = 0; i < n; ++i) {
      NodeSetup s;
      s.id = ids_[i];
      s.transport = net_->NewTransport();
      std::vector<Server> servers;
      if (all_voters) {
        servers = all;
      } else if (i == 0) {
        servers = {all[0]};
      }
      sms_[i] = std::make_unique<RecordingMachine>();
      auto node = OpenNode(tmp_.Sub(ids_[i]), sms_[i].get(), s);
      ASSERT_TRUE(node.ok());
      nodes_.push_back(std::move(*node));
      if (!servers.empty()) {
        ASSERT_TRUE(nodes_.back()->Bootstrap(servers).ok());
      }
      ASSERT_TRUE(nodes_.back()->Start().ok());
    }
  }
  int Leader() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      if (nodes_[i]->State() == NodeState::Leader) return static_cast<int>(i);
    }
    return -1;
  }
  uint64_t LatestConfigurationIndex(RaftNode& n) { return std::stoull(n.Stats()["latest_configuration_index"]); }

  TempDir tmp_;
  std::shared_ptr<LoopbackNetwork> net_ = LoopbackNetwork::Create();
  std::vector<std::string> ids_;
  std::vector<std::unique_ptr<RecordingMachine>> sms_;
  std::vector<std::unique_ptr<RaftNode>> nodes_;
};

TEST_F(RaftMembershipTest, ChangesRunOneAtATimeOnTheLeaderAndServersAlreadyAsWantedNeedNone) {
  Start(5, false);
  ASSERT_TRUE(Eventually([&] { return Leader() == 0; }));
  RaftNode& leader = *nodes_[0];
  // Four concurrent additions: the library takes one change at a time, the
  // node queues the others.
  std::vector<std::thread> adders;
  std::vector<base::Status> added(4);
  for (int i = 1; i < 5; ++i) {
    adders.emplace_back([&, i] { added[i - 1] = leader.AddVoter(ids_[i], AddressOf(ids_[i]), 0, 20s); });
  }
  for (auto& t : adders) t.join();
  for (const auto& st : added) ASSERT_TRUE(st.ok()) << st.error().Text();
  auto conf = leader.GetConfiguration();
  ASSERT_TRUE(conf.ok());
  ASSERT_EQ(conf->size(), 5u);
  for (const Server& s : *conf) EXPECT_EQ(s.Suffrage, ServerSuffrage::Voter) << s.ID;
  ASSERT_TRUE(leader.Apply("after-adds", 1s).ok());
  ASSERT_TRUE(Eventually([&] { return sms_[4]->entries() == std::vector<std::string>{"after-adds"}; }));

  // Already as wanted: success without a new configuration.
  uint64_t latest = LatestConfigurationIndex(leader);
  EXPECT_TRUE(leader.AddVoter(ids_[1], AddressOf(ids_[1]), 0, 5s).ok());
  EXPECT_TRUE(leader.DemoteVoter("host-9", 0, 5s).ok());
  EXPECT_TRUE(leader.RemoveServer("host-9", 0, 5s).ok());
  EXPECT_EQ(LatestConfigurationIndex(leader), latest);

  // Demoted twice, then a voter again; the non-voter keeps replicating.
  ASSERT_TRUE(leader.DemoteVoter(ids_[1], latest, 5s).ok());
  ASSERT_TRUE(leader.DemoteVoter(ids_[1], 0, 5s).ok());
  EXPECT_FALSE(*IsNodeVoter(leader, ids_[1]));
  ASSERT_TRUE(leader.Apply("while-demoted", 1s).ok());
  ASSERT_TRUE(Eventually([&] { return sms_[1]->entries().size() == 2; }));
  ASSERT_TRUE(leader.AddVoter(ids_[1], AddressOf(ids_[1]), 0, 5s).ok());
  EXPECT_TRUE(*IsNodeVoter(leader, ids_[1]));

  struct Case {
    std::string name;
    std::function<base::Status()> change;
    std::string error;
  } refusals[] = {
      {"stale prev index", [&] { return leader.DemoteVoter(ids_[2], latest, 5s); }, "configuration changed since"},
      {"address of another server", [&] { return leader.AddVoter(ids_[2], "host-7:8080", 0, 5s); },
       "the address \"host-7:8080\" does not belong to server \"host-3\""},
      {"listed at another address", [&] { return leader.AddVoter(ids_[2], "host-3:9999", 0, 5s); },
       "server \"host-3\" is in the configuration with address \"host-3:8080\", not \"host-3:9999\""},
      {"empty id", [&] { return leader.RemoveServer("", 0, 5s); }, "a server id must not be empty"},
      {"not the leader", [&] { return nodes_[2]->AddVoter("host-9", AddressOf("host-9"), 0, 5s); },
       "server is not the leader"},
      {"not the leader, already as wanted", [&] { return nodes_[2]->RemoveServer("host-9", 0, 5s); },
       "server is not the leader"},
  };
  for (auto& c : refusals) {
    base::Status st = c.change();
    ASSERT_FALSE(st.ok()) << c.name;
    EXPECT_THAT(st.error().Text(), HasSubstr(c.error)) << c.name;
  }
  EXPECT_EQ(nodes_[2]->RemoveServer("host-9", 0, 5s).error().As<RaftError>()->kind, RaftErrorKind::NotLeader);
  auto stats = leader.Stats();
  EXPECT_EQ(stats["state"], "Leader");
  EXPECT_EQ(stats["num_peers"], "4");
  // A follower hears of the newest configuration with the next append.
  EXPECT_TRUE(Eventually([&] { return nodes_[1]->Stats()["num_peers"] == "4"; }));
  for (auto& n : nodes_) ASSERT_TRUE(n->Shutdown().ok());
}

// A follower removed without asking learns it from the leader when it next
// calls for votes; a leader that removes itself steps down and is removed.
TEST_F(RaftMembershipTest, RemovedServersLearnItAndShutDown) {
  Start(3, true);
  ASSERT_TRUE(Eventually([&] { return Leader() >= 0; }));
  int l = Leader();
  int victim = (l + 1) % 3, other = (l + 2) % 3;
  ASSERT_TRUE(nodes_[l]->Apply("before", 1s).ok());

  ASSERT_TRUE(nodes_[l]->RemoveServer(ids_[victim], 0, 5s).ok());
  ASSERT_TRUE(Eventually([&] { return nodes_[victim]->Removed(); }, 5s));
  ASSERT_TRUE(Eventually([&] { return nodes_[victim]->State() == NodeState::Shutdown; }));
  auto conf = nodes_[victim]->GetConfiguration();
  ASSERT_TRUE(conf.ok());
  EXPECT_EQ(*conf, (std::vector<Server>{Voter(ids_[std::min(l, other)]), Voter(ids_[std::max(l, other)])}));
  auto ctx = base::Context::WithTimeout(base::Context::Background(), 2s);
  EXPECT_TRUE(WaitToLeaveCluster(ctx, *nodes_[victim], ids_[victim], true).ok());
  EXPECT_FALSE(nodes_[other]->Removed());

  // The leader leaves the group of two; the other one carries on alone.
  ASSERT_TRUE(nodes_[l]->Apply("two", 1s).ok());
  ASSERT_TRUE(nodes_[l]->RemoveServer(ids_[l], 0, 5s).ok());
  ASSERT_TRUE(Eventually([&] { return nodes_[l]->Removed() && nodes_[l]->State() == NodeState::Shutdown; }));
  ASSERT_TRUE(Eventually([&] { return nodes_[other]->State() == NodeState::Leader; }));
  ASSERT_TRUE(nodes_[other]->Apply("alone", 1s).ok());
  EXPECT_EQ(sms_[other]->entries(), (std::vector<std::string>{"before", "two", "alone"}));
  EXPECT_FALSE(nodes_[other]->Removed());
}

// A removal notice counts only from the group and only about the receiver:
// anyone with the key can state a sender id, and a node that takes a forged
// notice shuts down and wipes its store at the next start.
TEST_F(RaftMembershipTest, RemovalNoticesFromOutsideOrAboutOthersAreIgnored) {
  Start(3, true);
  ASSERT_TRUE(Eventually([&] { return Leader() >= 0; }));
  int l = Leader();
  int victim = (l + 1) % 3, stopped = (l + 2) % 3;
  ASSERT_TRUE(nodes_[l]->Apply("before", 1s).ok());
  ASSERT_TRUE(Eventually([&] { return sms_[victim]->entries().size() == 1; }));
  // A member's address taken over by whoever sends next.
  ASSERT_TRUE(nodes_[stopped]->Shutdown().ok());
  RaftId victim_id = NumericIdOf(ids_[victim]);
  struct Case {
    const char* name;
    std::string from;
    RaftId about;
    bool removes;
  } cases[] = {
      {"from outside the group", "host-9", victim_id, false},
      {"from a member, about another server", ids_[stopped], NumericIdOf(ids_[l]), false},
      {"from a member, about the receiver", ids_[stopped], victim_id, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = net_->NewTransport();
    sender->Attach(NumericIdOf(c.from), AddressOf(c.from), [](Message) {});
    std::promise<base::Status> sent;
    sender->Send(Message{victim_id, AddressOf(ids_[victim]), msg::Removed{1000, 1000, c.about}},
                 [&](base::Status st) { sent.set_value(st); });
    ASSERT_TRUE(sent.get_future().get().ok());
    if (c.removes) {
      EXPECT_TRUE(Eventually([&] { return nodes_[victim]->Removed(); }));
    } else {
      // The notice is taken on the loop; an apply after it shows it was seen.
      ASSERT_TRUE(nodes_[l]->Apply(c.name, 1s).ok());
      ASSERT_TRUE(Eventually([&] { return sms_[victim]->entries().back() == c.name; }));
      EXPECT_FALSE(nodes_[victim]->Removed());
    }
    sender->Close();
  }
}

}  // namespace
}  // namespace merrow::raft
