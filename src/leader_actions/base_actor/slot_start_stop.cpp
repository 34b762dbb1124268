// Slot start, stop and wait of BaseActor.
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "leader_actions/base_actor/wait_limit.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;
using config_virelo::VireloNodeType;

constexpr base::Duration kStartMgmdLimit = 65s;
constexpr base::Duration kStopMgmdLimit = 65s;
constexpr base::Duration kStartNdbdLimit = 900s;
constexpr base::Duration kStopNdbdLimit = 3600s;
constexpr base::Duration kWaitStartStatusLimit = 10s;
constexpr base::Duration kWaitStopStatusLimit = 20s;
constexpr base::Duration kWaitStartLimit = 4h;
constexpr base::Duration kWaitStopLimit = 40min;
constexpr base::Duration kMgmdWaitStartLimit = 300s;
constexpr base::Duration kWaitPause = 3s;

std::string SlotHostInstalledVersion(const agent_state::PublicState& state, const std::string& ip) {
  if (!state.InternalState || !state.InternalState->VireloVersionInstalledPerIp) return "";
  auto it = state.InternalState->VireloVersionInstalledPerIp->find(ip);
  return it == state.InternalState->VireloVersionInstalledPerIp->end() ? std::string() : it->second;
}

agent_state::LogicalClock SlotDesiredId(const agent_state::PublicState& state) {
  return state.DesiredState ? state.DesiredState->Id : 0;
}

// The status a management server reported; a reply without live
// information counts as Unknown.
fa_v1::SlotStatus ReportedSlotStatus(const ::fa_v1::GetNodeStatusReply& reply) {
  return reply.has_slotliveinfo() ? reply.slotliveinfo().status() : ::fa_v1::Unknown;
}
std::string ReportedSlotVersion(const ::fa_v1::GetNodeStatusReply& reply) {
  return reply.has_slotliveinfo() ? reply.slotliveinfo().runningvireloversion() : std::string();
}

// Records a start that was not observed: running since the desired Id and
// STARTED at the version installed on the slot's host.
base::Status FakeSuccessfulStart(BaseActor& actor, const config_virelo::SlotIntf& slot) {
  actor.Log->Infof("node has successfully started");
  base::Result<agent_state::PublicState> state = actor.GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  MERROW_RETURN_IF_ERROR(actor.StateManager->SetVireloRunningSince(slot, SlotDesiredId(*state)));
  return actor.StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::STARTED,
                                             SlotHostInstalledVersion(*state, slot.GetHostname()));
}

// One GetNodeStatus call about `nodeId`.
base::Result<::fa_v1::GetNodeStatusReply> AskSlotNodeStatus(fa_v1::MgmdClient& client, const base::ContextPtr& ctx,
                                                            int64_t nodeId) {
  ::fa_v1::GetNodeStatusParams request;
  request.set_nodeid(static_cast<int32_t>(nodeId));
  return client.GetNodeStatus(ctx, request);
}

// Records NOT_FOUND for a slot a wait did not find, and gives the wait's
// error.
base::Error SlotNotFound(BaseActor& actor, const config_virelo::SlotIntf& slot, const std::string& version) {
  base::Error err = base::Errorf("node id %d has unexpectedly not been found", slot.GetNodeId());
  base::Status set = actor.StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::NOT_FOUND, version);
  if (!set.ok()) {
    actor.Log->Errorf("failed to record node id %d as not found; reason: %v", slot.GetNodeId(), set.error());
    return base::Errorf("failed to set state, but encountered previous error: %v", err);
  }
  return err;
}

}  // namespace

base::Status BaseActor::StartSlot(const config_virelo::SlotIntf& slot, bool initial, const agent_state::IniFile& ini) {
  const VireloNodeType type = slot.GetVireloType();
  const int64_t nodeId = slot.GetNodeId();
  const std::string ip = slot.GetHostname();
  Log->Infof("starting %s slot with node id %d at ip %s", type, nodeId, ip);
  base::Status st;
  switch (type) {
    case VireloNodeType::NDB_MGM:
      st = StartMgmd(Walk(), ip, nodeId, ini, initial);
      break;
    case VireloNodeType::NDB_NDBD:
      st = StartNdbd(Walk(), ip, nodeId, ini.GetMgmConnectionString(), initial);
      break;
    case VireloNodeType::NDB_API:
      Log->Infof("api slot, no need to start or wait");
      break;
    default:
      return base::Errorf("node type %s for node id %d is not supported", type, nodeId);
  }
  if (!st.ok()) {
    return base::Errorf("failed starting %s slot with node id %d at ip %s; reason: %w", type, nodeId, ip, st.error());
  }
  Log->Infof("Successfully started %s slot with node id %d on host '%s'", type, nodeId, ip);
  return base::Ok();
}

base::Status BaseActor::StartMgmd(const base::ContextPtr& ctx, const std::string& ip, int64_t nodeId,
                                  const agent_state::IniFile& ini, bool initial) {
  LogToUserf("Requesting to start MGMd on host '%s'", ip);
  const std::string json = base::json::Encode(ini);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::StartMgmdParams request;
  request.set_configini(json);
  request.set_nodeid(static_cast<int32_t>(nodeId));
  request.set_initial(initial);
  MERROW_RETURN_IF_ERROR(AskFollower<fa_v1::MgmdClient>(
      *this, ip, ctx, kStartMgmdLimit,
      [&](fa_v1::MgmdClient& c, const base::ContextPtr& limit) { return c.Start(limit, request); }));
  Log->Infof("Successfully started MGMd on host '%s'", ip);
  return base::Ok();
}

base::Status BaseActor::StartNdbd(const base::ContextPtr& ctx, const std::string& ip, int64_t nodeId,
                                  const std::string& mgmConnectionString, bool initial) {
  LogToUserf("Requesting to start ndbd on host '%s'", ip);
  if (!configuration::IsStateTransformationTest()) {
    ::fa_v1::StartNdbdParams request;
    request.set_mgmconnectionstring(mgmConnectionString);
    request.set_nodeid(static_cast<int32_t>(nodeId));
    request.set_initial(initial);
    MERROW_RETURN_IF_ERROR(AskFollower<fa_v1::NdbdClient>(
        *this, ip, ctx, kStartNdbdLimit,
        [&](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.Start(limit, request); }));
  }
  return StateManager->UpdateNdbdSlotState(nodeId);
}

base::Status BaseActor::StartAndWaitForSlot(const std::string& mgmdIp, const config_virelo::SlotIntf& slot,
                                            bool initial, const agent_state::IniFile& ini) {
  MERROW_RETURN_IF_ERROR(StartSlot(slot, initial, ini));
  const VireloNodeType type = slot.GetVireloType();
  const int64_t nodeId = slot.GetNodeId();
  const std::string ip = slot.GetHostname();
  Log->Infof("waiting for %s slot with node id %d at ip %s to start", type, nodeId, ip);
  base::Status st;
  switch (type) {
    case VireloNodeType::NDB_MGM:
      st = WaitStart(base::Context::WithTimeout(Walk(), kMgmdWaitStartLimit), mgmdIp, slot);
      break;
    case VireloNodeType::NDB_NDBD:
      st = WaitStart(Walk(), mgmdIp, slot);
      break;
    default:  // StartSlot let only API slots through besides these
      Log->Infof("api slot, no need to wait");
      break;
  }
  if (!st.ok()) {
    return base::Errorf("failed waiting for %s slot with node id %d at ip %s to start; reason: %w", type, nodeId, ip,
                        st.error());
  }
  Log->Infof("Successfully waited for %s slot with node id %d on host '%s' to start", type, nodeId, ip);
  return base::Ok();
}

base::Status BaseActor::StopSlot(const config_virelo::SlotIntf& slot) {
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const VireloNodeType type = slot.GetVireloType();
  const int64_t nodeId = slot.GetNodeId();
  const std::string ip = slot.GetHostname();
  const bool available = state->InternalState && state->InternalState->MerrowInfoPerIp &&
                         state->InternalState->MerrowInfoPerIp->IsAvailable(ip);
  if (!available) return base::Ok();
  Log->Infof("stopping %s slot with node id %d at ip %s", type, nodeId, ip);
  if (ip.empty()) {
    Log->Warnf("cannot stop %s slot with node id %d because the ip is empty", type, nodeId);
    return base::Ok();
  }
  base::Status st;
  switch (type) {
    case VireloNodeType::NDB_MGM:
      st = StopMgmd(Walk(), slot);
      break;
    case VireloNodeType::NDB_NDBD:
      st = StopNdbd(Walk(), slot);
      break;
    case VireloNodeType::MYSQLD:
      st = StopMySQLd(Walk(), slot, false);
      break;
    case VireloNodeType::NDB_API:
      Log->Infof("api slot, no need to stop or wait");
      break;
    default:
      return base::Errorf("node type %s for node id %d does not exist", type, nodeId);
  }
  if (!st.ok()) {
    return base::Errorf("failed stopping %s slot with node id %d at ip %s; reason: %w", type, nodeId, ip, st.error());
  }
  Log->Infof("Successfully stopped %s slot with node id %d at ip '%s'", type, nodeId, ip);
  return base::Ok();
}

base::Status BaseActor::StopMgmd(const base::ContextPtr& ctx, const config_virelo::SlotIntf& slot) {
  const std::string ip = slot.GetHostname();
  LogToUserf("Sending request to stop MGMd with node id %d and hostname '%s'", slot.GetNodeId(), ip);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  return AskFollower<fa_v1::MgmdClient>(
      *this, ip, ctx, kStopMgmdLimit, [](fa_v1::MgmdClient& c, const base::ContextPtr& limit) { return c.Stop(limit, {}); });
}

base::Status BaseActor::StopNdbd(const base::ContextPtr& ctx, const config_virelo::SlotIntf& slot) {
  const std::string ip = slot.GetHostname();
  LogToUserf("Sending request to stop ndbd with node id %d and hostname '%s'", slot.GetNodeId(), ip);
  if (configuration::IsStateTransformationTest()) return base::Ok();
  return AskFollower<fa_v1::NdbdClient>(
      *this, ip, ctx, kStopNdbdLimit, [](fa_v1::NdbdClient& c, const base::ContextPtr& limit) { return c.Stop(limit, {}); });
}

base::Status BaseActor::StopAndWaitForSlot(const config_virelo::SlotIntf& slot, const std::string& mgmdIp) {
  MERROW_RETURN_IF_ERROR(StopSlot(slot));
  const VireloNodeType type = slot.GetVireloType();
  const int64_t nodeId = slot.GetNodeId();
  const std::string ip = slot.GetHostname();
  Log->Infof("Waiting for %s slot with node id %d on host '%s' to stop", type, nodeId, ip);
  switch (type) {
    case VireloNodeType::NDB_MGM:
    case VireloNodeType::NDB_NDBD:
    case VireloNodeType::MYSQLD:
      if (base::Status st = WaitStop(mgmdIp, slot); !st.ok()) {
        return base::Errorf("failed waiting for %s slot with node id %d at ip %s to stop; reason: %w", type, nodeId, ip,
                            st.error());
      }
      break;
    case VireloNodeType::NDB_API:
      Log->Infof("api slot, no need to wait");
      break;
    default:
      return base::Errorf("node type %s for node id %d does not exist", type, nodeId);
  }
  Log->Infof("Successfully waited for %s slot with node id %d at ip %s to stop", type, nodeId, ip);
  return base::Ok();
}

base::Status BaseActor::WaitStart(const base::ContextPtr& ctx, const std::string& mgmdIp,
                                  const config_virelo::SlotIntf& slot) {
  const WaitLimit limit(Clock(), ctx, kWaitStartLimit);
  const int64_t nodeId = slot.GetNodeId();
  Log->Infof("Checking whether node id %d with Ip %s has started", nodeId, slot.GetHostname());
  if (slot.GetVireloType() == VireloNodeType::NDB_API) {
    Log->Infof("slot is an api node; no need to wait for start");
    return base::Ok();
  }
  if (configuration::IsStateTransformationTest()) return FakeSuccessfulStart(*this, slot);
  // One connection for all the status calls; each has its own limit.
  return CallFollower<fa_v1::MgmdClient>(
      *this, mgmdIp, ctx, std::nullopt, [&](fa_v1::MgmdClient& client, const base::ContextPtr&) -> base::Status {
        base::Result<agent_state::PublicState> state = GetState();
        if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
        const agent_state::LogicalClock since = SlotDesiredId(*state);
        for (int poll = 0;; ++poll) {
          if (poll > 0) Sleeper().Sleep(kWaitPause);
          Log->Infof("Iteration number %d in WaitStart", poll);
          base::Result<::fa_v1::GetNodeStatusReply> reply =
              AskSlotNodeStatus(client, limit.Call(kWaitStartStatusLimit), nodeId);
          if (!reply.ok()) return reply.error();
          LogFollowerReply(*this, mgmdIp, ReplyText(*reply), ReplyLog::kInfo);
          if (configuration::IsDetached()) {
            Log->Infof("In detached mode, assuming ndbd node has started.");
            return FakeSuccessfulStart(*this, slot);
          }
          const fa_v1::SlotStatus status = ReportedSlotStatus(*reply);
          const std::string version = ReportedSlotVersion(*reply);
          switch (status) {
            case ::fa_v1::Started:
              Log->Infof("node has successfully started");
              MERROW_RETURN_IF_ERROR(StateManager->SetVireloRunningSince(slot, since));
              return StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::STARTED, version);
            case ::fa_v1::NotFound:
              return SlotNotFound(*this, slot, version);
            case ::fa_v1::Starting:
              Log->Infof("slot still starting");
              if (base::Status st =
                      StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::STARTING, version);
                  !st.ok()) {
                Log->Errorf("failed to record node id %d as starting; reason: %v", nodeId, st.error());
              }
              break;
            default:
              Log->Warnf("Getting unexpected slot status %d.. let's hope this gets better", static_cast<int>(status));
              break;
          }
        }
      });
}

base::Status BaseActor::WaitStop(const std::string& mgmdIp, const config_virelo::SlotIntf& slot) {
  const WaitLimit limit(Clock(), Walk(), kWaitStopLimit);
  const int64_t nodeId = slot.GetNodeId();
  LogToUserf("Checking whether node id %d with hostname '%s' has stopped using MGM client on host '%s'", nodeId,
             slot.GetHostname(), mgmdIp);
  if (configuration::IsStateTransformationTest()) {
    Log->Infof("In state-transformation-test-mode, assuming slot %d has successfully disconnected", nodeId);
    return StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::NOT_CONNECTED, "");
  }
  return CallFollower<fa_v1::MgmdClient>(
      *this, mgmdIp, Walk(), std::nullopt, [&](fa_v1::MgmdClient& client, const base::ContextPtr&) -> base::Status {
        for (int poll = 0;; ++poll) {
          if (poll > 0) Sleeper().Sleep(kWaitPause);
          Log->Infof("Iteration number %d in WaitStop", poll);
          base::Result<::fa_v1::GetNodeStatusReply> reply =
              AskSlotNodeStatus(client, limit.Call(kWaitStopStatusLimit), nodeId);
          if (!reply.ok()) return reply.error();
          Log->Infof("Message from host '%s': %s", mgmdIp, reply->message().message());
          if (configuration::IsDetached()) {
            Log->Infof("In detached mode, assuming slot has successfully disconnected.");
            return StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::NOT_CONNECTED, "");
          }
          const fa_v1::SlotStatus status = ReportedSlotStatus(*reply);
          switch (status) {
            case ::fa_v1::NotConnected:
              Log->Infof("Node id %d has successfully disconnected", nodeId);
              return StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::NOT_CONNECTED, "");
            case ::fa_v1::NotFound:
              return SlotNotFound(*this, slot, "");
            default:
              Log->Infof("Node id %d has slot status %s, which is not useable yet", nodeId, status);
              break;
          }
        }
      });
}

base::Result<bool> BaseActor::WaitWhileStarting(const base::ContextPtr& ctx, const std::string& mgmdIp,
                                                const config_virelo::SlotIntf& slot) {
  const WaitLimit limit(Clock(), ctx, kWaitStartLimit);
  const int64_t nodeId = slot.GetNodeId();
  Log->Infof("Waiting for node id %d with Ip %s to finish its start", nodeId, slot.GetHostname());
  // Nobody to ask in the test modes: the start is taken as finished, at the
  // version installed on the slot's host.
  auto finishedUnobserved = [&]() -> base::Result<bool> {
    base::Result<agent_state::PublicState> state = GetState();
    if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
    MERROW_RETURN_IF_ERROR(StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::STARTED,
                                                         SlotHostInstalledVersion(*state, slot.GetHostname())));
    return true;
  };
  if (configuration::IsStateTransformationTest()) return finishedUnobserved();
  return CallFollower<fa_v1::MgmdClient>(
      *this, mgmdIp, ctx, std::nullopt, [&](fa_v1::MgmdClient& client, const base::ContextPtr&) -> base::Result<bool> {
        for (int poll = 0;; ++poll) {
          if (poll > 0) Sleeper().Sleep(kWaitPause);
          base::Result<::fa_v1::GetNodeStatusReply> reply =
              AskSlotNodeStatus(client, limit.Call(kWaitStartStatusLimit), nodeId);
          if (!reply.ok()) return reply.error();
          if (configuration::IsDetached()) return finishedUnobserved();
          const fa_v1::SlotStatus status = ReportedSlotStatus(*reply);
          const std::string version = ReportedSlotVersion(*reply);
          switch (status) {
            case ::fa_v1::Started:
              Log->Infof("Node id %d has finished its start", nodeId);
              MERROW_RETURN_IF_ERROR(
                  StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::STARTED, version));
              return true;
            case ::fa_v1::NotConnected:
              Log->Warnf("Node id %d is no longer starting: it is not connected", nodeId);
              MERROW_RETURN_IF_ERROR(
                  StateManager->SetSlotLiveInfo(slot, agent_state::VireloSlotStatus::NOT_CONNECTED, ""));
              return false;
            case ::fa_v1::NotFound:
              return SlotNotFound(*this, slot, version);
            case ::fa_v1::Starting:
              Log->Infof("Node id %d is still starting (iteration %d)", nodeId, poll);
              break;
            default:
              Log->Warnf("Getting unexpected slot status %d for node id %d while it starts; asking again",
                         static_cast<int>(status), nodeId);
              break;
          }
        }
      });
}

}  // namespace merrow::base_actor
