// The interface of every reconciliation actor and the walk over the ordered
// list. One walk is one attempt to move the cluster towards the desired
// state: each actor in turn judges a fresh copy of the replicated state and,
// when it has work to do, does it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent_state/state.h"
#include "base/channel.h"
#include "base/logger.h"
#include "base/result.h"
#include "leader_actions/base_actor/action_output.h"

namespace merrow::reconciliation_actions {

// An actor is its weight and decision plus the shared toolkit object, which
// provides GetState, the messages and the progress (shared by the whole list,
// so that setting the progress on one actor sets it for all).
class ReconciliationActor {
 public:
  virtual ~ReconciliationActor() = default;
  virtual std::string GetActorName() const = 0;
  virtual base::Result<agent_state::PublicState> GetState() const = 0;
  virtual uint8_t GetTimeWeight() const = 0;
  // May keep a work list for the PerformAction that directly follows.
  virtual bool IsActionRequired(const agent_state::PublicState& state) = 0;
  virtual void LogToDeveloper(const std::string& message) = 0;
  virtual void LogToUser(const std::string& message) = 0;
  virtual base_actor::ActionOutput PerformAction() = 0;
  virtual void SetTimeProgressSoFar(uint8_t progress) = 0;
};

using ActorList = std::vector<std::shared_ptr<ReconciliationActor>>;
// Capacity 1; a value means "stop", looked at only between actors.
using InterruptQueue = base::Channel<bool>;

struct WalkResult {
  std::vector<std::string> acted;  // names of the actors that acted, in order
  bool interrupted = false;
  base::Status status;
};

// The percentage done after `runningWeight` of `totalWeight`.
uint8_t Progress(uint8_t runningWeight, uint8_t totalWeight);

WalkResult RunAllActions(const base::LoggerPtr& log, const ActorList& actors, InterruptQueue& interrupt);

struct SingleResult {
  bool acted = false;
  base::Status status;
};
SingleResult RunSingleAction(const base::LoggerPtr& log, ReconciliationActor& actor);

}  // namespace merrow::reconciliation_actions
