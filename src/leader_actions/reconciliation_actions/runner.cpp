#include "base/format.h"
#include "leader_actions/reconciliation_actions/actor.h"

namespace merrow::reconciliation_actions {

uint8_t Progress(uint8_t runningWeight, uint8_t totalWeight) {
  if (totalWeight == 0) return 0;
  return static_cast<uint8_t>(static_cast<uint16_t>(static_cast<uint16_t>(runningWeight) * 100u) / totalWeight);
}

namespace {

bool TakeInterrupt(const base::LoggerPtr& log, InterruptQueue& interrupt) {
  if (!interrupt.TryReceive()) return false;
  log->Infof("Received signal in interruptChannel to stop running reconciliation actions");
  return true;
}

}  // namespace

WalkResult RunAllActions(const base::LoggerPtr& log, const ActorList& actors, InterruptQueue& interrupt) {
  log->Infof("Starting to run all reconciliation actors");
  uint8_t total = 0;
  for (const auto& a : actors) total = static_cast<uint8_t>(total + a->GetTimeWeight());
  uint8_t progress = 0, running = 0;
  WalkResult out;
  std::optional<base::Error> failure;
  for (const auto& actor : actors) {
    if (TakeInterrupt(log, interrupt)) {
      out.interrupted = true;
      return out;
    }
    actor->SetTimeProgressSoFar(progress);
    SingleResult r = RunSingleAction(log, *actor);
    if (r.acted) out.acted.push_back(actor->GetActorName());
    log->Infof("All reconciliation actors run so far: %v", out.acted);
    if (!r.status.ok()) {
      failure = base::Errorf("reconciliation actor %s failed; reason: %w", actor->GetActorName(), r.status.error());
      log->Errorf("%s", failure->Text());
      break;
    }
    running = static_cast<uint8_t>(running + actor->GetTimeWeight());
    progress = Progress(running, total);
  }
  if (TakeInterrupt(log, interrupt)) {
    out.interrupted = true;
    return out;
  }
  if (failure) {
    out.status = *failure;
    return out;
  }
  if (!actors.empty()) {
    actors.back()->SetTimeProgressSoFar(100);
    actors.back()->LogToUser("Successfully ran all actions to reach the desired state");
  }
  return out;
}

SingleResult RunSingleAction(const base::LoggerPtr& log, ReconciliationActor& actor) {
  const std::string name = actor.GetActorName();
  log->Infof("Next actor to consider running action: %s", name);
  base::Result<agent_state::PublicState> state = actor.GetState();
  if (!state.ok()) return {false, base::Errorf("failed to get state; reason: %w", state.error())};
  if (!actor.IsActionRequired(*state)) {
    log->Infof("Actor %s is not required to act", name);
    return {false, base::Ok()};
  }
  log->Infof("Actor %s is starting to act now", name);
  base_actor::ActionOutput output = actor.PerformAction();
  actor.LogToUser(output.GetUserMessage());
  if (output.DeveloperError) {
    actor.LogToDeveloper(output.DeveloperError->Text());
    return {true, *output.DeveloperError};
  }
  return {true, base::Ok()};
}

}  // namespace merrow::reconciliation_actions
