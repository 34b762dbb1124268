// A database road for end-to-end tests: a TestNetwork of three hosts (by
// default), a simulated database host in each namespace (SimulatedHosts)
// with the database version already installed, the management-service
// double on the bridge, and one real agent per host, started and formed into
// one group. The road is then driven as the platform would: desired states
// through the double, observed through the heartbeats (current_state) the
// leader posts.
//
// Modes: the container test mode, where the node services run the simulated
// hosts' programs through supervisorctl, or the detached mode, where the
// hosts record commands instead (files are still written) and the leader
// fakes the outcomes of its waits.
//
// Every agent's installation link names the agent's own build version, so
// the agent-version checks hold for a desired state made by DesiredState().
// With installed agents (RoadOptions::installed_agents) each agent runs
// from that installation under a restart loop, so that the leader can move
// the agents to a new version and restart them.
//
// Threads: the test's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent_state/state.h"
#include "agent_upgrade.h"
#include "agents.h"
#include "base/result.h"
#include "management_double.h"
#include "netns.h"
#include "simhost.h"

namespace merrow::testing {
class TempDir;
}

namespace merrow::e2e {

struct RoadOptions {
  int hosts = 3;
  // The node groups DesiredState() asks for; the data-node hosts (every host
  // but the first) are spread evenly over them.
  int node_groups = 1;
  bool detached = false;
  // The database version installed on every host.
  std::string version = "21.04.9";
  // Further settings of every agent (dotted keys, YAML scalars).
  std::vector<std::pair<std::string, std::string>> settings;
  // Spare hosts: further namespaces after the road's hosts (indices hosts to
  // hosts + spare_hosts - 1), each with a simulated host on which no database
  // is installed and a waiting agent that has joined the group. The double
  // hands their addresses, in turn, to the managed hosts the leader asks
  // for; the hosts it reports are stored and resumed with the road.
  // DesiredState() leaves them out.
  int spare_hosts = 0;
  // Each agent's HOME is its simulated host's home directory, where the
  // service files of the MySQL server's Consul registration wait.
  bool own_homes = false;
  // Runs once the simulated hosts are up and before any agent starts (e.g.
  // to make test servers reachable from the namespaces; `bridge` is the
  // bridge's address); what it gives joins every agent's environment and
  // settings. May be empty.
  struct Prepared {
    std::vector<std::string> environment;  // "NAME=value"
    std::vector<std::pair<std::string, std::string>> settings;
  };
  std::function<base::Result<Prepared>(SimulatedHosts& hosts, const std::string& bridge)> prepare;
  // Installed agents: every agent is started from its host's installation
  // (<brim>/merrow/merrow/bin/merrow, through the installation link) under a
  // restart loop, as a host's service manager would run it, so that an agent
  // stopped by the leader comes back on the version the link then names. An
  // installation without an executable gets the road's program as its
  // version (a link to it). A road stored with installed agents resumes with
  // them whatever these options say: its installations may hold a version
  // that the road's program is not.
  bool installed_agents = false;
};

class DatabaseRoad {
 public:
  // Empty when roads can run here; otherwise why not, for a GTEST_SKIP.
  static std::string CannotRun();
  // Builds the road and starts the agents; `program` is the merrow
  // executable. Fails when a part cannot be set up.
  static base::Result<std::unique_ptr<DatabaseRoad>> Start(const std::string& program, RoadOptions options);
  // A road from a state that Save stored in `dir`: the stored directories
  // copied below a new one (the paths in their files rewritten), the hosts
  // on their stored addresses (the stored network's /24 must be free here),
  // their supervisords started (in the container test mode with the node
  // programs that ran when the road was stored, detached with none), a new
  // double and the agents started on their stored disks (Raft store,
  // running-since file).
  // The number of hosts and the database version are the stored ones; the
  // mode and further settings come from `options`.
  static base::Result<std::unique_ptr<DatabaseRoad>> Resume(const std::string& program, const std::string& dir,
                                                            RoadOptions options);
  // Kills the agents, then stops the simulated hosts and the network.
  ~DatabaseRoad();
  DatabaseRoad(const DatabaseRoad&) = delete;
  DatabaseRoad& operator=(const DatabaseRoad&) = delete;

  AgentGroup& agents() { return *agents_; }
  TestNetwork& network() { return *net_; }
  SimulatedHosts& hosts() { return *sim_; }
  management_double::ManagementDouble& management() { return *md_; }
  const RoadOptions& options() const { return options_; }

  // The agents' restart loops with installed agents, else null. The road's
  // waits (WaitForGroup, WaitFor) tend them: an agent that has ended is
  // started again after a second, unless its loop is off.
  RestartLoops* restart_loops() { return loops_.get(); }

  // Waits until the agents form one group (a formed group starts the
  // leader's reconciliation); false after `limit`, with the reason in `why`.
  bool WaitForGroup(std::chrono::seconds limit, std::string* why);

  // A desired state with id `id` for these hosts as externally managed
  // nodes: a management server and one MySQL server slot on host 0, one data
  // node on each other host (RoadOptions::node_groups node groups, three
  // replicas at most, as many active as each group has hosts), the installed
  // database version with the double's
  // tarball of it as download link and the agents' own version, no managed
  // hosts, no head node, no grant and no backups.
  agent_state::DesiredState DesiredState(agent_state::LogicalClock id, bool running) const;
  // Makes `d` the desired state that the double hands out.
  void Desire(const agent_state::DesiredState& d);

  // The newest heartbeat, decoded; nullopt before the first (or before the
  // first after the first `after` heartbeats).
  std::optional<agent_state::PublicState> LastHeartbeat(size_t after = 0) const;
  // How many heartbeats have arrived: an `after` for heartbeats still to come.
  size_t HeartbeatCount() const;
  // Waits until a heartbeat (after the first `after`) carries desired state
  // `id` and the reconciliation state `state`; that heartbeat, or why not
  // (the last heartbeat's desired-state id, reconciliation state and messages).
  base::Result<agent_state::PublicState> WaitFor(agent_state::LogicalClock id, agent_state::ReconciliationState state,
                                                 std::chrono::seconds limit, size_t after = 0);

  // The download link of the database tarball the double serves.
  std::string TarballUrl() const;
  // The key every agent and the double share (also this process's http.api-key).
  const std::string& api_key() const { return api_key_; }

  // Stores the road's state in `dir` (replaced when it exists): every
  // simulated host's and agent's directory, the agents' Raft stores among
  // them, the network's prefix and, in the container test mode, which node
  // programs run on each host. Running agents are stopped (SIGSTOP)
  // for the copy and continued afterwards, so the copy holds what their
  // disks held at one instant, as a power loss would leave it. Sockets, pid
  // files and the stores' lock and shared-memory files are left out.
  base::Status Save(const std::string& dir);
  // SIGKILL to every agent at once; returns once all have ended (false,
  // with the reason in `why`, when one did not end within a few seconds).
  // Restart loops are not tended here: the agents stay down.
  bool KillAgents(std::string* why);
  // SIGKILL to agent i, as a crash or a power loss of its host would end it;
  // returns once it has ended. Its restart loop, if any, starts it again at
  // the road's next wait.
  base::Status KillAgent(int i);

  // The index of the agent that every running agent agrees leads, or -1.
  int LeaderIndex();
  // Waits, tending the restart loops, until agent i's whole log holds a line
  // with `text` that begins at or after `from` (a position in that log, e.g.
  // WholeLog(i).size() before the awaited moment); the position just after
  // that line, for a later wait, or an error after `limit`.
  base::Result<size_t> WaitForLog(int i, size_t from, const std::string& text, std::chrono::milliseconds limit);

  // In the container test mode, the node programs each host's supervisord
  // runs now ("<host index> <program>", e.g. "1 ndbmtd"); none detached.
  std::vector<std::string> RunningPrograms() const;

  // The agents' logs and, in the container mode, the simulated hosts'.
  std::string Tails(int lines = 80) const;

 private:
  DatabaseRoad() = default;
  // Starts on the hosts, management servers first, the node programs that
  // Save found running when it stored `stored`.
  base::Status StartStoredPrograms(const std::string& stored);
  // Start (`stored` empty) and Resume (`stored` the stored road's directory).
  static base::Result<std::unique_ptr<DatabaseRoad>> Open(const std::string& program, RoadOptions options,
                                                          const std::string& stored);
  // Tends the restart loops, if any; an error when an agent has ended that
  // no loop will start again.
  base::Status TendAgents();

  RoadOptions options_;
  std::string api_key_;
  // The node programs the stored state this road was resumed from had
  // running (its running-programs list; empty for a new road).
  std::string stored_programs_;
  std::unique_ptr<merrow::testing::TempDir> dir_;
  std::unique_ptr<TestNetwork> net_;
  std::unique_ptr<SimulatedHosts> sim_;
  std::unique_ptr<management_double::ManagementDouble> md_;
  std::unique_ptr<AgentGroup> agents_;
  std::unique_ptr<RestartLoops> loops_;
};

// The active slots of `type` in a state's config.ini (none without one), in
// the order of GetAllSlots.
std::vector<config_virelo::SlotPtr> ActiveSlotsOf(const agent_state::PublicState& state,
                                                  config_virelo::VireloNodeType type);
// The live status of a node id; the default status when it has none.
agent_state::VireloSlotStatus LiveStatusOf(const agent_state::PublicState& state, int64_t nodeId);

// The steps a road's tests took, in order, with the seconds each took.
using StepTimes = std::vector<std::pair<std::string, double>>;
// Prints each step's time and then their sum, a line each, behind `tag`
// ("[ road     ]"), the names in a column `width` characters wide.
void PrintStepTimes(const std::string& tag, int width, const StepTimes& times);

}  // namespace merrow::e2e
