// The Consul actors: MySQL servers are registered with service discovery
// while they run and withdrawn when their host no longer serves one. Both
// act only when the platform head node is set; the registration itself is
// the hosts' work, asked for and recorded by the toolkit.
#pragma once

#include <cstdint>
#include <memory>

#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

// Registers again every host of the configuration's MySQL servers whose
// Consul status is recorded as DEREGISTERED, while the database should run.
class ReregisterWithConsulActor final : public ActorOnBase {
 public:
  ReregisterWithConsulActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("ReregisterWithConsulActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

// Withdraws from Consul every host that is recorded as registered but serves
// no MySQL server of the configuration any more, whether or not the
// database should run.
class DeregisterWithConsulActor final : public ActorOnBase {
 public:
  DeregisterWithConsulActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("DeregisterWithConsulActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

}  // namespace merrow::reconciliation_actions
