#include "base/format.h"
#include "leader_actions/observation_actions/actor.h"

namespace merrow::observation_actions {

PassResult RunAllActions(const base::LoggerPtr& log, const ActorList& actors, InterruptQueue& interrupt) {
  log->Debugf("Starting to run all observational actors");
  uint8_t total = 0;
  for (const auto& a : actors) total = static_cast<uint8_t>(total + a->GetTimeWeight());
  uint8_t progress = 0, running = 0;
  std::vector<std::string> run;
  for (const auto& actor : actors) {
    if (interrupt.TryReceive()) {
      log->Infof("Received signal in interruptChannel to stop running observational actions");
      return {true, base::Ok()};
    }
    actor->SetTimeProgressSoFar(progress);
    base::Status st = RunSingleAction(*actor, log);
    run.push_back(actor->GetActorName());
    log->Debugf("All observational actors run so far: %v", run);
    if (!st.ok()) {
      return {false, base::Errorf("observational actor %s failed; reason: %w", actor->GetActorName(), st.error())};
    }
    running = static_cast<uint8_t>(running + actor->GetTimeWeight());
    progress = total == 0 ? 0 : static_cast<uint8_t>(static_cast<uint16_t>(running * 100u) / total);
  }
  if (!actors.empty()) {
    actors.back()->SetTimeProgressSoFar(100);
    actors.back()->LogToUser("Successfully ran through all observational actions");
  }
  return {false, base::Ok()};
}

base::Status RunSingleAction(ObservationActor& actor, const base::LoggerPtr& log) {
  log->Debugf("Observational actor %s is starting to act now", actor.GetActorName());
  base_actor::ActionOutput output = actor.PerformAction();
  actor.LogToUser(output.GetUserMessage());
  if (output.DeveloperError) {
    actor.LogToDeveloper(output.DeveloperError->Text());
    return *output.DeveloperError;
  }
  return base::Ok();
}

}  // namespace merrow::observation_actions
