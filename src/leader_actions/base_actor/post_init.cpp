// Post-init: hosts of the cluster join the data platform's cluster.
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kPostInitCallLimit = 600s;
constexpr base::Duration kPauseAfterPostInit = 3s;

}  // namespace

base::Status BaseActor::PostInitNewNodesToBrimlakeCluster() {
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const std::string headNodeIp = state->DesiredState ? state->DesiredState->BrimlakeNodeIp : std::string();
  const std::string searchDomain = state->DesiredState ? state->DesiredState->SearchDomain : std::string();
  const std::vector<std::string> ips = state->GetIpsToRunPostInit();
  if (ips.empty()) return base::Ok();
  LogToUserf("Requesting hosts %v to run Brimlake post-init", ips);
  for (const std::string& ip : ips) {
    Log->Infof("Executing Post cluster init on host '%s'", ip);
    MERROW_RETURN_IF_ERROR(BrimlakePostInit(Walk(), ip, headNodeIp, searchDomain));
    if (!configuration::IsDetached()) Sleeper().Sleep(kPauseAfterPostInit);
  }
  return base::Ok();
}

base::Status BaseActor::BrimlakePostInit(const base::ContextPtr& ctx, const std::string& ip,
                                         const std::string& headNodeIp, const std::string& searchDomain) {
  if (headNodeIp.empty()) {
    Log->Debugf("Not joining Brimlake cluster since parameters are not given");
    return base::Ok();
  }
  if (!configuration::IsStateTransformationTest()) {
    ::fa_v1::PostInitParams params;
    params.set_brimlakenodeip(headNodeIp);
    params.set_searchdomain(searchDomain);
    MERROW_RETURN_IF_ERROR(AskFollower<fa_v1::ClusterClient>(
        *this, ip, ctx, kPostInitCallLimit,
        [&](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.PostInit(limit, params); }));
  }
  Log->Infof("Successfully ran Brimlake Post Init on host '%s'", ip);
  if (base::Status st = StateManager->SetPostInitRun(ip); !st.ok()) {
    return base::Errorf("failed to setting joined Brimlake status to state; reason: %w", st.error());
  }
  return base::Ok();
}

}  // namespace merrow::base_actor
