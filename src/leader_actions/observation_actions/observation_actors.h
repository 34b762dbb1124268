// The four observation actors, in the order of a pass: the managed hosts as
// the management service reports them, every agent's reachability and
// versions, the installed database version of every available host, and the
// live status of every slot. Each refreshes the replicated state and changes
// nothing in the cluster. All four share the observation toolkit object, so
// their user messages carry the "Observed" progress prefix.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/observation_actions/actor.h"
#include "resource_manager/resource_manager.h"

namespace merrow::observation_actions {

// Name and weight of an actor, and the messages and progress of the shared
// toolkit object.
class ObservationActorOnBase : public ObservationActor {
 public:
  ObservationActorOnBase(std::string name, uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : name_(std::move(name)), time_weight_(timeWeight), base_(std::move(base)) {}
  std::string GetActorName() const override { return name_; }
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

// Asks the management service for the managed hosts (until it has settled,
// at most 600 s) and stores them.
class SyncVmManagerActor final : public ObservationActorOnBase {
 public:
  SyncVmManagerActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base,
                     std::shared_ptr<resource_manager::ResourceManager> resourceManager)
      : ObservationActorOnBase("SyncVmManagerActor", timeWeight, std::move(base)),
        resource_manager_(std::move(resourceManager)) {}
  base_actor::ActionOutput PerformAction() override;

 private:
  std::shared_ptr<resource_manager::ResourceManager> resource_manager_;
};

// Polls every known agent and stores what it learnt; an agent that does not
// answer is stored as unavailable and does not fail the action.
class PingMerrowsActor final : public ObservationActorOnBase {
 public:
  PingMerrowsActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ObservationActorOnBase("PingMerrowsActor", timeWeight, std::move(base)) {}
  base_actor::ActionOutput PerformAction() override;
};

// Asks every host with an available agent for its installed database version
// and stores the answers over the stored ones; one failing host fails it.
class GetInstalledVireloVersionActor final : public ObservationActorOnBase {
 public:
  GetInstalledVireloVersionActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ObservationActorOnBase("GetInstalledVireloVersionActor", timeWeight, std::move(base)) {}
  base_actor::ActionOutput PerformAction() override;
};

// Stores the live status of every slot, except while the cluster rests at a
// desired state that wants the database stopped.
class CheckSlotStatesActor final : public ObservationActorOnBase {
 public:
  CheckSlotStatesActor(uint8_t timeWeight, std::shared_ptr<base_actor::BaseActor> base)
      : ObservationActorOnBase("CheckSlotStatesActor", timeWeight, std::move(base)) {}
  base_actor::ActionOutput PerformAction() override;
};

// The four actors in pass order with their weights (3, 3, 3, 1).
ActorList InitialiseObservationActors(const std::shared_ptr<base_actor::BaseActor>& base,
                                      const std::shared_ptr<resource_manager::ResourceManager>& resourceManager);

}  // namespace merrow::observation_actions
