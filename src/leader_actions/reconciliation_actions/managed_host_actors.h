// The managed-host actors and the state clean-up. The management service
// creates and removes managed hosts: the leader posts the whole list of hosts
// that should exist (the usable ones plus new ones, or the usable ones minus
// those to drop), polls the service until it has settled, stores what it
// reports and compares that with the list sent. The clean-up prunes the
// per-host maps of hosts that left the deployment.
//
// A managed host whose agent is recorded unavailable is not in the list
// sent, so the service removes it. One dropped connection is enough to record
// a host unavailable, so before posting, each such host that carries an
// active slot of the stored configuration is pinged again for up to 120 s;
// the work list is then computed afresh from the state the answers left, and
// when nothing is left to do nothing is posted. Every managed host left out
// of the list is logged with the reason.
//
// All three run on the worker's task; the work list computed by
// IsActionRequired is used by the PerformAction that directly follows.
#pragma once

#include <cstdint>
#include <memory>

#include "agent_state/state.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"
#include "resource_manager/resource_manager.h"

namespace merrow::reconciliation_actions {

// Asks the management service for the managed hosts the desired state needs
// and does not have yet, stores the hosts it reports, and waits until an
// agent answers on every host of the deployment.
class RequestNewVmsActor final : public ActorOnBase {
 public:
  RequestNewVmsActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base,
                     std::shared_ptr<resource_manager::ResourceManager> resourceManager)
      : ActorOnBase("RequestNewVmsActor", timeWeight, std::move(base)),
        resource_manager_(std::move(resourceManager)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  std::shared_ptr<resource_manager::ResourceManager> resource_manager_;
  agent_state::DesiredVms additional_required_vms_;
};

// Asks the management service to drop the managed hosts the desired state no
// longer needs and stores the hosts it reports.
class DiscardOldVmsActor final : public ActorOnBase {
 public:
  DiscardOldVmsActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base,
                     std::shared_ptr<resource_manager::ResourceManager> resourceManager)
      : ActorOnBase("DiscardOldVmsActor", timeWeight, std::move(base)),
        resource_manager_(std::move(resourceManager)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;

 private:
  std::shared_ptr<resource_manager::ResourceManager> resource_manager_;
  agent_state::Vms unnecessary_vms_to_discard_;
};

// Removes hosts that are no longer hosts of the deployment from the six
// per-host maps of the internal state.
class CleanupStateActor final : public ActorOnBase {
 public:
  CleanupStateActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ActorOnBase("CleanupStateActor", timeWeight, std::move(base)) {}
  bool IsActionRequired(const agent_state::PublicState& state) override;
  base_actor::ActionOutput PerformAction() override;
};

// Compares the hosts sent with the hosts reported (addresses left out),
// both sorted by alias with sorted ports; an absent port list differs from
// an empty one. The error names the difference.
base::Status CompareDesiredAndReportedVms(agent_state::DesiredVms desired, const agent_state::Vms& reported);

}  // namespace merrow::reconciliation_actions
