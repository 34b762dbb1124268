// The startup phase: how this host stands towards the Raft group when the
// agent starts, decided from the node's stored configuration.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/logger.h"
#include "base/result.h"
#include "raft/raft_node.h"

namespace merrow::agent {

enum class nodeStartupPhase : uint8_t {
  IS_DEMOTED_PEER = 1,
  IS_NEXT_LEADER = 2,
  IS_EXCLUDED_PEER = 3,
};

// The phase's name; "unkown integer; itoa: <n>" for any other value.
std::string String(nodeStartupPhase p);
// One sentence on the phase; as String for any other value.
std::string Explanation(nodeStartupPhase p);

// Decides the phase from `configuration` (the node's configuration or the
// error reading it, which is returned):
// - bootstrapping: IS_NEXT_LEADER;
// - `ownId` not listed: IS_EXCLUDED_PEER;
// - listed as non-voter: IS_DEMOTED_PEER;
// - the only voter: IS_NEXT_LEADER;
// - a voter among several: it went down without leaving (killed, out of
//   memory, power loss). It restarts as IS_DEMOTED_PEER with a warning:
//   it catches up and asks to join, which the leader grants to a voter
//   without a change.
base::Result<nodeStartupPhase> CheckOurRaftState(const base::Result<std::vector<raft::Server>>& configuration,
                                                 const std::string& ownId, bool bootstrap,
                                                 const base::LoggerPtr& log);

}  // namespace merrow::agent
