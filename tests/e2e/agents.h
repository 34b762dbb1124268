// A group of real `merrow` processes for end-to-end tests: one per host of a
// TestNetwork, each with its own directory, configuration file and log, in
// the detached test mode, against a management-service test double that
// listens on the bridge. Host 0 is the bootstrap host (leader.is-leader);
// the others are not.
//
// The group is observed from outside as an operator would: through each
// agent's log and through the Raft membership service (RaftApi) and the
// Cluster follower service, called with the API key.
//
// Threads: everything on the test's main thread. Sets http.api-key and
// grpc.listen-port in this process's configuration store, so that the calls
// carry the key and dial the agents' port.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "configuration/configuration.h"
#include "management_double.h"
#include "netns.h"

namespace merrow::e2e {

// The port every agent serves on, in its own namespace.
inline constexpr int kAgentPort = 8080;

// What the agents of a group differ in from the defaults.
struct AgentOptions {
  // test.detached-from-virelo.
  bool detached = true;
  // Further settings of every agent's configuration file, as dotted keys
  // ("general.num-reconciliation-attempts") and YAML scalars; a key given
  // again replaces the earlier value.
  std::vector<std::pair<std::string, std::string>> settings;
  // Settings of agent i only, after `settings` (may be empty), e.g.
  // SimulatedHosts::Settings.
  std::function<std::vector<std::pair<std::string, std::string>>(int)> host_settings;
  // Environment entries ("NAME=value") of agent i's process (may be empty),
  // e.g. SimulatedHosts::PathEntry.
  std::function<std::vector<std::string>(int)> environment;
};

class AgentGroup {
 public:
  // `program`: the merrow executable; `dir`: a directory for the agents'
  // files; the double must already listen on the network's bridge.
  AgentGroup(TestNetwork& net, std::string program, std::string dir, std::string api_key,
             management_double::ManagementDouble& double_, AgentOptions options = {});
  // Kills every agent still running.
  ~AgentGroup();

  int size() const { return net_.size(); }
  // Host i's name: its address.
  std::string Host(int i) const { return net_.Address(i); }
  // The index of a host name, or -1.
  int IndexOf(const std::string& host) const;

  // Agent i's directory: its configuration, log and running-since file
  // ("running_since").
  std::string Dir(int i) const { return agents_.at(i).dir; }

  // Starts agent i (again), appending to its log.
  base::Status Start(int i);
  bool Running(int i);
  void Signal(int i, int sig);
  // Agent i's process id (-1 before its first start).
  pid_t Pid(int i) const;
  // Its exit status once it has ended within `limit` (see ChildProcess::Wait).
  std::optional<int> WaitExit(int i, std::chrono::milliseconds limit);

  // Agent i's log since its latest start, and its whole log file.
  std::string LogSinceStart(int i) const;
  std::string WholeLog(int i) const;
  // Every log file of the group, for a message of a failed test: the last
  // `lines` lines of each.
  std::string Tails(int lines = 80) const;
  // The paths of every file the agents wrote their output to.
  std::vector<std::string> LogFiles() const;

  // RaftApi.LeaderWithID of agent i: the leader's id as it knows it ("" when
  // none), or the call's error.
  base::Result<std::string> LeaderSeenBy(int i) const;
  // RaftApi.IsPartOfCluster of agent i.
  base::Result<bool> IsPartOfCluster(int i) const;
  // Cluster.StopAgent of agent i with the given running-since clock.
  base::Result<std::string> StopAgent(int i, uint32_t running_since) const;

  // The id of the one leader on which every running agent agrees, each of
  // them a voting member of the group, or "" when they do not (yet).
  std::string AgreedLeader();

 private:
  struct Agent {
    std::string dir, config, log;
    std::vector<std::string> environment;
    std::unique_ptr<ChildProcess> process;
    size_t log_offset = 0;  // where the latest start's output begins
    int starts = 0;
  };
  configuration::ScopedOverride config_;  // the agents' key and port, for this process's calls to them
  TestNetwork& net_;
  std::string program_;
  std::vector<Agent> agents_;
};

}  // namespace merrow::e2e
