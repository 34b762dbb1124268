// Five nodes on 127.0.0.1 to 127.0.0.5 over the gRPC transport, with faults:
// messages failed, lost and delayed (so that they overtake each other),
// partitions, nodes stopped and restarted on their stores, nodes crashed
// (losing every log write they had not synced) and the whole group losing
// power at once, for many rounds of random faults. Throughout:
//   - no two nodes lead in one term;
//   - the nodes' applied sequences agree (each is a prefix of the others);
//   - the group makes progress whenever a majority of nodes runs and can
//     talk without loss;
// and at the end, with every node back and the network healed, every node
// has applied the same sequence, which holds every acknowledged entry.
//
// MERROW_RAFT_FAULT_ROUNDS sets the number of rounds (default 150, about a
// minute and a half, cut short after three minutes on a slow machine),
// MERROW_RAFT_FAULT_SEED the seed; the seed is printed first so that a
// failing run can be replayed (with the same fault schedule; thread timing
// differs from run to run).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "configuration/configuration.h"
#include "raft/testing/crash_vfs.h"
#include "raft/testing/faulty_transport.h"
#include "raft/grpc_transport.h"
#include "raft/identity.h"
#include "raft/raft_node.h"
#include "raft/testing/cluster.h"
#include "raft/testing/util.h"

namespace merrow::raft {
namespace {

using namespace std::chrono_literals;
using testing::Faults;
using testing::FaultyTransport;
using testing::LoopbackHost;
using testing::RecordingMachine;
using testing::TestServer;

constexpr int kNodes = 5;
constexpr const char* kKey = "fault-test-key";

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// Who led in which term, from the nodes' "entering leader state" lines.
class LeaderRecord {
 public:
  void Saw(uint64_t term, const std::string& id) {
    std::lock_guard l(mu_);
    auto [it, fresh] = leaders_.emplace(term, id);
    if (!fresh && it->second != id) conflicts_.push_back(std::to_string(term) + ": " + it->second + " and " + id);
  }
  std::vector<std::string> conflicts() {
    std::lock_guard l(mu_);
    return conflicts_;
  }
  size_t terms() {
    std::lock_guard l(mu_);
    return leaders_.size();
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, std::string> leaders_;
  std::vector<std::string> conflicts_;
};

class FaultTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  struct Node {
    std::string id, address, dir;
    std::unique_ptr<RecordingMachine> sm;
    std::shared_ptr<GrpcTransport> grpc;
    std::unique_ptr<RaftNode> node;
    std::unique_ptr<TestServer> server;
    bool up = false;
    bool bootstrapped = false;
  };

  void SetUp() override {
    config_.SetIsUnitTest(true);
    std::vector<std::string> hosts;
    for (int i = 1; i <= kNodes; ++i) hosts.push_back(LoopbackHost(i));
    port_ = testing::FreeCommonPort(hosts);
    ASSERT_NE(port_, 0);
    config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port_));
    config_.Set(configuration::API_KEY, kKey);
    for (int i = 0; i < kNodes; ++i) {
      nodes_[i].id = hosts[i];
      nodes_[i].address = hosts[i] + ":" + std::to_string(port_);
      nodes_[i].dir = tmp_.Sub(hosts[i]);
      std::filesystem::create_directories(nodes_[i].dir);
    }
  }

  void TearDown() override {
    for (int i = 0; i < kNodes; ++i) Stop(i);
  }

  void Start(int i) {
    Node& n = nodes_[i];
    n.sm = std::make_unique<RecordingMachine>();
    n.grpc = GrpcTransport::Create(nullptr);
    NodeStores stores;
    // Through the crash layer, so that a crash loses what was not synced.
    auto log = LogStore::Open(n.dir + "/logs.dat", LogStoreOptions{.vfs = testing::CrashVfsName(), .checkpoint_pages = 4096});
    auto stable = StableStore::Open(n.dir + "/stable.dat");
    auto snaps = FileSnapshotStore::Create(n.dir, kRetainSnapshots);
    ASSERT_TRUE(log.ok() && stable.ok() && snaps.ok());
    stores.log = std::move(*log);
    stores.stable = std::move(*stable);
    stores.snapshots = std::move(*snaps);
    NodeOptions o;
    o.server_id = n.id;
    o.address = n.address;
    o.timings = TimingsFor(true);
    // Frequent snapshots, so that lagging and restarted nodes get them.
    o.snapshot_threshold = 40;
    o.snapshot_interval = base::Duration::zero();
    o.trailing_logs = 20;
    o.clock = &base::RealClock();
    std::string id = n.id;
    o.logger = base::Logger::NewCapture(base::LogLevel::Info, [this, id](const std::string& line) {
      static const std::string kLeader = "entering leader state: term ";
      if (auto at = line.find(kLeader); at != std::string::npos) {
        leaders_.Saw(std::strtoull(line.c_str() + at + kLeader.size(), nullptr, 10), id);
      }
      if (line.find("\tERROR\t") != std::string::npos) {
        std::lock_guard l(errors_mu_);
        errors_.push_back(id + ": " + line);
      }
    });
    auto transport = std::make_shared<FaultyTransport>(n.grpc, faults_);
    auto node = RaftNode::Create(o, n.sm.get(), std::move(stores), transport);
    ASSERT_TRUE(node.ok()) << node.error().Text();
    n.node = std::move(*node);
    if (!n.bootstrapped) {
      std::vector<Server> servers;
      for (const Node& m : nodes_) servers.push_back(Server{ServerSuffrage::Voter, m.id, m.address});
      ASSERT_TRUE(n.node->Bootstrap(servers).ok());
      n.bootstrapped = true;
    }
    auto server = TestServer::Start(base::Logger::NewNop(), n.id, port_,
                                    [&](grpctools::GrpcServer& s) { return RegisterTransport(n.grpc, s); });
    ASSERT_TRUE(server.ok()) << server.error().Text();
    n.server = std::move(*server);
    ASSERT_TRUE(n.node->Start().ok());
    n.up = true;
  }

  // A crash cuts the node off first, then loses its unsynced log writes;
  // nothing it does afterwards reaches the disk or the others.
  void Stop(int i, bool crash = false) {
    Node& n = nodes_[i];
    if (!n.up) return;
    if (crash) {
      n.grpc->Close();
      testing::CrashFilesBelow(n.dir);
    }
    EXPECT_TRUE(n.node->Shutdown().ok());
    n.grpc->Close();
    n.server->Stop();
    n.server.reset();
    n.node.reset();
    n.grpc.reset();
    n.up = false;
  }

  int Leader() {
    for (int i = 0; i < kNodes; ++i) {
      if (nodes_[i].up && nodes_[i].node->IsLeader()) return i;
    }
    return -1;
  }

  // One apply on the node that leads now; true when acknowledged.
  bool TryApply(const std::string& entry) {
    int l = Leader();
    if (l < 0) return false;
    auto start = std::chrono::steady_clock::now();
    auto r = nodes_[l].node->Apply(entry, 1s);
    auto took = std::chrono::steady_clock::now() - start;
    if (took > slowest_apply_) slowest_apply_ = took;
    if (!r.ok()) return false;
    acked_.push_back(entry);
    return true;
  }

  // Whether a majority of the nodes runs and can reach each other.
  bool MajorityCanTalk(bool lossless) {
    if (!lossless) return false;
    for (int a = 0; a < kNodes; ++a) {
      if (!nodes_[a].up) continue;
      int group = 0;
      for (int b = 0; b < kNodes; ++b) {
        if (nodes_[b].up && faults_->CanTalk(nodes_[a].address, nodes_[b].address) &&
            faults_->CanTalk(nodes_[b].address, nodes_[a].address)) {
          ++group;
        }
      }
      if (group > kNodes / 2) return true;
    }
    return false;
  }

  // Where every node stands: role, applied and last index, and the tail of
  // what its state machine applied.
  std::string Progress() {
    std::string out;
    for (const Node& n : nodes_) {
      out += "\n  " + n.id + (n.up ? "" : " (down)");
      if (!n.up) continue;
      std::vector<std::string> seq = n.sm->entries();
      out += ": " + std::string(n.node->IsLeader() ? "leader" : "not leader") + ", applied " +
             std::to_string(n.node->AppliedIndex()) + " of " + std::to_string(n.node->LastIndex()) + ", " +
             std::to_string(seq.size()) + " entries, last";
      for (size_t k = seq.size() > 3 ? seq.size() - 3 : 0; k < seq.size(); ++k) out += " " + seq[k];
    }
    return out;
  }

  // The running nodes' sequences agree: each is a prefix of the longest.
  std::string Disagreement() {
    std::vector<std::vector<std::string>> seqs;
    std::vector<std::string> who;
    for (const Node& n : nodes_) {
      if (!n.up) continue;
      seqs.push_back(n.sm->entries());
      who.push_back(n.id);
    }
    size_t longest = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
      if (seqs[i].size() > seqs[longest].size()) longest = i;
    }
    for (size_t i = 0; i < seqs.size(); ++i) {
      for (size_t k = 0; k < seqs[i].size(); ++k) {
        if (seqs[i][k] != seqs[longest][k]) {
          return who[i] + " applied " + seqs[i][k] + " at position " + std::to_string(k) + " where " +
                 who[longest] + " applied " + seqs[longest][k];
        }
      }
    }
    return "";
  }

  testing::TempDir tmp_;
  int port_ = 0;
  std::shared_ptr<Faults> faults_;
  Node nodes_[kNodes];
  LeaderRecord leaders_;
  std::mutex errors_mu_;
  std::vector<std::string> errors_;
  std::vector<std::string> acked_;
  base::Duration slowest_apply_{};
};

TEST_F(FaultTest, SafeAndLiveUnderRandomFaults) {
  const uint64_t seed = EnvNumber("MERROW_RAFT_FAULT_SEED", std::random_device{}());
  const uint64_t rounds = EnvNumber("MERROW_RAFT_FAULT_ROUNDS", 150);
  // The normal run stops starting new rounds after a few minutes, so that a
  // slow or busy machine keeps the whole test run short; an explicit round
  // count always runs in full.
  const bool budgeted = std::getenv("MERROW_RAFT_FAULT_ROUNDS") == nullptr;
  const auto budget_end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
  std::cout << "raft fault test: seed " << seed << ", " << rounds << " rounds" << std::endl;
  RecordProperty("seed", std::to_string(seed));
  faults_ = std::make_shared<Faults>(seed);
  std::mt19937_64 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(std::uniform_int_distribution<int>(0, n - 1)(rng)); };
  std::vector<std::string> history;  // what each round did, for the report
  auto report = [&] {
    std::string out = "seed " + std::to_string(seed) + "; last rounds:\n";
    size_t from = history.size() > 15 ? history.size() - 15 : 0;
    for (size_t i = from; i < history.size(); ++i) out += "  " + history[i] + "\n";
    std::lock_guard l(errors_mu_);
    for (size_t i = errors_.size() > 10 ? errors_.size() - 10 : 0; i < errors_.size(); ++i) out += errors_[i] + "\n";
    return out;
  };

  for (int i = 0; i < kNodes; ++i) Start(i);
  ASSERT_TRUE(testing::Eventually([&] { return Leader() >= 0; }, 10000ms)) << report();

  bool lossless = true;
  uint64_t next_entry = 0;
  for (uint64_t round = 1; round <= rounds; ++round) {
    if (budgeted && round > 20 && std::chrono::steady_clock::now() > budget_end) {
      std::cout << "raft fault test: time budget spent after " << (round - 1) << " rounds" << std::endl;
      break;
    }
    std::string did = "round " + std::to_string(round) + ":";
    int down = 0;
    for (const Node& n : nodes_) down += n.up ? 0 : 1;
    switch (pick(9)) {
      case 0:
        faults_->Heal();
        lossless = true;
        did += " heal the network";
        break;
      case 1: {
        double fail = pick(4) * 0.05, lose = pick(4) * 0.05;
        faults_->SetLoss(fail, lose);
        lossless = fail == 0 && lose == 0;
        did += " fail " + std::to_string(static_cast<int>(fail * 100)) + "% and lose " +
               std::to_string(static_cast<int>(lose * 100)) + "% of messages";
        break;
      }
      case 2: {
        auto delay = std::chrono::milliseconds(pick(2) == 0 ? 20 : 80);
        faults_->SetDelay(delay);
        did += " delay messages up to " + std::to_string(delay.count()) + "ms";
        break;
      }
      case 3: {
        std::set<std::string> a, b;
        for (const Node& n : nodes_) (pick(2) == 0 ? a : b).insert(n.address);
        faults_->Partition({a, b});
        did += " partition into " + std::to_string(a.size()) + " and " + std::to_string(b.size());
        break;
      }
      case 4: {
        int l = Leader();
        if (l >= 0) {
          std::set<std::string> rest;
          for (const Node& n : nodes_) {
            if (n.address != nodes_[l].address) rest.insert(n.address);
          }
          faults_->Partition({{nodes_[l].address}, rest});
          did += " cut off the leader " + nodes_[l].id;
        }
        break;
      }
      case 5:
      case 6: {
        int i = pick(kNodes);
        if (nodes_[i].up && down < 2) {
          bool crash = pick(2) == 0;
          Stop(i, crash);
          did += (crash ? " crash " : " stop ") + nodes_[i].id;
        } else if (!nodes_[i].up) {
          Start(i);
          did += " restart " + nodes_[i].id;
        }
        break;
      }
      case 7: {
        // Power lost everywhere at once: only what was synced survives.
        for (int i = 0; i < kNodes; ++i) Stop(i, true);
        for (int i = 0; i < kNodes; ++i) Start(i);
        did += " crash every node and restart them";
        break;
      }
      default: {
        for (int i = 0; i < kNodes; ++i) {
          if (!nodes_[i].up) {
            Start(i);
            did += " restart " + nodes_[i].id;
          }
        }
        break;
      }
    }
    history.push_back(did);

    // Writes while the faults last, for a while.
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(150 + 50 * pick(10));
    while (std::chrono::steady_clock::now() < until) {
      if (!TryApply("e" + std::to_string(next_entry++))) std::this_thread::sleep_for(20ms);
    }

    // Progress whenever a majority can talk.
    if (MajorityCanTalk(lossless)) {
      bool progressed = testing::Eventually(
          [&] {
            if (TryApply("e" + std::to_string(next_entry++))) return true;
            std::this_thread::sleep_for(20ms);
            return false;
          },
          10000ms);
      ASSERT_TRUE(progressed) << "no progress while a majority could talk; " << report();
    }
    ASSERT_EQ(Disagreement(), "") << report();
    ASSERT_TRUE(leaders_.conflicts().empty()) << leaders_.conflicts()[0] << "; " << report();
  }

  // Everyone back, the network healed: all agree on one sequence that holds
  // every acknowledged entry.
  faults_->Heal();
  for (int i = 0; i < kNodes; ++i) {
    if (!nodes_[i].up) Start(i);
  }
  // Each attempt has a name of its own: an attempt that failed (leadership
  // lost) may still commit under the next leader.
  int final_attempt = 0;
  std::string final_entry;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        final_entry = "final-" + std::to_string(++final_attempt);
        return TryApply(final_entry);
      },
      30000ms))
      << report();
  std::vector<std::string> final_seq;
  ASSERT_TRUE(testing::Eventually(
      [&] {
        final_seq = nodes_[0].sm->entries();
        for (const Node& n : nodes_) {
          if (n.sm->entries() != final_seq) return false;
        }
        return !final_seq.empty() && final_seq.back() == final_entry;
      },
      60000ms))
      << Disagreement() << "; waiting for " << final_entry << Progress() << "\n" << report();
  std::set<std::string> applied(final_seq.begin(), final_seq.end());
  EXPECT_EQ(applied.size(), final_seq.size()) << "an entry was applied twice";
  size_t next = 0;
  for (const std::string& e : final_seq) {
    if (next < acked_.size() && e == acked_[next]) ++next;
  }
  EXPECT_EQ(next, acked_.size()) << "acknowledged entry " << acked_[next] << " is missing or out of order; "
                                 << report();
  EXPECT_TRUE(leaders_.conflicts().empty());
  int restores = 0;
  for (const Node& n : nodes_) restores += n.sm->restores();
  std::cout << "raft fault test: " << acked_.size() << " acknowledged of " << next_entry << " entries, "
            << final_seq.size() << " applied, " << leaders_.terms() << " terms with a leader, " << restores
            << " snapshot restores in the last incarnations, slowest apply "
            << std::chrono::duration_cast<std::chrono::milliseconds>(slowest_apply_).count() << " ms" << std::endl;
}

}  // namespace
}  // namespace merrow::raft
