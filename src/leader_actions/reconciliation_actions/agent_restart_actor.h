// The agents' rolling restart: brings every agent of the deployment to the
// desired agent version and running-since clock. It installs the desired
// version where another one is installed, then restarts the agents that
// started before the desired clock or run another version, one host after
// the other, each followed through the Raft group until it votes again:
// demoted, a missed heartbeat, heartbeats resumed, promoted. This agent, the
// leader, restarts itself last; its process ends with that, and the next
// leader carries on from the replicated state.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "leader_actions/reconciliation_actions/ordered_actors.h"
#include "raft/peer_watch.h"

namespace merrow::reconciliation_actions {

class RollingRestartAgentActor final : public ActorOnBase {
 public:
  // `peers` null: this agent's Raft node (the base's state manager's).
  RollingRestartAgentActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base,
                           std::shared_ptr<raft::PeerWatch> peers = nullptr)
      : ActorOnBase("RollingRestartAgentActor", timeWeight, std::move(base)), peers_(std::move(peers)) {}

  // Some available agent has another installed or running version, or runs
  // since an earlier clock, or a host of the deployment has no agent record.
  bool IsActionRequired(const agent_state::PublicState& state) override;
  // Polls the agents, installs the desired version where it is missing,
  // restarts the other hosts that need it one by one and checks the result,
  // then restarts this agent when it needs it too. Agents recorded
  // unavailable are left out with a warning; they are restarted once they
  // are back, or their host is replaced. The first failure ends the action;
  // the hosts after it are left as they are, and an error line names the
  // host whose agent did not come back.
  base_actor::ActionOutput PerformAction() override;

 private:
  // Restarts the hosts in order; the first failure is returned unchanged.
  base::Status restartAgentSerially(const std::vector<std::string>& hosts, agent_state::LogicalClock runningSince);
  // Stops the agent on `host` and waits until it has been demoted, missed a
  // heartbeat, resumed heartbeats and been promoted again (each within its
  // own limit). In a unit-test program only the stop request is sent.
  base::Status restartAndObserveAgent(const std::string& host, agent_state::LogicalClock runningSince);
  // Cluster.StopAgent on `host` with `runningSince` (60 s); none under the
  // state-transformation test mode.
  base::Status stopAgent(const std::string& host, agent_state::LogicalClock runningSince);
  // Waits, asking every second, until `host` is (`voter`) or is no longer a
  // voter, for at most `limit`.
  base::Status awaitSuffrage(const std::string& host, bool voter, base::Duration limit, const char* timedOut);
  raft::PeerWatch& Peers();

  std::shared_ptr<raft::PeerWatch> peers_;
};

}  // namespace merrow::reconciliation_actions
