// The agent program: its command line, the start-up that builds and wires
// every part of the agent, the leadership loop (leadership.h) and the way
// out. main() only calls Main.
//
// Start-up, in order: command line; configuration; logger; state machine;
// running-since clock (its file is written only once the Raft node exists,
// so that a start that fails earlier still counts as the first on this
// host); management-service client and the participating hosts; own host
// name; Raft node; startup phase; gRPC server with the follower services,
// the Raft transport and the membership service; listener; stop signals go
// to the signal queue; serving thread; phase waits and join; state manager
// and reconciliation worker; leadership loop.
//
// The way out runs on every end of the main flow, each step only once the
// start-up has reached it: leave the Raft group (after the join), shut Raft
// down and close its transport, stop gRPC (graceful, cut after 4 s; these
// two from the gRPC server on), flush the log, print "Running os.Exit(<code>)"
// and end the process with _exit: static destructors never run while gRPC,
// Raft or worker threads may still run.
//
// Exit codes: 0 after SIGINT, SIGTERM or a serving failure; 1 after SIGABRT,
// any start-up failure and a failure that escapes the main thread; 2 for a
// malformed command line; 0 after the help text.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/logger.h"
#include "base/result.h"
#include "cmd/agent/phase.h"

namespace merrow::agent {

struct CommandLine {
  std::string config;  // the path of the configuration file; empty when not given
};

// The usage text: the one option and its meaning.
std::string Usage(const std::string& program);

// Parses `args` (the arguments after the program name). The one option is
// config, written -config or --config, with its value in the next argument
// or after "="; -h, -help and --help ask for the usage. Parsing stops at the
// first argument that is not an option, and after "--". Returns the exit code
// when the program is to end at once: 0 after the usage was asked for, 2 for
// an unknown option or a missing value, each with the usage written to `err`
// (the reason first); nothing otherwise.
std::optional<int> ParseCommandLine(const std::string& program, const std::vector<std::string>& args,
                                    CommandLine& out, std::ostream& err);

// What the phase waits and the join use of the Raft node and the
// membership client.
struct PhaseParts {
  base::LoggerPtr log;
  std::string ownHost;
  // The participating hosts in the management service's order.
  std::vector<std::string> participatingHosts;
  // Raft barrier with a time limit.
  std::function<base::Status(base::Duration)> barrier;
  std::function<uint64_t()> appliedIndex;
  std::function<uint64_t()> lastIndex;
  // Asks `startingHost` to let this agent join (RequestJoinCluster).
  std::function<base::Status(const std::string& startingHost)> requestJoin;
};

// Waits as the phase asks and, unless this agent leads a new group, joins
// through the other participating hosts in turn. Failures are logged at
// error level; returns whether the agent may go on. The waits are measured on
// `clock` and taken with `sleeper`.
//   IS_NEXT_LEADER   10 s, then a barrier of at most 5 s; no join.
//   IS_DEMOTED_PEER  every 300 ms until the applied index reaches the last
//                    index, at most 30 s; then the join.
//   IS_EXCLUDED_PEER 3 s; then the join.
bool WaitForPhaseAndJoin(const PhaseParts& parts, nodeStartupPhase phase, const base::Clock& clock,
                         base::Sleeper& sleeper);

// The agent's process entry. Never returns.
[[noreturn]] void Main(int argc, char** argv);

}  // namespace merrow::agent
