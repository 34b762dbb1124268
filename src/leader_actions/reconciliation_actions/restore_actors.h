// The restore actors. A desired state may name one backup to restore the
// cluster from (RestoreFromBackup); the internal state records the backup
// the cluster was restored from (RestoredFromBackup). Both actors act while
// the two differ by Id, so they run in the same walk, preparation first:
//
//  - PrepareRestoreBackupActor stages the backup on the hosts: the SQL files
//    on every MySQL-server host, and on every data-node host the native
//    files of the backup node ids dealt to it from the backup's metadata
//    document; then it records the backup among the on-demand backups.
//  - RestoreBackupActor loads it into the running cluster: native metadata
//    (first data-node host), native data (every host with ids, in parallel),
//    index rebuild (first host), MySQL-server restarts, SQL metadata, users,
//    a table check on every MySQL server, and last the RestoredFromBackup
//    record.
//
// Nothing is undone after a failure; the next walk runs both again from the
// start. A restore that fails once data has been loaded says so in its user
// message: the cluster then holds a partial restore, which stays. The next
// walk runs the whole restore again over what the failed one left (native
// metadata into tables that exist, the SQL metadata and the users once
// more), so the cluster must be cleaned before a restore can succeed.
#pragma once

#include <cstdint>
#include <memory>

#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

class PrepareRestoreBackupActor final : public ActorOnBase {
 public:
  PrepareRestoreBackupActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("PrepareRestoreBackupActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

class RestoreBackupActor final : public ActorOnBase {
 public:
  RestoreBackupActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("RestoreBackupActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

}  // namespace merrow::reconciliation_actions
