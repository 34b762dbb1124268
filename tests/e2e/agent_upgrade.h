// Support for the agents' upgrade road: agents that run from installations
// of their own, each under a restart loop, and a second build of the agent
// offered as a tarball.
//
// An installation is laid out as a host's would be: the executable at
// <brim>/merrow/merrow-<version>/bin/merrow, selected by the link
// <brim>/merrow/merrow (merrow-installation.bin-dir by default), where
// <brim> is the agent's general.brim-service-dir (an AgentGroup's default:
// <agent dir>/brim). An agent installs a new version by unpacking it beside
// the old one and moving that link.
//
// Threads: the test's main thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "agents.h"
#include "base/result.h"

namespace merrow::e2e {

// Lays out the installation of `program` as `version` under `brim` (and the
// database data directory the installer takes its owner from).
base::Status InstallAgentProgram(const std::string& brim, const std::string& program, const std::string& version);

// Writes an executable script at `path` that runs the agent installed under
// the agent's brim service directory with the arguments it was given:
// AgentGroup starts "<program> --config <agent dir>/merrow.yaml", so the
// script reads general.brim-service-dir from that file (an AgentGroup
// writes every setting there; without one it takes <agent dir>/brim) and
// execs <brim>/merrow/merrow/bin/merrow. Every start thereby goes through the
// installation link.
base::Status WriteInstalledAgentLauncher(const std::string& path);

// A tarball at `tarball` of the kind an agent installs: one top directory
// "merrow-<version>" holding the executable "merrow", a copy of `program`
// without its debug information (a fraction of the size to pack, serve,
// unpack and store).
base::Status PackAgentTarball(const std::string& program, const std::string& version, const std::string& tarball);

// The restart loop of every agent of a group, as a host's service manager
// runs it: an agent that has exited is started again once it has been down
// for `delay`. The loops act only inside Tend (and the waits that call it).
class RestartLoops {
 public:
  RestartLoops(AgentGroup& agents, std::chrono::milliseconds delay) : agents_(agents), delay_(delay) {}

  // A loop that is off leaves its agent down once it exits.
  void Enable(int i, bool on) { off_[i] = !on; }
  bool Enabled(int i) const { return !off_.contains(i) || !off_.at(i); }
  // Starts every agent whose loop is on and that has been down long enough;
  // a failed start is returned.
  base::Status Tend();
  // How often the loop has started agent i again, and the exit statuses
  // it saw, in order.
  int Restarts(int i) const;
  std::vector<int> Exits(int i) const;
  // What the loops saw and did, in order: an agent found ended (with its
  // exit status) or started again.
  struct Event {
    int agent = -1;
    bool started = false;  // else ended
    int status = 0;        // of an end
    std::chrono::steady_clock::time_point at;
  };
  const std::vector<Event>& Events() const { return events_; }

  // Tends the loops every 200 ms until `done` holds (true) or `limit` has
  // passed (false); a failed start ends the wait (false) with it in `why`.
  bool WaitTending(const std::function<bool()>& done, std::chrono::seconds limit, std::string* why = nullptr);

 private:
  struct Down {
    std::chrono::steady_clock::time_point since;
  };
  AgentGroup& agents_;
  std::chrono::milliseconds delay_;
  std::map<int, bool> off_;
  std::map<int, Down> down_;
  std::map<int, int> restarts_;
  std::map<int, std::vector<int>> exits_;
  std::vector<Event> events_;
};

}  // namespace merrow::e2e
