#include "leader_actions/observation_actions/observation_actors.h"

#include "base/format.h"
#include "state_manager/state_manager.h"

namespace merrow::observation_actions {

namespace {

using namespace std::chrono_literals;

constexpr base::Duration kSyncVmsLimit = 600s;

base_actor::ActionOutput Failed(base::Error err) { return {"", std::move(err)}; }

}  // namespace

base_actor::ActionOutput SyncVmManagerActor::PerformAction() {
  LogToUser("Beginning to sync the VM manager");
  base::ContextPtr limit = base::Context::WithTimeout(Base().Walk(), kSyncVmsLimit);
  base::Result<std::optional<agent_state::Vms>> vms = resource_manager_->PollCurrentVms(limit);
  if (!vms.ok()) return Failed(base::Errorf("failed polling current VMs; reason: %w", vms.error()));
  // Storing nothing would drop every managed host from the state.
  if (!*vms) {
    return Failed(base::Errorf("failed polling current VMs; reason: %w",
                               base::Error("the VM manager reported no list of current VMs")));
  }
  if (base::Status st = Base().StateManager->SetManagedVMs(**vms); !st.ok()) {
    return Failed(base::Errorf("failed to request available VMs; reason: %w", st.error()));
  }
  return {"Successfully polled current VMs", std::nullopt};
}

base_actor::ActionOutput PingMerrowsActor::PerformAction() {
  LogToUser("Beginning to ping merrows from the internal & desired state");
  if (base::Status st = Base().PollAndUpdateAllAgentsInfo(); !st.ok()) return Failed(st.error());
  return {"Successfully pinged all merrows from internal & desired state", std::nullopt};
}

base_actor::ActionOutput GetInstalledVireloVersionActor::PerformAction() {
  LogToUser("Beginning to query the installed Virelo versions on all available hosts");
  base::Result<agent_state::PublicState> state = Base().GetState();
  if (!state.ok()) return Failed(base::Errorf("failed to get state; reason: %w", state.error()));
  std::vector<std::string> available;
  agent_state::VireloVersionInstalledPerIp merged;
  if (state->InternalState) {
    if (state->InternalState->MerrowInfoPerIp) available = state->InternalState->MerrowInfoPerIp->GetAllAvailableIps();
    if (state->InternalState->VireloVersionInstalledPerIp) merged = *state->InternalState->VireloVersionInstalledPerIp;
  }
  base::Result<std::map<std::string, std::string>> versions = Base().GetVireloVersions(available);
  if (!versions.ok()) return Failed(versions.error());
  for (const auto& [ip, version] : *versions) merged[ip] = version;
  if (base::Status st = Base().StateManager->SetAllInstalledVireloVersions(merged); !st.ok()) {
    return Failed(st.error());
  }
  return {"Successfully checked the installed Virelo version on all available hosts", std::nullopt};
}

base_actor::ActionOutput CheckSlotStatesActor::PerformAction() {
  base::Result<agent_state::PublicState> state = Base().GetState();
  if (!state.ok()) return Failed(base::Errorf("failed to get state; reason: %w", state.error()));
  if (state->ReconciliationState == agent_state::ReconciliationState::AT_DESIRED_STATE && state->DesiredState &&
      !state->DesiredState->VireloRunning) {
    Base().Log->Debugf(
        "Since we are at the desired state and VireloRunning==false at desired, we are not checking slots");
    return {};
  }
  LogToUser("Beginning to check for Virelo slot states");
  if (base::Status st = Base().CheckAllSlotStates(); !st.ok()) {
    return Failed(base::Errorf("failed to check all slot states state; reason: %w", st.error()));
  }
  return {"Successfully checked slot states", std::nullopt};
}

ActorList InitialiseObservationActors(const std::shared_ptr<base_actor::BaseActor>& base,
                                      const std::shared_ptr<resource_manager::ResourceManager>& resourceManager) {
  return {
      std::make_shared<SyncVmManagerActor>(3, base, resourceManager),
      std::make_shared<PingMerrowsActor>(3, base),
      std::make_shared<GetInstalledVireloVersionActor>(3, base),
      std::make_shared<CheckSlotStatesActor>(1, base),
  };
}

}  // namespace merrow::observation_actions
