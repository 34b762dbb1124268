// MySQL server start, stop and Consul registration of BaseActor.
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "leader_actions/base_actor/wait_limit.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;
using agent_state::VireloSlotStatus;

constexpr base::Duration kMysqldStartLimit = 1080s;
constexpr base::Duration kMysqldCheckStatusLimit = 125s;
constexpr base::Duration kMysqldReadinessPause = 2s;
// The readiness wait of a caller without deadline (slot restarts, layout
// changes): the limit the initial start gives all its MySQL servers, so that
// a server that stays alive but never gets ready cannot hold the worker for
// ever.
constexpr base::Duration kMysqldReadinessLimitWithoutDeadline = 1200s;
constexpr base::Duration kMysqldStopLimit = 300s;
constexpr base::Duration kMysqldReregisterLimit = 180s;
constexpr base::Duration kMysqldDeregisterLimit = 120s;

// Mysqld.Start on `ip`, then the host's API-slot state.
base::Status StartMysqld(BaseActor& actor, const base::ContextPtr& ctx, const std::string& ip,
                         const config_virelo::Slots& slots, bool allowBenchmarks,
                         const std::string& mgmConnectionString) {
  const std::vector<int64_t> nodeIds = slots.GetNodeIds();
  actor.LogToUserf("Requesting to start MySQLd on host '%s' with Node Ids %v", ip, nodeIds);
  if (!configuration::IsStateTransformationTest()) {
    ::fa_v1::MySQLdStartParams request;
    request.set_initial(true);
    request.set_mgmconnectionstring(mgmConnectionString);
    for (int64_t id : nodeIds) request.add_nodeids(static_cast<int32_t>(id));
    request.set_allowbenchmarks(allowBenchmarks);
    MERROW_RETURN_IF_ERROR(AskFollower<fa_v1::MysqldClient>(
        actor, ip, ctx, kMysqldStartLimit,
        [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.Start(limit, request); }));
  }
  return actor.StateManager->UpdateApiSlotState(ip);
}

// One readiness check: true when the server answers queries, false while it
// is only alive.
base::Result<bool> HasMySQLStarted(BaseActor& actor, const base::ContextPtr& ctx, fa_v1::MysqldClient& client,
                                   const std::string& ip) {
  base::Result<::fa_v1::CheckMysqldStatusReply> reply = client.CheckStatus(ctx, {});
  if (!reply.ok()) {
    return base::Errorf("error polling for MySQLd readiness on host '%s'; reason: %w", ip, reply.error());
  }
  LogFollowerReply(actor, ip, ReplyText(*reply), ReplyLog::kDebug);
  switch (reply->status()) {
    case ::fa_v1::CheckMysqldStatusReply::ServiceReady:
      actor.Log->Infof("MySQLd on host '%s' has successfully started", ip);
      return true;
    case ::fa_v1::CheckMysqldStatusReply::ServiceAlive:
      actor.Log->Debugf("MySQLd on host '%s' is alive, but not ready yet. Waiting...", ip);
      return false;
    default:
      return base::Errorf("received unexpected status from MySQLd: %v", reply->status());
  }
}

// Asks the host every 2 s over one connection until its MySQL server is
// ready (records running since and STARTED) or a check fails (records
// NOT_FOUND); STARTING after every check that finds it only alive.
base::Status WaitForStartedMysqld(BaseActor& actor, const base::ContextPtr& ctx, const std::string& ip) {
  const WaitLimit limit(
      actor.Clock(), ctx,
      ctx->Deadline() ? std::nullopt : std::optional<base::Duration>(kMysqldReadinessLimitWithoutDeadline));
  actor.Log->Infof("Waiting for MySQLd on host '%s' to start", ip);
  base::Result<agent_state::PublicState> state = actor.GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  std::string version;
  if (state->InternalState && state->InternalState->VireloVersionInstalledPerIp) {
    auto it = state->InternalState->VireloVersionInstalledPerIp->find(ip);
    if (it != state->InternalState->VireloVersionInstalledPerIp->end()) version = it->second;
  }
  const agent_state::LogicalClock since = state->DesiredState ? state->DesiredState->Id : 0;
  auto started = [&]() -> base::Status {
    MERROW_RETURN_IF_ERROR(actor.StateManager->SetMysqldsVireloRunningSince(ip, since));
    actor.Log->Infof("MySQLd on host '%s' has successfully started; setting all MySQLd slots there to 'started'", ip);
    return actor.StateManager->SetSlotLiveInfoMysqlds(ip, {VireloSlotStatus::STARTED, version});
  };
  if (configuration::IsStateTransformationTest()) return started();

  // One connection for all the checks; each check has its own limit.
  return CallFollower<fa_v1::MysqldClient>(
      actor, ip, ctx, std::nullopt, [&](fa_v1::MysqldClient& client, const base::ContextPtr&) -> base::Status {
        while (true) {
          base::Result<bool> ready = HasMySQLStarted(actor, limit.Call(kMysqldCheckStatusLimit), client, ip);
          if (!ready.ok()) {
            base::Status set = actor.StateManager->SetSlotLiveInfoMysqlds(ip, {VireloSlotStatus::NOT_FOUND, version});
            if (!set.ok())
              return base::Errorf("encountered err '%v', when handling initial error %w", set.error(), ready.error());
            return ready.error();
          }
          if (*ready) return started();
          MERROW_RETURN_IF_ERROR(
              actor.StateManager->SetSlotLiveInfoMysqlds(ip, {VireloSlotStatus::STARTING, version}));
          actor.Sleeper().Sleep(kMysqldReadinessPause);
        }
      });
}

// What service discovery reported for a host, under state-transformation
// test: the host's post-init decides whether it counts as registered.
base::Status RecordConsulWithoutCall(BaseActor& actor, const std::string& ip, agent_state::ConsulStatus status) {
  base::Result<agent_state::PublicState> state = actor.GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  bool postInit = false;
  if (state->InternalState && state->InternalState->PostInitPerIp) {
    auto it = state->InternalState->PostInitPerIp->find(ip);
    postInit = it != state->InternalState->PostInitPerIp->end() && it->second;
  }
  if (!postInit) return base::Ok();
  return actor.StateManager->SetMySQLdConsulStatus(ip, status);
}

}  // namespace

base::Status BaseActor::StartAndWaitForMysqld(const base::ContextPtr& ctx, const std::string& ip,
                                              const agent_state::PublicState& state) {
  const std::optional<agent_state::IniFile>* ini = state.InternalState ? &state.InternalState->ConfigIni : nullptr;
  const std::string mgmConnectionString = ini && *ini ? (*ini)->GetMgmConnectionString() : std::string();
  const config_virelo::Slots slots =
      ini && *ini ? (*ini)->MysqldSlots.ToIntf().FilterByActive().FilterByIp(ip) : config_virelo::Slots{};
  const bool allowBenchmarks = state.DesiredState && state.DesiredState->GrantUserPrivilegesApiBenchmarking;
  MERROW_RETURN_IF_ERROR(StartMysqld(*this, ctx, ip, slots, allowBenchmarks, mgmConnectionString));
  if (base::Status st = WaitForStartedMysqld(*this, ctx, ip); !st.ok()) {
    return base::Errorf("failed waiting for MySQLd on host '%s' to start; reason: %w", ip, st.error());
  }
  if (state.DesiredState && !state.DesiredState->BrimlakeNodeIp.empty()) return ReregisterMySQLd(ctx, ip);
  return base::Ok();
}

base::Status BaseActor::ReregisterMySQLd(const base::ContextPtr& ctx, const std::string& ip) {
  if (configuration::IsStateTransformationTest()) return RecordConsulWithoutCall(*this, ip, agent_state::ConsulStatus::REGISTERED);
  base::Result<::fa_v1::ReregisterMySQLdConsulReply> reply = CallFollower<fa_v1::MysqldClient>(
      *this, ip, ctx, kMysqldReregisterLimit,
      [](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.ReregisterMySQLdConsul(limit, {}); });
  if (!reply.ok()) return reply.error();
  LogFollowerReply(*this, ip, ReplyText(*reply), ReplyLog::kInfo);
  switch (reply->consulstatus()) {
    case ::fa_v1::Registered:
      return StateManager->SetMySQLdConsulStatus(ip, agent_state::ConsulStatus::REGISTERED);
    case ::fa_v1::Deregistered: {
      base::Error err =
          base::Errorf("consul status of MySQLd on host '%s' is still '%s' after having requested a re-register", ip,
                       reply->consulstatus());
      base::Status set = StateManager->SetMySQLdConsulStatus(ip, agent_state::ConsulStatus::DEREGISTERED);
      if (!set.ok()) return base::Errorf("failed setting MySQLd Consul status %v; initial error: %w", set.error(), err);
      return err;
    }
    case ::fa_v1::NeverRegistered:
      return base::Ok();
    default:
      return base::Errorf("consul status %d is unknown", static_cast<int>(reply->consulstatus()));
  }
}

base::Status BaseActor::StopMySQLd(const base::ContextPtr& ctx, const config_virelo::SlotIntf& slot,
                                   bool ignoreFailure) {
  const std::string ip = slot.GetHostname();
  LogToUserf("Sending request to stop MySQLd on host '%s'", ip);
  MERROW_RETURN_IF_ERROR(DeregisterMySQLd(ctx, ip));
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::StopMySQLdParams request;
  request.set_ignorefailure(ignoreFailure);
  return AskFollower<fa_v1::MysqldClient>(
      *this, ip, ctx, kMysqldStopLimit,
      [&](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.Stop(limit, request); });
}

base::Status BaseActor::DeregisterMySQLd(const base::ContextPtr& ctx, const std::string& ip) {
  if (configuration::IsStateTransformationTest())
    return RecordConsulWithoutCall(*this, ip, agent_state::ConsulStatus::DEREGISTERED);
  Log->Debugf("Deregistering MySQLd from Consul before stopping it");
  base::Result<::fa_v1::DeregisterMySQLdConsulReply> reply = CallFollower<fa_v1::MysqldClient>(
      *this, ip, ctx, kMysqldDeregisterLimit,
      [](fa_v1::MysqldClient& c, const base::ContextPtr& limit) { return c.DeregisterMySQLdConsul(limit, {}); });
  if (!reply.ok()) return reply.error();
  LogFollowerReply(*this, ip, ReplyText(*reply), ReplyLog::kInfo);
  switch (reply->consulstatus()) {
    case ::fa_v1::Registered: {
      MERROW_RETURN_IF_ERROR(StateManager->SetMySQLdConsulStatus(ip, agent_state::ConsulStatus::REGISTERED));
      return base::Errorf("the MySQLd on host '%s' is still registered with Consul", ip);
    }
    case ::fa_v1::Deregistered:
      return StateManager->SetMySQLdConsulStatus(ip, agent_state::ConsulStatus::DEREGISTERED);
    case ::fa_v1::NeverRegistered:
      Log->Warnf(
          "MySQLd on host '%s' was never registered with Consul. This should not have happened, but it does not "
          "matter now, since we're stopping the MySQLd.",
          ip);
      return base::Ok();
    default:
      return base::Errorf("consul status %d is not defined", static_cast<int>(reply->consulstatus()));
  }
}

}  // namespace merrow::base_actor
