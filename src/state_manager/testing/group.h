// Test support: agents' replicated state in one process. Group(n) runs n
// agents on 127.0.0.1 to 127.0.0.n, all on one free port, each with its
// StateTracker, its Raft node (stores in a temporary directory, unit-test
// timings unless asked otherwise, a group of all n voters bootstrapped at
// once), the gRPC transport on a server with call authorisation, and a
// StateManager. Group(1) is a single agent that leads at once. For tests and
// benchmarks only; never linked into the agent.
//
//   state_manager::testing::Group g;
//   ASSERT_TRUE(g.Start(3).ok());
//   g.Manager(g.Leader()).SetUserLog("hello");
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent_state/link_probe.h"
#include "base/logger.h"
#include "base/result.h"
#include "configuration/configuration.h"
#include "raft/raft_node.h"
#include "state_manager/state_manager.h"
#include "state_manager/state_tracker.h"
#include "testing/temp_dir.h"

namespace merrow::grpctools {
class GrpcServer;
}

namespace merrow::state_manager::testing {

class Group {
 public:
  struct Options {
    base::LoggerPtr log;  // shared by all agents; a no-op logger when null
    std::shared_ptr<agent_state::DownloadLinkProbe> linkProbe;  // a FakeLinkProbe (every link responds) when null
    std::shared_ptr<agent_state::HostDialer> dialer;  // a GrpcHostDialer when null
    bool agentTimings = false;  // the agent's Raft timings instead of the unit-test ones
    // The nodes' clock for the snapshot interval (must outlive the group).
    base::Clock* raftClock = &base::RealClock();
    // Further services on each agent's server (e.g. the follower services),
    // registered after the Raft transport; none when empty.
    std::function<base::Status(const std::string& host, grpctools::GrpcServer& server)> services = nullptr;
  };
  Group();
  explicit Group(Options options);
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts `n` agents and waits (at most 10 s) until one leads. Sets
  // grpc.listen-port and http.api-key in the configuration.
  base::Status Start(int n);
  // Shuts every node down and stops the servers.
  void Stop();

  int size() const { return static_cast<int>(agents_.size()); }
  // Agents are numbered from 1 (host 127.0.0.i).
  StateTracker& Tracker(int i);
  raft::RaftNode& Node(int i);
  StateManager& Manager(int i);
  // The same, for the callers that hold a state manager by shared pointer;
  // it works only while the group runs (it uses the agent's tracker and
  // node).
  std::shared_ptr<StateManager> SharedManager(int i);
  std::string Host(int i) const;
  // The agent that leads now, or 0.
  int Leader();
  // A follower (not the leader), or 0.
  int Follower();
  // Waits (at most 10 s) until every agent has applied as far as the
  // leader's last index.
  bool AllCaughtUp();

 private:
  struct Agent;
  Agent& At(int i);
  configuration::ScopedOverride config_;  // the group's port and key, until it ends
  Options options_;
  merrow::testing::TempDir dir_;
  int port_ = 0;
  std::vector<std::unique_ptr<Agent>> agents_;
};

}  // namespace merrow::state_manager::testing
