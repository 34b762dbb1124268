#include "leader_actions/reconciliation_actions/start_stop_actors.h"

#include "configuration/configuration.h"
#include "follower_actions/fa_v1/errors.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;
using config_virelo::VireloNodeType;

constexpr base::Duration kStartMgmdStageLimit = 600s;
constexpr base::Duration kStartNdbdsStageLimit = 4h;
constexpr base::Duration kStartMysqldsStageLimit = 1200s;
constexpr base::Duration kStopStageLimit = 2400s;
constexpr base::Duration kPauseAfterShutdown = 35s;
constexpr base::Duration kPauseAfterCleanup = 90s;

// The node id of the first active slot of `type` on `ip`.
int64_t FirstActiveNodeId(const config_virelo::Slots& slots, const std::string& ip) {
  config_virelo::Slots on = slots.FilterByActive().FilterByIp(ip);
  return on.empty() ? 0 : on.front()->GetNodeId();
}

}  // namespace

// ---- StartInitialActor ----

bool StartInitialActor::IsActionRequired(const agent_state::PublicState& state) {
  const bool wanted = state.DesiredState && state.DesiredState->VireloRunning;
  const bool noConfig = !state.InternalState || !state.InternalState->ConfigIni;
  if (!wanted || !noConfig) return false;
  Base().Log->Infof("it is requested to do an initial start of Virelo");
  return true;
}

base_actor::ActionOutput StartInitialActor::PerformAction() {
  base_actor::BaseActor& base = Base();
  base.LogToUser("Doing an initial cluster start of Virelo");
  base::Result<agent_state::PublicState> state = base.GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  base::Result<agent_state::IniFile> ini = base.CreateInitialIniFile();
  if (!ini.ok()) return {"", ini.error()};
  if (base::Status st = startMgmds(*ini); !st.ok()) {
    return {"", base::Errorf("failed to start MGMds; reason: %w", st.error())};
  }
  if (base::Status st = base.StateManager->SetConfigIni(*ini); !st.ok()) {
    return {"", base::Errorf("failed to set internal state; reason: %w", st.error())};
  }
  if (base::Status st = startNdbds(*ini); !st.ok()) {
    return {"", base::Errorf("failed to start ndbds; reason: %w", st.error())};
  }
  if (base::Status st = startAndWaitForMysqlds(); !st.ok()) {
    return {"", base::Errorf("failed to start MySQLds; reason: %w", st.error())};
  }
  if (base::Status st = base.CheckAllSlotStates(); !st.ok()) {
    return {"", base::Errorf("failed to check all slot states state; reason: %w", st.error())};
  }

  state = base.GetState();
  if (!state.ok()) return {"", base::Errorf("failed to get state; reason: %w", state.error())};
  const agent_state::InternalState& internal = *state->InternalState;
  const agent_state::VireloSlotLiveInfoPerNodeId live =
      internal.SlotLiveInfoPerNodeId.value_or(agent_state::VireloSlotLiveInfoPerNodeId{});
  base.Log->Infof("allSlotInfos: %v", live);
  std::vector<int64_t> notStarted;
  std::vector<int64_t> notStartedWithHost;
  for (const config_virelo::SlotPtr& slot :
       config_virelo::GetAllSlots(internal.ConfigIni).FilterByActive().ExcludeType(VireloNodeType::NDB_API)) {
    if (live.IsStarted(slot->GetNodeId())) continue;
    notStarted.push_back(slot->GetNodeId());
    if (!slot->GetHostname().empty()) notStartedWithHost.push_back(slot->GetNodeId());
  }
  if (!notStarted.empty()) {
    base.Log->Warnf("The active slots with ids %v have not started yet;", notStarted);
    if (!notStartedWithHost.empty()) {
      return {"", base::Errorf("the active slots with known IPs and ids %v have not started yet;", notStartedWithHost)};
    }
    base.Log->Warnf(
        "All active slots that have not started yet have IPs that are not known to us; therefore we are "
        "ignoring this");
  }
  return {"Successfully started the Virelo cluster", std::nullopt};
}

base::Status StartInitialActor::startMgmds(const agent_state::IniFile& ini) {
  const config_virelo::Slots slots = ini.MgmdSlots.ToIntf();
  const std::vector<std::string> ips = slots.FilterByActive().GetUniqueIps();
  Base().LogToUserf("Starting MGMds on IPs %v", ips);
  for (size_t i = 0; i < ips.size(); ++i) {
    MERROW_RETURN_IF_ERROR(startMgmdHelper(ips[i], i == 0, FirstActiveNodeId(slots, ips[i]), ini));
    Base().Log->Infof("Started Virelo MGMd at Ip %s", ips[i]);
  }
  return base::Ok();
}

base::Status StartInitialActor::startMgmdHelper(const std::string& ip, bool initial, int64_t nodeId,
                                                const agent_state::IniFile& ini) {
  auto config = std::make_shared<const agent_state::IniFile>(ini);
  const base::ContextPtr limit = base::Context::WithTimeout(Base().Walk(), kStartMgmdStageLimit);
  return base_actor::FanOut(Base(), {ip}, limit,
                            [config, limit, nodeId, initial](base_actor::BaseActor& base, const std::string& host) {
                              return base.StartMgmd(limit, host, nodeId, *config, initial);
                            });
}

base::Status StartInitialActor::startNdbds(const agent_state::IniFile& ini) {
  const std::string connectString = ini.GetMgmConnectionString();
  const config_virelo::Slots slots = ini.NdbdSlots.ToIntf();
  const std::vector<std::string> ips = slots.FilterByActive().GetUniqueIps();
  Base().LogToUserf("Starting ndbds on hosts %v", ips);
  const base::ContextPtr limit = base::Context::WithTimeout(Base().Walk(), kStartNdbdsStageLimit);
  return base_actor::FanOut(
      Base(), ips, limit, [slots, connectString, limit](base_actor::BaseActor& base, const std::string& host) {
        base.Log->Infof("Starting ndbd at node %s", host);
        base::Status st = base.StartNdbd(limit, host, FirstActiveNodeId(slots, host), connectString, true);
        if (!st.ok()) return base::Status(base::Errorf("node %s - %w", host, st.error()));
        base.Log->Infof("Started ndbd at %s", host);
        return base::Ok();
      });
}

base::Status StartInitialActor::startAndWaitForMysqlds() {
  base::Result<agent_state::PublicState> state = Base().GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const std::vector<std::string> ips = config_virelo::GetAllSlots(state->InternalState->ConfigIni)
                                           .FilterByType(VireloNodeType::MYSQLD)
                                           .FilterByActive()
                                           .GetUniqueIps();
  Base().LogToUserf("Starting MySQLds on hosts %v", ips);
  auto copy = std::make_shared<const agent_state::PublicState>(std::move(*state));
  const base::ContextPtr limit = base::Context::WithTimeout(Base().Walk(), kStartMysqldsStageLimit);
  return base_actor::FanOut(Base(), ips, limit, [copy, limit](base_actor::BaseActor& base, const std::string& host) {
    return base.StartAndWaitForMysqld(limit, host, *copy);
  });
}

// ---- StopClusterActor ----

bool StopClusterActor::IsActionRequired(const agent_state::PublicState& state) {
  return state.DesiredState && !state.DesiredState->VireloRunning && state.InternalState &&
         state.InternalState->IsVireloRunning();
}

base_actor::ActionOutput StopClusterActor::PerformAction() {
  Base().LogToUser("Beginning to stop the Virelo cluster");
  if (base::Status st = stopVirelo(); !st.ok()) {
    return {"", base::Errorf("failed to shutdown Virelo cluster; reason: %w", st.error())};
  }
  return {"Successfully shutdown Virelo cluster", std::nullopt};
}

base::Status StopClusterActor::stopVirelo() {
  base_actor::BaseActor& base = Base();
  // For the follower calls only; the pauses are not counted against it.
  const base::ContextPtr limit = base::Context::WithTimeout(base.Walk(), kStopStageLimit);
  base::Result<agent_state::PublicState> state = base.GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const agent_state::InternalState internal = state->InternalState.value_or(agent_state::InternalState{});
  const config_virelo::Slots mysqlds =
      config_virelo::GetAllSlots(internal.ConfigIni).FilterByType(VireloNodeType::MYSQLD);
  if (base::Status st = stopMySQLds(limit, mysqlds, false); !st.ok()) {
    return base::Errorf("failed to stop MySQLds; reason: %w", st.error());
  }
  const std::vector<std::string> started = internal.GetPingableMgmdIps(true);
  if (started.empty()) return base::Error("no pingable MGMd IPs, so cannot stop cluster");
  if (base::Status st = shutdownCluster(limit, started.front()); !st.ok()) {
    // A shutdown that happened without being recorded (a new leader, a lost
    // reply) leaves no management server to ask, and so does one that died.
    if (!fa_v1::IsNoManagementServer(st.error())) return st.error();
    base.Log->Warnf("No MGMd answers the MGM client on host '%s'; stopping the nodes on their own hosts; reason: %v",
                    started.front(), st.error());
    MERROW_RETURN_IF_ERROR(stopNodesOnTheirHosts(internal));
  }
  base.LogToUser("Shut down Virelo successfully, now cleaning up state");
  if (!configuration::IsDetached()) {
    base.Log->Infof("Waiting 35s to ensure the MGMd is down...");
    base.Sleeper().Sleep(kPauseAfterShutdown);
  }
  agent_state::VireloSlotLiveInfoPerNodeId live =
      internal.SlotLiveInfoPerNodeId.value_or(agent_state::VireloSlotLiveInfoPerNodeId{});
  for (auto& [nodeId, info] : live) info = {agent_state::VireloSlotStatus::NOT_CONNECTED, ""};
  MERROW_RETURN_IF_ERROR(base.StateManager->SetAllSlotLiveInfos(live));
  if (!configuration::IsDetached()) {
    base.Log->Infof("Waiting 90s to ensure sockets are available again...");
    base.Sleeper().Sleep(kPauseAfterCleanup);
  }
  return base::Ok();
}

base::Status StopClusterActor::stopMySQLds(const base::ContextPtr& limit, const config_virelo::Slots& slots,
                                           bool ignoreFailure) {
  auto base = Base().shared_from_this();
  base::Result<agent_state::PublicState> state = base->GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const bool known = state->InternalState && state->InternalState->MerrowInfoPerIp;
  // A host whose agent is unavailable cannot be asked to stop its MySQL
  // server: it is skipped, as a slot stop skips it, so that the cluster's
  // shutdown is still reached.
  std::vector<std::string> ips;
  for (const std::string& ip : slots.FilterByActive().GetUniqueIps()) {
    if (known && state->InternalState->MerrowInfoPerIp->IsAvailable(ip)) {
      ips.push_back(ip);
    } else {
      base->Log->Warnf("Not stopping the MySQLd on host '%s': its agent is unavailable", ip);
    }
  }
  base->Log->Debugf("Stopping MySQLds on hosts %v", ips);
  return base_actor::FanOut(
      *base, ips, limit, [slots, limit, ignoreFailure](base_actor::BaseActor& self, const std::string& host) {
        const config_virelo::SlotPtr slot = slots.FilterByIp(host).front();
        self.Log->Infof("Stopping MySQLd on host '%s'", host);
        base::Status st = self.StopMySQLd(limit, *slot, ignoreFailure);
        if (st.ok()) self.Log->Infof("Stopped MySQLd on host '%s'", host);
        return st;
      });
}

base::Status StopClusterActor::stopNodesOnTheirHosts(const agent_state::InternalState& internal) {
  Base().LogToUser("No MGMd answers; stopping the ndbds and MGMds on their own hosts");
  const config_virelo::Slots active = config_virelo::GetAllSlots(internal.ConfigIni).FilterByActive();
  for (VireloNodeType type : {VireloNodeType::NDB_NDBD, VireloNodeType::NDB_MGM}) {
    for (const config_virelo::SlotPtr& slot : active.FilterByType(type).FilterByUniqueIpsPerType()) {
      if (base::Status st = Base().StopSlot(*slot); !st.ok()) {
        return base::Errorf("failed to stop %s on host '%s'; reason: %w", type, slot->GetHostname(), st.error());
      }
    }
  }
  return base::Ok();
}

base::Status StopClusterActor::shutdownCluster(const base::ContextPtr& limit, const std::string& ip) {
  base_actor::BaseActor& base = Base();
  base.LogToUserf("Requesting to shutdown Virelo cluster with MGM client on host '%s'", ip);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::ShutdownClusterParams request;
  request.set_ignorefailure(false);
  base::Result<::fa_v1::GenericReply> reply = base_actor::CallFollower<fa_v1::MgmdClient>(
      base, ip, limit, std::nullopt,
      [&](fa_v1::MgmdClient& c, const base::ContextPtr& callLimit) { return c.ShutdownCluster(callLimit, request); });
  if (!reply.ok()) return reply.error();
  base.Log->Infof("Message from host '%s': %s", ip, reply->message());
  return base::Ok();
}

}  // namespace merrow::reconciliation_actions
