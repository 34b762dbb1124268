#include "state_manager/testing/group.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include "agent_state/testing/fake_link_probe.h"
#include "configuration/configuration.h"
#include "raft/grpc_transport.h"
#include "raft/settings.h"
#include "raft/testing/cluster.h"

namespace merrow::state_manager::testing {

using raft::testing::LoopbackHost;

struct Group::Agent {
  std::string host;
  std::unique_ptr<StateTracker> tracker;
  std::shared_ptr<raft::GrpcTransport> transport;
  std::unique_ptr<raft::RaftNode> node;
  std::unique_ptr<raft::testing::TestServer> server;
  std::shared_ptr<StateManager> manager;
};

Group::Group() : Group(Options{}) {}

Group::Agent& Group::At(int i) { return *agents_.at(static_cast<size_t>(i - 1)); }
StateTracker& Group::Tracker(int i) { return *At(i).tracker; }
raft::RaftNode& Group::Node(int i) { return *At(i).node; }
StateManager& Group::Manager(int i) { return *At(i).manager; }
std::shared_ptr<StateManager> Group::SharedManager(int i) { return At(i).manager; }

Group::Group(Options options) : options_(std::move(options)) {
  if (!options_.log) options_.log = base::Logger::NewNop();
  if (!options_.linkProbe) options_.linkProbe = std::make_shared<agent_state::testing::FakeLinkProbe>();
}

Group::~Group() { Stop(); }

std::string Group::Host(int i) const { return LoopbackHost(i); }

base::Status Group::Start(int n) {
  std::vector<std::string> hosts;
  for (int i = 1; i <= n; ++i) hosts.push_back(LoopbackHost(i));
  port_ = raft::testing::FreeCommonPort(hosts);
  if (port_ == 0) return base::Error("no common free port on the loopback hosts");
  config_.Set(configuration::GRPC_LISTEN_PORT, std::to_string(port_));
  config_.Set(configuration::API_KEY, "state-manager-test-key");
  auto address = [&](const std::string& h) { return h + ":" + std::to_string(port_); };
  std::vector<raft::Server> servers;
  for (const auto& h : hosts) servers.push_back({raft::ServerSuffrage::Voter, h, address(h)});

  for (const auto& h : hosts) {
    auto a = std::make_unique<Agent>();
    a->host = h;
    a->tracker = NewStateTracker(options_.log);
    a->transport = raft::GrpcTransport::Create(nullptr);
    std::string dir = dir_.Sub(h);
    std::filesystem::create_directories(dir);
    raft::NodeStores stores;
    auto log = raft::LogStore::Open(dir + "/logs.dat");
    if (!log.ok()) return log.error();
    auto stable = raft::StableStore::Open(dir + "/stable.dat");
    if (!stable.ok()) return stable.error();
    auto snaps = raft::FileSnapshotStore::Create(dir, raft::kRetainSnapshots);
    if (!snaps.ok()) return snaps.error();
    stores.log = std::move(*log);
    stores.stable = std::move(*stable);
    stores.snapshots = std::move(*snaps);
    raft::NodeOptions o;
    o.server_id = h;
    o.address = address(h);
    o.timings = raft::TimingsFor(!options_.agentTimings);
    o.logger = options_.log;
    o.clock = options_.raftClock;
    auto node = raft::RaftNode::Create(o, a->tracker.get(), std::move(stores), a->transport);
    if (!node.ok()) return node.error();
    a->node = std::move(*node);
    MERROW_RETURN_IF_ERROR(a->node->Bootstrap(servers));
    std::shared_ptr<raft::Transport> transport = a->transport;
    auto server = raft::testing::TestServer::Start(options_.log, h, port_, [&](grpctools::GrpcServer& s) -> base::Status {
      MERROW_RETURN_IF_ERROR(raft::RegisterTransport(transport, s));
      return options_.services ? options_.services(h, s) : base::Ok();
    });
    if (!server.ok()) return server.error();
    a->server = std::move(*server);
    MERROW_RETURN_IF_ERROR(a->node->Start());
    a->manager = New(options_.log, *a->tracker, *a->node, StateManager::Options{options_.linkProbe, options_.dialer});
    agents_.push_back(std::move(a));
  }
  if (!raft::testing::Eventually([&] { return Leader() != 0; }, std::chrono::milliseconds(10000))) {
    return base::Error("no leader was elected");
  }
  return base::Ok();
}

void Group::Stop() {
  for (auto& a : agents_) (void)a->node->Shutdown();
  for (auto& a : agents_) a->transport->Close();
  for (auto& a : agents_) a->server->Stop();
  agents_.clear();
}

int Group::Leader() {
  for (int i = 1; i <= size(); ++i) {
    if (At(i).node->IsLeader()) return i;
  }
  return 0;
}

int Group::Follower() {
  int leader = Leader();
  for (int i = 1; i <= size(); ++i) {
    if (i != leader) return i;
  }
  return 0;
}

bool Group::AllCaughtUp() {
  return raft::testing::Eventually(
      [&] {
        int l = Leader();
        if (l == 0) return false;
        uint64_t last = At(l).node->LastIndex();
        for (int i = 1; i <= size(); ++i) {
          if (At(i).node->AppliedIndex() < last) return false;
        }
        return true;
      },
      std::chrono::milliseconds(10000));
}

}  // namespace merrow::state_manager::testing
