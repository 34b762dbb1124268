// The restart actors: they restart database nodes that are already
// configured, without changing the cluster's layout.
//  - RestartDisconnectedSlotsActor restarts the slots that should run and
//    are not reported started, once per node type and host;
//  - RestartMgmdsActor restarts all management servers together with the
//    desired version and memory setting (all stopped, then all started
//    afresh with the new configuration);
//  - RollingRestartActor restarts the whole cluster one slot at a time:
//    management servers, data nodes, MySQL servers, API nodes.
// All run on the reconciliation worker's thread and stop at their first
// failure; nothing they did is undone.
#pragma once

#include <cstdint>
#include <memory>

#include "config_virelo/slots.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"

namespace merrow::reconciliation_actions {

class RestartDisconnectedSlotsActor final : public ActorOnBase {
 public:
  RestartDisconnectedSlotsActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("RestartDisconnectedSlotsActor", timeWeight, std::move(base)) {}
  // Keeps the state's slots to fix for the PerformAction that follows.
  bool IsActionRequired(const agent_state::PublicState& state) override;
  // Restarts the kept slots, management servers first. A host that does not
  // answer a dial is skipped, unless it is an externally managed node, which
  // fails the action. Data nodes still starting are waited for instead.
  base_actor::ActionOutput PerformAction() override;

 private:
  // The data-node slots to fix, once the management servers are back. With
  // no data node started (a system restart) every one is started before any
  // is waited for; otherwise the nodes still starting are waited for first,
  // then the others are restarted one at a time.
  base::Status restartDataNodes(const config_virelo::Slots& dataNodes);

  config_virelo::Slots slots_to_fix_;
};

class RestartMgmdsActor final : public ActorOnBase {
 public:
  RestartMgmdsActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("RestartMgmdsActor", timeWeight, std::move(base)) {}
  // The database runs, and the management servers run another version than
  // the desired one or the memory setting must change.
  bool IsActionRequired(const agent_state::PublicState& state) override;
  // Dials every host of an active management server first: one that does
  // not answer ends the action before anything is stopped. Then stops every
  // active management server, starts each afresh with the stored config.ini
  // carrying the desired memory setting, and records that config.ini once
  // all were started. Every start is tried even after one failed, so that no
  // management server is left stopped for want of trying.
  base_actor::ActionOutput PerformAction() override;
};

class RollingRestartActor final : public ActorOnBase {
 public:
  RollingRestartActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("RollingRestartActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  // Restarts one slot per node type and host, one at a time: management
  // servers (unless they already run as desired), then data nodes, MySQL
  // servers and API nodes.
  base_actor::ActionOutput PerformAction() override;

 private:
  base::Status executeSerialRollingRestart(const config_virelo::Slots& slots);
};

}  // namespace merrow::reconciliation_actions
