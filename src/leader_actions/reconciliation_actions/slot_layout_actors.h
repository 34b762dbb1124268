// The slot layout actors: they bring the slot layout of a running cluster to
// the desired state through the toolkit's layout operations. Each of the
// seven is a row of one table (slot_layout_actors.cpp): which changes of a
// fresh slot plan it keeps (activations, IP-only changes of active slots or
// deactivations), whether it keeps only management-server slots or all but
// them, and which operation carries them out. DeactivateDisconnectedSlotsActor
// plans nothing: it deactivates the active slots (API slots aside) whose
// nodes are reported gone.
//
// None acts unless a data node is reported started and a started management
// server sits on an available host. A plan that cannot be made is kept by
// the check, which answers yes, and returned by the action as its developer
// error without any change, so that the walk ends with it.
//
// They run on the reconciliation worker's thread; the check leaves the
// changes for the action of the same walk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "base/error.h"
#include "config_virelo/slot_changes.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

enum class SlotLayoutKind {
  ChangeIdleSlotsMgmds,
  ChangeActiveSlotsMgmds,
  DeactivateSlotsMgmds,
  DeactivateDisconnectedSlots,
  ChangeIdleSlots,
  ChangeActiveSlots,
  DeactivateSlots,
};

struct SlotLayoutRow;

class SlotLayoutActor final : public ActorOnBase {
 public:
  SlotLayoutActor(SlotLayoutKind kind, uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base);
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

  // The changes the last check kept.
  const config_virelo::SlotChanges& Changes() const { return changes_; }

 private:
  bool planChanges(const agent_state::PublicState& state);
  bool findDisconnectedSlots(const agent_state::PublicState& state);

  const SlotLayoutRow& row_;
  config_virelo::SlotChanges changes_;
  std::optional<base::Error> plan_failure_;
};

}  // namespace merrow::reconciliation_actions
