#include "leader_actions/reconciliation_actions/ordered_actors.h"

#include "leader_actions/reconciliation_actions/benchmark_actors.h"
#include "leader_actions/reconciliation_actions/consul_actors.h"

namespace merrow::reconciliation_actions {

ActorList InitialiseOrderedActors(const std::shared_ptr<base_actor::BaseActor>& base,
                                  const std::shared_ptr<resource_manager::ResourceManager>& resourceManager) {
  (void)resourceManager;  // for the host request, host removal and clean-up actors
  auto inactive = [&](const char* name, uint8_t weight) -> std::shared_ptr<ReconciliationActor> {
    return std::make_shared<InactiveActor>(name, weight, base);
  };
  return {
      inactive("RollingRestartAgentActor", 2),
      inactive("RestartDisconnectedSlotsActor", 2),
      std::make_shared<ReregisterWithConsulActor>(1, base),
      inactive("RequestNewVmsActor", 2),
      inactive("RollingRestartAgentActor", 2),
      inactive("SoftwareUpDowngradeNewVmsActor", 3),
      inactive("InstallNewVireloActor", 3),
      inactive("StartInitialActor", 2),
      inactive("PrepareRestoreBackupActor", 3),
      inactive("RestoreBackupActor", 3),
      inactive("PostInitActor", 1),
      inactive("RestartMgmdsActor", 1),
      inactive("ChangeIdleSlotsMgmdsActor", 1),
      inactive("ChangeActiveSlotsMgmdsActor", 1),
      inactive("DeactivateSlotsMgmdsActor", 1),
      inactive("DeactivateDisconnectedSlotsActor", 1),
      inactive("ChangeIdleSlotsActor", 1),
      inactive("RollingRestartActor", 5),
      inactive("ChangeActiveSlotsActor", 1),
      inactive("DeactivateSlotsActor", 1),
      std::make_shared<GrantBenchmarkingPrivilegesActor>(1, base),
      std::make_shared<ConfigureBenchFilesActor>(1, base),
      inactive("CreateBackupActor", 3),
      inactive("DeleteBackupActor", 1),
      inactive("StopClusterActor", 1),
      std::make_shared<DeregisterWithConsulActor>(1, base),
      inactive("DiscardOldVmsActor", 2),
      inactive("CleanupStateActor", 1),
  };
}

}  // namespace merrow::reconciliation_actions
