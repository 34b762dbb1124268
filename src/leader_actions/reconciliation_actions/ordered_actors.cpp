/*
 * Builds the list that a reconciliation walk goes through from front to back, as one object per
 * place. The actors share the toolkit object passed in, so state, messages and progress run
 * through one instance, and the two actors that add or remove hosts also get the resource manager.
 * Position decides when an actor is considered, and the weights before it decide the progress
 * shown at that moment.
 */
#include "leader_actions/reconciliation_actions/ordered_actors.h"

#include "leader_actions/reconciliation_actions/agent_restart_actor.h"
#include "leader_actions/reconciliation_actions/backup_actors.h"
#include "leader_actions/reconciliation_actions/benchmark_actors.h"
#include "leader_actions/reconciliation_actions/consul_actors.h"
#include "leader_actions/reconciliation_actions/managed_host_actors.h"
#include "leader_actions/reconciliation_actions/post_init_actor.h"
#include "leader_actions/reconciliation_actions/restart_actors.h"
#include "leader_actions/reconciliation_actions/restore_actors.h"
#include "leader_actions/reconciliation_actions/slot_layout_actors.h"
#include "leader_actions/reconciliation_actions/software_actors.h"
#include "leader_actions/reconciliation_actions/start_stop_actors.h"

namespace merrow::reconciliation_actions {

ActorList InitialiseOrderedActors(const std::shared_ptr<base_actor::BaseActor>& base,
                                  const std::shared_ptr<resource_manager::ResourceManager>& resourceManager) {
  // One class fills seven places of the list, and the kind tells the objects apart.
  auto layout = [&](SlotLayoutKind kind, uint8_t weight) -> std::shared_ptr<ReconciliationActor> {
    return std::make_shared<SlotLayoutActor>(kind, weight, base);
  };
  // The agent restart stands here twice, before and after new hosts are requested, so agents on
  // hosts just added are considered in the same walk. Moving an entry or changing a weight shifts
  // the progress of those after it: the 30 before RollingRestartActor give 30 * 100 / 48 = 62, and
  // its own 5 take the next actor to 72.
  return {
      std::make_shared<RollingRestartAgentActor>(2, base),
      std::make_shared<RestartDisconnectedSlotsActor>(2, base),
      std::make_shared<ReregisterWithConsulActor>(1, base),
      std::make_shared<RequestNewVmsActor>(2, base, resourceManager),
      std::make_shared<RollingRestartAgentActor>(2, base),
      std::make_shared<SoftwareUpDowngradeNewVmsActor>(3, base),
      std::make_shared<InstallNewVireloActor>(3, base),
      std::make_shared<StartInitialActor>(2, base),
      std::make_shared<PrepareRestoreBackupActor>(3, base),
      std::make_shared<RestoreBackupActor>(3, base),
      std::make_shared<PostInitActor>(1, base),
      std::make_shared<RestartMgmdsActor>(1, base),
      layout(SlotLayoutKind::ChangeIdleSlotsMgmds, 1),
      layout(SlotLayoutKind::ChangeActiveSlotsMgmds, 1),
      layout(SlotLayoutKind::DeactivateSlotsMgmds, 1),
      layout(SlotLayoutKind::DeactivateDisconnectedSlots, 1),
      layout(SlotLayoutKind::ChangeIdleSlots, 1),
      std::make_shared<RollingRestartActor>(5, base),
      layout(SlotLayoutKind::ChangeActiveSlots, 1),
      layout(SlotLayoutKind::DeactivateSlots, 1),
      std::make_shared<GrantBenchmarkingPrivilegesActor>(1, base),
      std::make_shared<ConfigureBenchFilesActor>(1, base),
      std::make_shared<CreateBackupActor>(3, base),
      std::make_shared<DeleteBackupActor>(1, base),
      std::make_shared<StopClusterActor>(1, base),
      std::make_shared<DeregisterWithConsulActor>(1, base),
      std::make_shared<DiscardOldVmsActor>(2, base, resourceManager),
      std::make_shared<CleanupStateActor>(1, base),
  };
}

}  // namespace merrow::reconciliation_actions
