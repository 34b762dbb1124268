// The slot state check of BaseActor: one management server's view of every
// node, stored as the slot live information.
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/status_mapping.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

using ReceivedLiveInfo = std::map<int32_t, fa_v1::SlotLiveInfo>;

constexpr base::Duration kAllNodesStatusLimit = 300s;

std::string LiveInfoText(const fa_v1::SlotLiveInfo& info) {
  return base::Sprintf("{status:%v runningVireloVersion:%q}", info.status(), info.runningvireloversion());
}

std::map<int32_t, std::string> ReceivedText(const ReceivedLiveInfo& received) {
  std::map<int32_t, std::string> out;
  for (const auto& [nodeId, info] : received) out[nodeId] = LiveInfoText(info);
  return out;
}

// The status of every node as the management server on `ip` reports it. In
// detached mode nobody is asked: every active slot is reported started at the
// desired version when the database is wanted running, else not connected.
base::Result<ReceivedLiveInfo> GetSlotStatesFrom(BaseActor& actor, const std::string& ip) {
  if (configuration::IsDetached()) {
    base::Result<agent_state::PublicState> state = actor.GetState();
    if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
    const std::optional<agent_state::IniFile>* ini =
        state->InternalState ? &state->InternalState->ConfigIni : nullptr;
    config_virelo::Slots active = ini ? config_virelo::GetAllSlots(*ini).FilterByActive() : config_virelo::Slots{};
    std::vector<std::string> texts;
    for (const auto& slot : active) texts.push_back(slot->String());
    actor.Log->Infof("activeSlots: %v", texts);
    const bool running = state->DesiredState && state->DesiredState->VireloRunning;
    ReceivedLiveInfo out;
    for (const auto& slot : active) {
      fa_v1::SlotLiveInfo info;
      if (running) {
        info.set_status(::fa_v1::Started);
        info.set_runningvireloversion(state->DesiredState->VireloVersion);
      } else {
        info.set_status(::fa_v1::NotConnected);
      }
      out[static_cast<int32_t>(slot->GetNodeId())] = info;
    }
    return out;
  }
  base::Result<::fa_v1::GetAllNodesStatusReply> reply = CallFollower<fa_v1::MgmdClient>(
      actor, ip, actor.Walk(), kAllNodesStatusLimit,
      [](fa_v1::MgmdClient& c, const base::ContextPtr& limit) { return c.GetAllNodesStatus(limit, {}); });
  if (reply.ok() && reply->has_message()) LogFollowerReply(actor, ip, ReplyText(*reply), ReplyLog::kInfo);
  if (!reply.ok()) return reply.error();
  return ReceivedLiveInfo(reply->liveinfopernodeid().begin(), reply->liveinfopernodeid().end());
}

}  // namespace

base::Status BaseActor::CheckAllSlotStates() {
  LogToUser("Checking all slot states now");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  if (!state->InternalState || !state->InternalState->ConfigIni) {
    Log->Debugf("The confi.ini is nil, so we cannot check slot states");
    return base::Ok();
  }
  const std::vector<std::string> candidates = state->InternalState->GetPingableMgmdIps(false);
  if (candidates.empty()) {
    Log->Warnf("There are no pingable MGMd hosts, so we cannot check slot states");
    return base::Ok();
  }
  std::optional<ReceivedLiveInfo> received;
  std::optional<base::Error> last;
  for (const std::string& ip : candidates) {
    base::Result<ReceivedLiveInfo> r = GetSlotStatesFrom(*this, ip);
    if (r.ok()) {
      received = std::move(*r);
      break;
    }
    last = r.error();
  }
  if (!received) return base::Errorf("failed to get slot states; reason: %w", *last);
  Log->Debugf("Received slot states: %v", ReceivedText(*received));

  agent_state::VireloSlotLiveInfoPerNodeId translated;
  for (const auto& [nodeId, info] : *received) {
    base::Result<agent_state::VireloSlotStatus> status = fa_v1::ToVireloSlotStatus(info.status());
    if (!status.ok()) return base::Errorf("cannot translate state %s to agent_state", LiveInfoText(info));
    translated[nodeId] = agent_state::VireloSlotLiveInfo{*status, info.runningvireloversion()};
  }
  if (base::Status st = StateManager->SetAllSlotLiveInfos(translated); !st.ok()) {
    return base::Errorf("failed to set internal state; reason: %w", st.error());
  }
  Log->Debugf("Successfully checked all slot states");
  return base::Ok();
}

}  // namespace merrow::base_actor
