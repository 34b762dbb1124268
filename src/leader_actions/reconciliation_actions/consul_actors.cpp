#include "leader_actions/reconciliation_actions/consul_actors.h"

#include "leader_actions/base_actor/follower_call.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;
using base_actor::ActionOutput;

constexpr base::Duration kConsulFanOutLimit = 300s;

bool HeadNodeSet(const agent_state::PublicState& state) {
  return state.DesiredState && !state.DesiredState->BrimlakeNodeIp.empty();
}

// One host's Consul request of `op` (ReregisterMySQLd or DeregisterMySQLd)
// on every host at once, under one limit that each request also runs under.
base::Status ForAllHosts(base_actor::BaseActor& actor, const std::vector<std::string>& ips,
                         base::Status (base_actor::BaseActor::*op)(const base::ContextPtr&, const std::string&),
                         const char* hostFailure) {
  base::ContextPtr limit = base::Context::WithTimeout(actor.Walk(), kConsulFanOutLimit);
  return base_actor::FanOut(actor, ips, limit,
                            [limit, op, hostFailure](base_actor::BaseActor& base, const std::string& ip) {
                              base::Status st = (base.*op)(limit, ip);
                              if (!st.ok()) return base::Status(base::Errorf(hostFailure, ip, st.error()));
                              return base::Ok();
                            });
}

}  // namespace

// ---- ReregisterWithConsulActor ----

bool ReregisterWithConsulActor::IsActionRequired(const agent_state::PublicState& state) {
  if (!HeadNodeSet(state) || !state.DesiredState->VireloRunning || !state.InternalState) return false;
  const std::vector<std::string> ips = state.InternalState->GetMySQLdIpsToReregisterConsul();
  if (ips.empty()) return false;
  Base().Log->Warnf("The following MySQLd IPs need to re-register with Consul: %v", ips);
  return true;
}

ActionOutput ReregisterWithConsulActor::PerformAction() {
  LogToUser("Starting re-register MySQLds with Consul");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  const std::vector<std::string> ips =
      state->InternalState ? state->InternalState->GetMySQLdIpsToReregisterConsul() : std::vector<std::string>{};
  base::Status st = ForAllHosts(Base(), ips, &base_actor::BaseActor::ReregisterMySQLd,
                                "failed to re-register MySQLd on host '%s' with Consul; reason: %w");
  if (!st.ok()) return {"", base::Errorf("failed to re-register MySQLds with Consul; reason: %w", st.error())};
  return {"Successfully re-registered MySQLds with Consul", std::nullopt};
}

// ---- DeregisterWithConsulActor ----

bool DeregisterWithConsulActor::IsActionRequired(const agent_state::PublicState& state) {
  if (!HeadNodeSet(state) || !state.InternalState) return false;
  const std::vector<std::string> ips = state.InternalState->GetMySQLdIpsToDeregisterConsul();
  if (ips.empty()) return false;
  Base().Log->Warnf("The following MySQLd IPs need to de-register with Consul: %v", ips);
  return true;
}

ActionOutput DeregisterWithConsulActor::PerformAction() {
  LogToUser("Starting de-register MySQLds with Consul");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  const std::vector<std::string> ips =
      state->InternalState ? state->InternalState->GetMySQLdIpsToDeregisterConsul() : std::vector<std::string>{};
  base::Status st = ForAllHosts(Base(), ips, &base_actor::BaseActor::DeregisterMySQLd,
                                "failed to de-register MySQLd on host '%s' with Consul; reason: %w");
  if (!st.ok()) return {"", base::Errorf("failed to de-register MySQLds with Consul; reason: %w", st.error())};
  return {"Successfully de-registered MySQLds with Consul", std::nullopt};
}

}  // namespace merrow::reconciliation_actions
