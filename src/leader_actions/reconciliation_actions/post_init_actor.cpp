/*
 * Decides from the state which hosts still need post-init and hands the joining itself to the
 * shared toolkit.
 */
#include "leader_actions/reconciliation_actions/post_init_actor.h"

namespace merrow::reconciliation_actions {

bool PostInitActor::IsActionRequired(const agent_state::PublicState& state) {
  const std::vector<std::string> ips = state.GetIpsToRunPostInit();
  if (ips.empty()) return false;
  Base().Log->Infof(
      "Using head node IP '%s' and search domain '%s', it is requested to join IPs '%s' to the Brimlake cluster",
      state.DesiredState->BrimlakeNodeIp, state.DesiredState->SearchDomain, ips);
  return true;
}

// The addresses found by the decision are not kept; the toolkit call takes none. A failure is
// returned with an empty user message.
base_actor::ActionOutput PostInitActor::PerformAction() {
  LogToUser("Starting to run post cluster-start actions");
  if (base::Status st = Base().PostInitNewNodesToBrimlakeCluster(); !st.ok()) return {"", st.error()};
  return {"Finished running post-cluster-start actions", std::nullopt};
}

}  // namespace merrow::reconciliation_actions
