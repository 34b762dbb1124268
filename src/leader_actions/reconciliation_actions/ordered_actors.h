// The one ordered list of reconciliation actors. The order is the order of
// work: agents and hosts first, then software, start, restore and post-init,
// then management-server changes, slot layout changes, rolling restarts,
// benchmark set-up, backups, stop, Consul removal and host removal, and state
// clean-up last. The weights add up to 48 and give the progress shown while
// each actor is considered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/reconciliation_actions/actor.h"
#include "resource_manager/resource_manager.h"

namespace merrow::reconciliation_actions {

// The part every reconciliation actor shares: its name and weight, and the
// state access, messages and progress of the shared toolkit object.
class ActorOnBase : public ReconciliationActor {
 public:
  ActorOnBase(std::string name, uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : name_(std::move(name)), time_weight_(timeWeight), base_(std::move(base)) {}
  std::string GetActorName() const override { return name_; }
  base::Result<agent_state::PublicState> GetState() const override { return base_->GetState(); }
  uint8_t GetTimeWeight() const override { return time_weight_; }
  void LogToDeveloper(const std::string& message) override { base_->LogToDeveloper(message); }
  void LogToUser(const std::string& message) override { base_->LogToUser(message); }
  void SetTimeProgressSoFar(uint8_t progress) override { base_->SetTimeProgressSoFar(progress); }

 protected:
  base_actor::BaseActor& Base() const { return *base_; }

 private:
  std::string name_;
  uint8_t time_weight_;
  std::shared_ptr<base_actor::BaseActor> base_;
};

ActorList InitialiseOrderedActors(const std::shared_ptr<base_actor::BaseActor>& base,
                                  const std::shared_ptr<resource_manager::ResourceManager>& resourceManager);

}  // namespace merrow::reconciliation_actions
