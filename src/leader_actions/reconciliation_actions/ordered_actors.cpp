#include "leader_actions/reconciliation_actions/ordered_actors.h"

#include "leader_actions/reconciliation_actions/agent_restart_actor.h"
#include "leader_actions/reconciliation_actions/benchmark_actors.h"
#include "leader_actions/reconciliation_actions/consul_actors.h"
#include "leader_actions/reconciliation_actions/managed_host_actors.h"
#include "leader_actions/reconciliation_actions/post_init_actor.h"
#include "leader_actions/reconciliation_actions/restart_actors.h"
#include "leader_actions/reconciliation_actions/software_actors.h"
#include "leader_actions/reconciliation_actions/start_stop_actors.h"

namespace merrow::reconciliation_actions {

ActorList InitialiseOrderedActors(const std::shared_ptr<base_actor::BaseActor>& base,
                                  const std::shared_ptr<resource_manager::ResourceManager>& resourceManager) {
  auto inactive = [&](const char* name, uint8_t weight) -> std::shared_ptr<ReconciliationActor> {
    return std::make_shared<InactiveActor>(name, weight, base);
  };
  return {
      std::make_shared<RollingRestartAgentActor>(2, base),
      std::make_shared<RestartDisconnectedSlotsActor>(2, base),
      std::make_shared<ReregisterWithConsulActor>(1, base),
      std::make_shared<RequestNewVmsActor>(2, base, resourceManager),
      std::make_shared<RollingRestartAgentActor>(2, base),
      std::make_shared<SoftwareUpDowngradeNewVmsActor>(3, base),
      std::make_shared<InstallNewVireloActor>(3, base),
      std::make_shared<StartInitialActor>(2, base),
      inactive("PrepareRestoreBackupActor", 3),
      inactive("RestoreBackupActor", 3),
      std::make_shared<PostInitActor>(1, base),
      std::make_shared<RestartMgmdsActor>(1, base),
      inactive("ChangeIdleSlotsMgmdsActor", 1),
      inactive("ChangeActiveSlotsMgmdsActor", 1),
      inactive("DeactivateSlotsMgmdsActor", 1),
      inactive("DeactivateDisconnectedSlotsActor", 1),
      inactive("ChangeIdleSlotsActor", 1),
      std::make_shared<RollingRestartActor>(5, base),
      inactive("ChangeActiveSlotsActor", 1),
      inactive("DeactivateSlotsActor", 1),
      std::make_shared<GrantBenchmarkingPrivilegesActor>(1, base),
      std::make_shared<ConfigureBenchFilesActor>(1, base),
      inactive("CreateBackupActor", 3),
      inactive("DeleteBackupActor", 1),
      std::make_shared<StopClusterActor>(1, base),
      std::make_shared<DeregisterWithConsulActor>(1, base),
      std::make_shared<DiscardOldVmsActor>(2, base, resourceManager),
      std::make_shared<CleanupStateActor>(1, base),
  };
}

}  // namespace merrow::reconciliation_actions
