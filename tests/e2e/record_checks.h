// Checks over the simulated cluster's record of which processes ran when
// (SimulatedHosts::History), for roads that restart nodes: whether a node
// group ever had all its data nodes down, and which node processes ran when.
//
// The record names a node by type and id ("ndbd", "1"); a crash made by
// SimulatedHosts::Kill names the unit and the host instead (type "ndbmtd",
// node "-") and ends every node of that unit's type that ran on the host.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "agent_state/state.h"
#include "base/result.h"
#include "simhost.h"

namespace merrow::e2e {

// One run of a node process: from its start event to its stop event or the
// kill of its unit on its host (end_ms -1 while it still runs).
struct NodeRun {
  std::string type;  // mgm, ndbd, api
  int64_t node = 0;
  std::string host;
  std::string version;
  bool initial = false;
  int64_t start_ms = 0;
  int64_t end_ms = -1;
  bool killed = false;
  // Why the process ended, as its stop event gives it: "shutdown" (asked
  // by a management server's shutdown), "sigterm" (its unit stopped), ...;
  // "killed" for a kill; "" while it runs.
  std::string end_reason;
};

// Every run of every node in the record, in the order of their starts.
std::vector<NodeRun> NodeRuns(const std::vector<SimEvent>& history);

// Data node id -> node group of the active data-node slots of `ini` (e.g. a
// heartbeat's configuration).
std::map<int64_t, int64_t> ActiveNodeGroups(const agent_state::IniFile& ini);

// Replays `history` and fails, naming the moment and the group, when at some
// event at or after `from_ms` (and before `to_ms`) no data node of some group
// of `groups` ran. A group already down at `from_ms` fails too.
base::Status NodeGroupsNeverDown(const std::vector<SimEvent>& history, const std::map<int64_t, int64_t>& groups,
                                 int64_t from_ms, int64_t to_ms = std::numeric_limits<int64_t>::max());

// Fails, naming the node, unless the cluster was shut down whole through a
// management server at or after `from_ms`: every management server and data
// node that ran then ended with the reason "shutdown" (at least one
// management server among them), and no node process runs now.
base::Status ShutDownWhole(const std::vector<SimEvent>& history, int64_t from_ms);

// The wall clock in ms since the epoch, as the record writes it.
int64_t NowMs();

}  // namespace merrow::e2e
