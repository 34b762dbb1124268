/*
 * Works out from a Raft configuration which startup phase this agent is in, and puts phases into
 * words. CheckOurRaftState makes the choice from its arguments alone; String and Explanation only
 * translate the result, and Explanation falls back on String for a value that matches no
 * enumerator.
 */
#include "cmd/agent/phase.h"

#include "base/format.h"

namespace merrow::agent {

std::string String(nodeStartupPhase p) {
  switch (p) {
    case nodeStartupPhase::IS_DEMOTED_PEER: return "IS_DEMOTED_PEER";
    case nodeStartupPhase::IS_NEXT_LEADER: return "IS_NEXT_LEADER";
    case nodeStartupPhase::IS_EXCLUDED_PEER: return "IS_EXCLUDED_PEER";
  }
  return base::Sprintf("unkown integer; itoa: %s", std::to_string(static_cast<unsigned>(p)));
}

std::string Explanation(nodeStartupPhase p) {
  switch (p) {
    case nodeStartupPhase::IS_DEMOTED_PEER:
      return "This Raft server is a demoted peer, hence it can first update its logs and before joining the cluster";
    case nodeStartupPhase::IS_NEXT_LEADER:
      return "This Raft server is either bootstrap or the last leader in a previous cluster";
    case nodeStartupPhase::IS_EXCLUDED_PEER:
      return "This Raft server is not part of a cluster. It has either started freshly or has been excluded from a "
             "previous Raft cluster";
  }
  return String(p);
}

base::Result<nodeStartupPhase> CheckOurRaftState(const base::Result<std::vector<raft::Server>>& configuration,
                                                 const std::string& ownId, bool bootstrap,
                                                 const base::LoggerPtr& log) {
  // Comes before the bootstrap check, so a failed read is returned as an error even when
  // bootstrapping.
  if (!configuration.ok()) return configuration.error();
  int voters = 0;
  const raft::Server* own = nullptr;
  for (const raft::Server& s : *configuration) {
    if (s.Suffrage == raft::ServerSuffrage::Voter) ++voters;
    if (!own && s.ID == ownId) own = &s;
  }
  // Bootstrap outranks membership: even an empty configuration gives IS_NEXT_LEADER.
  if (bootstrap) return nodeStartupPhase::IS_NEXT_LEADER;
  if (!own) return nodeStartupPhase::IS_EXCLUDED_PEER;
  if (own->Suffrage != raft::ServerSuffrage::Voter) return nodeStartupPhase::IS_DEMOTED_PEER;
  // We are a voter here, so the count includes us. With voters a and b, agent a gets 2 and starts
  // demoted; if b is a non-voter, the count is 1 and a may lead.
  if (voters > 1) {
    if (log) {
      log->Warnf(
          "we're registered as voter, but have multiple voters in the cluster; we left without being removed or "
          "demoted, so we catch up and join again as a demoted peer");
    }
    return nodeStartupPhase::IS_DEMOTED_PEER;
  }
  return nodeStartupPhase::IS_NEXT_LEADER;
}

}  // namespace merrow::agent
