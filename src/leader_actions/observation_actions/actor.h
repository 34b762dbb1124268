// The interface of the observation actors and the pass over them. The
// observation actors have no decision step: each acts on every pass.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/logger.h"
#include "base/result.h"
#include "leader_actions/base_actor/action_output.h"

namespace merrow::observation_actions {

class ObservationActor {
 public:
  virtual ~ObservationActor() = default;
  virtual std::string GetActorName() const = 0;
  virtual uint8_t GetTimeWeight() const = 0;
  virtual void LogToDeveloper(const std::string& message) = 0;
  virtual void LogToUser(const std::string& message) = 0;
  virtual base_actor::ActionOutput PerformAction() = 0;
  virtual void SetTimeProgressSoFar(uint8_t progress) = 0;
};

using ActorList = std::vector<std::shared_ptr<ObservationActor>>;
using InterruptQueue = base::Channel<bool>;

struct PassResult {
  bool interrupted = false;
  base::Status status;
};

PassResult RunAllActions(const base::LoggerPtr& log, const ActorList& actors, InterruptQueue& interrupt);
base::Status RunSingleAction(ObservationActor& actor, const base::LoggerPtr& log);

}  // namespace merrow::observation_actions
