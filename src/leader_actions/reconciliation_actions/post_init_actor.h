// The post-init actor: hosts of the cluster that have not yet joined the
// data platform's cluster join it, one after another, once the database is
// wanted running and the desired state names the platform's head node.
#pragma once

#include <cstdint>
#include <memory>

#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

class PostInitActor final : public ActorOnBase {
 public:
  PostInitActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("PostInitActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

}  // namespace merrow::reconciliation_actions
