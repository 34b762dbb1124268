#include "leader_actions/reconciliation_actions/software_actors.h"

#include <set>

#include "base/format.h"
#include "state_manager/state_manager.h"

namespace merrow::reconciliation_actions {

namespace {

using namespace std::chrono_literals;

// The limit of the download link's check.
constexpr std::chrono::milliseconds kLinkCheckLimit = 30s;

base_actor::ActionOutput SoftwareFailed(base::Error err) { return {"", std::move(err)}; }

}  // namespace

// ---- SoftwareUpDowngradeNewVmsActor ----

bool SoftwareUpDowngradeNewVmsActor::IsActionRequired(const agent_state::PublicState& state) {
  const std::vector<std::string> unused = state.UnusedVmIps();
  if (unused.empty()) return false;
  Base().Log->Infof("New hosts have been added: %+v; Have to make sure that the current version (%s) is installed on them",
                    unused, state.DesiredState ? state.DesiredState->VireloVersion : std::string());
  return true;
}

base_actor::ActionOutput SoftwareUpDowngradeNewVmsActor::PerformAction() {
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return SoftwareFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  const std::string version = state->DesiredState ? state->DesiredState->VireloVersion : std::string();
  const std::string link = state->DesiredState ? state->DesiredState->VireloDownloadLink : std::string();
  LogToUser(base::Sprintf("Starting a software up/downgrade on new hosts to desired Virelo version '%s'", version));
  const std::vector<std::string> toCheck = state->UnusedVmIps();
  Base().Log->Infof("newVireloNodes: %v", toCheck);

  agent_state::MerrowInfoPerIp agents;
  agent_state::VireloVersionInstalledPerIp installed;
  if (state->InternalState) {
    if (state->InternalState->MerrowInfoPerIp) agents = *state->InternalState->MerrowInfoPerIp;
    if (state->InternalState->VireloVersionInstalledPerIp) installed = *state->InternalState->VireloVersionInstalledPerIp;
  }
  // A host recorded unavailable may be a spare that died: asked apart, so
  // that it cannot fail the question to the others.
  std::vector<std::string> recordedUnavailable, others;
  for (const std::string& ip : toCheck) {
    auto it = agents.find(ip);
    (it != agents.end() && !it->second.Available ? recordedUnavailable : others).push_back(ip);
  }
  base::Result<std::map<std::string, std::string>> reported = Base().GetVireloVersions(others);
  if (!reported.ok()) return SoftwareFailed(reported.error());
  for (auto& [ip, v] : Base().GetVireloVersionsOfEach(recordedUnavailable)) reported->emplace(ip, v);

  for (const auto& [ip, v] : *reported) {
    agents[ip].Available = true;
    installed[ip] = v;
  }
  if (base::Status st = Base().StateManager->SetAllInstalledVireloVersions(installed); !st.ok()) {
    return SoftwareFailed(st.error());
  }
  if (base::Status st = Base().StateManager->SetAllAgentsInfo(agents); !st.ok()) return SoftwareFailed(st.error());

  std::vector<std::string> toChange;
  for (const std::string& ip : toCheck) {
    auto it = reported->find(ip);
    if (it == reported->end()) {
      Base().Log->Warnf("Skipping host '%s': its agent is recorded unavailable and it did not report a Virelo version",
                        ip);
      continue;
    }
    if (it->second != version) toChange.push_back(ip);
  }
  if (toChange.empty()) {
    return {base::Sprintf("No new hosts require a software up/downgrade to the desired Virelo version (%s)", version),
            std::nullopt};
  }
  Base().Log->Infof("new vms that require an up/downgrade to desired Virelo version (%s): %v", version, toChange);
  LogToUser(base::Sprintf("Some new hosts require an up/downgrade to desired Virelo version (%s)", version));
  if (base::Status st = Base().InstallNewVireloAll(toChange, link, version); !st.ok()) {
    return SoftwareFailed(base::Errorf("failed to install Virelo on new VMs; reason: %w", st.error()));
  }
  return {"Finished software up/downgrade on new VMs", std::nullopt};
}

// ---- InstallNewVireloActor ----

InstallNewVireloActor::InstallNewVireloActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base,
                                             std::shared_ptr<agent_state::DownloadLinkProbe> linkProbe)
    : ActorOnBase("InstallNewVireloActor", timeWeight, std::move(base)), link_probe_(std::move(linkProbe)) {
  if (!link_probe_) {
    link_probe_ = std::make_shared<agent_state::HttpHeadProbe>(
        agent_state::HttpHeadProbe::Options{kLinkCheckLimit, kLinkCheckLimit});
  }
}

bool InstallNewVireloActor::IsActionRequired(const agent_state::PublicState& state) {
  // Without a desired state there is no version to install (the check then
  // fails for want of one).
  return state.DesiredState && !state.VireloVersionAtDesired();
}

base_actor::ActionOutput InstallNewVireloActor::PerformAction() {
  base::Result<agent_state::PublicState> state = GetState();
  if (!state.ok()) return SoftwareFailed(base::Errorf("failed to get state; reason: %w", state.error()));
  const std::string version = state->DesiredState ? state->DesiredState->VireloVersion : std::string();
  const std::string link = state->DesiredState ? state->DesiredState->VireloDownloadLink : std::string();
  LogToUser(base::Sprintf("Starting to install the desired Virelo version '%s' on all hosts from url %s", version,
                          link));
  if (base::Status st = link_probe_->Check(link); !st.ok()) {
    return SoftwareFailed(base::Errorf("error pinging the downloadLink '%s'; reason: %w", link, st.error()));
  }
  std::vector<std::string> hosts;
  if (state->InternalState && state->InternalState->MerrowInfoPerIp) {
    hosts = state->InternalState->MerrowInfoPerIp->GetAllAvailableIps();
  }
  if (base::Status st = Base().InstallNewVireloAll(hosts, link, version); !st.ok()) {
    return SoftwareFailed(base::Errorf("failed to download new Virelo tarballs on hosts %v; reason: %w", hosts, st.error()));
  }
  return {base::Sprintf("Finished downloading new Virelo version (%s) on all VMs", version), std::nullopt};
}

}  // namespace merrow::reconciliation_actions
