// The on-demand backup actors. The desired state lists every backup that
// should exist; the internal state records those that do. CreateBackupActor
// takes each desired backup that is not recorded (never the desired restore
// source, which the restore records): the SQL metadata dump of one MySQL
// server, the metadata document, the native backup through a started
// management server and every data-node host's upload, then the record.
// DeleteBackupActor removes each recorded backup that is no longer desired:
// its sink directory, then every data-node host's local copy, then the
// record. Backups are told apart by Id only; nothing is carried from the
// decision to the action, which reads the state afresh.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "agent_state/backup.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace fa_v1 {
class BackupParams;
}

namespace merrow::reconciliation_actions {

class CreateBackupActor final : public ActorOnBase {
 public:
  CreateBackupActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("CreateBackupActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  // One backup after another; the first failing step ends the action, and
  // the backups created before it stay recorded. A failed backup is taken
  // again from its first step, with the same id, by a later walk.
  base_actor::ActionOutput PerformAction() override;
};

class DeleteBackupActor final : public ActorOnBase {
 public:
  DeleteBackupActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("DeleteBackupActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  // One backup after another, each within 3 h; a backup leaves the record
  // only once its sink directory and every data-node copy are gone.
  base_actor::ActionOutput PerformAction() override;
};

// The request form of a backup: its id, sink type and the JSON of its sink
// parameters.
void FillBackupParams(const agent_state::Backup& backup, ::fa_v1::BackupParams* params);

}  // namespace merrow::reconciliation_actions
