// config.ini creation and distribution of BaseActor.
#include <set>

#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/follower_call.h"
#include "state_manager/state_manager.h"

namespace merrow::base_actor {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSaveConfigIniLimit = 60s;

// The hosts that receive a configuration when none is stored yet: the
// managed hosts made for management servers, then the external management
// nodes (each IP once).
std::vector<std::string> FirstConfigTargets(const agent_state::PublicState& state) {
  std::vector<std::string> ips;
  if (!state.DesiredState) return ips;
  const agent_state::DesiredState& desired = *state.DesiredState;
  if (state.InternalState && state.InternalState->ManagedVms) {
    for (const agent_state::VM& vm : *state.InternalState->ManagedVms) {
      if (!vm.Ip || vm.Region != desired.Region || vm.VmType != desired.VmTypeMgmds ||
          vm.BlockStorageGiB != desired.BlockStorageGiBPerMgmdVm) {
        continue;
      }
      ips.push_back(*vm.Ip);
    }
  }
  if (desired.ExternallyManagedNodes) {
    std::set<std::string> seen;
    for (const agent_state::VireloNode& node : *desired.ExternallyManagedNodes) {
      if (node.VireloType != config_virelo::VireloNodeType::NDB_MGM || node.Ip.empty()) continue;
      if (seen.insert(node.Ip).second) ips.push_back(node.Ip);
    }
  }
  return ips;
}

// Mgmd.SaveConfigIni of `json` on `ip`.
base::Status SaveConfig(BaseActor& actor, const std::string& ip, const std::string& json) {
  if (configuration::IsStateTransformationTest()) return base::Ok();
  ::fa_v1::ConfigIni request;
  request.set_configini(json);
  base::Result<::fa_v1::GenericReply> reply = CallFollower<fa_v1::MgmdClient>(
      actor, ip, actor.Walk(), kSaveConfigIniLimit,
      [&](fa_v1::MgmdClient& c, const base::ContextPtr& limit) { return c.SaveConfigIni(limit, request); });
  if (!reply.ok()) return reply.error();
  actor.Log->Infof("%s", reply->message());
  return base::Ok();
}

}  // namespace

base::Result<agent_state::IniFile> BaseActor::CreateInitialIniFile() {
  LogToUser("Creating initial config.ini");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  base::Result<agent_state::IniFile> ini = state->CreateInitialInifile();
  if (!ini.ok()) return ini.error();
  const agent_state::DesiredState desired = state->DesiredState ? *state->DesiredState : agent_state::DesiredState{};
  if (base::Status st = AdjustIniParams(*ini, desired); !st.ok()) {
    return base::Errorf("failed to compute other config.ini parameters; reason: %w", st.error());
  }
  return ini;
}

base::Status BaseActor::AdjustIniParams(agent_state::IniFile& ini, const agent_state::DesiredState& desired) const {
  ini.NdbdSlotsDefault.TotalMemoryConfig = desired.TotalMemoryConfig;
  return base::Ok();
}

base::Status BaseActor::SaveConfigIni(const agent_state::IniFile& ini) {
  Log->Debugf("Persisting the internal state's config.ini file as files for the MGM servers");
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return base::Errorf("failed to get state; reason: %w", state.error());
  const bool stored = state->InternalState && state->InternalState->ConfigIni;
  const std::vector<std::string> ips =
      stored ? state->InternalState->GetPingableMgmdIps(false) : FirstConfigTargets(*state);
  if (ips.empty()) return base::Error("no available mgmds hosts available to save config.ini to");
  Log->Debugf("Saving config on IPs: %v", ips);

  // Built once, read by every host's task.
  auto json = std::make_shared<const std::string>(base::json::Encode(ini));
  // No overall wait: every host's call has its own limit.
  base::Status st = FanOut(*this, ips, Walk(), [json](BaseActor& self, const std::string& ip) {
    self.Log->Debugf("Saving config.ini on host '%s'", ip);
    base::Status saved = SaveConfig(self, ip, *json);
    if (saved.ok()) self.Log->Debugf("Succeeded saving config.ini on host '%s'", ip);
    return saved;
  });
  if (!st.ok()) return base::Errorf("failed to save config.ini on all hosts; reason: %w", st.error());
  if (base::Status set = StateManager->SetConfigIni(ini); !set.ok()) {
    return base::Errorf("failed to set internal state; reason: %w", set.error());
  }
  LogToUserf("Successfully saved Virelo's config.ini on IPs %v", ips);
  return base::Ok();
}

}  // namespace merrow::base_actor
