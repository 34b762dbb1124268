// Network namespaces for multi-agent tests: every agent listens on the same
// port on all interfaces, so each runs in a namespace of its own, joined by a
// veth pair to one bridge in this (the root) namespace. The bridge carries
// <prefix>.1/24, where the test's own servers listen; namespace i carries
// <prefix>.(i+2). Host names are these IP literals.
//
// Making namespaces and bridges needs root (CAP_NET_ADMIN and CAP_SYS_ADMIN)
// and the `ip` program. Names carry this process's id, so runs side by side
// do not collide, and RemoveStale() clears what a killed run left behind.
//
// Processes started in a namespace are killed when the test process dies
// (PR_SET_PDEATHSIG), and whatever still runs in a namespace is killed when
// the TestNetwork goes.
//
// Threads: one TestNetwork and its ChildProcesses belong to the test's main
// thread.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace merrow::e2e {

// Empty when this process may make namespaces and bridges; otherwise why
// not, for a GTEST_SKIP.
std::string CannotMakeNetworks();

// Deletes namespaces and bridges of earlier test processes that are gone,
// killing what still runs in those namespaces.
void RemoveStale();

class TestNetwork {
 public:
  // A bridge and `hosts` namespaces on a /24 no interface of this machine
  // uses yet, or on `prefix` ("10.x.y") when given (it fails when an
  // interface here uses it already): a stored road's hosts keep their
  // addresses. On failure everything made so far is removed again.
  static base::Result<std::unique_ptr<TestNetwork>> Make(int hosts, const std::string& prefix = "");
  // Kills every process left in the namespaces, deletes them (which deletes
  // the veth pairs) and the bridge. Failures are printed, never thrown.
  ~TestNetwork();
  TestNetwork(const TestNetwork&) = delete;
  TestNetwork& operator=(const TestNetwork&) = delete;

  int size() const { return static_cast<int>(namespaces_.size()); }
  // The /24's first three octets, e.g. "10.201.17".
  const std::string& Prefix() const { return prefix_; }
  // The bridge's address, e.g. "10.201.17.1".
  std::string BridgeAddress() const { return prefix_ + ".1"; }
  // Host i's address (i from 0), e.g. "10.201.17.2".
  std::string Address(int i) const;
  // Host i's namespace name, for `ip netns exec`.
  const std::string& Namespace(int i) const { return namespaces_.at(i); }
  // Cuts host i off the bridge (its end of the veth pair down), or connects
  // it again: a host whose network is gone while its processes run on.
  base::Status SetConnected(int i, bool connected);

 private:
  TestNetwork() = default;
  std::string bridge_;
  std::string prefix_;
  std::vector<std::string> namespaces_;
  std::vector<std::string> veths_;  // the bridge's end of host i's pair
};

// A child process, optionally in a named network namespace, with standard
// output and standard error appended to a file and standard input from
// /dev/null. Dropping the object kills the process (SIGKILL) if it still runs.
class ChildProcess {
 public:
  // Starts `argv` (argv[0] a path) in namespace `netns` ("" for this one).
  static base::Result<std::unique_ptr<ChildProcess>> Start(const std::string& netns,
                                                           const std::vector<std::string>& argv,
                                                           const std::string& output_file);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  bool Running();
  void Signal(int sig);
  // The exit status once the process has ended within `limit`: its exit
  // code, or 128 + the signal that ended it; nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // SIGKILL and reap.
  void Kill();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace merrow::e2e
