// Whether reconciliation gives up on the current desired state.
#include "agent_state/state.h"
#include "configuration/configuration.h"

namespace merrow::agent_state {

// Turns the verdict and the probe's answer into the final result. `linkResponded` counts only for
// InErrorUnlessLinkResponds; with the other verdicts a caller can pass false without asking
// anyone.
bool ErrorStateDecision::Conclude(bool linkResponded, base::Logger& log) const {
  switch (verdict) {
    case Verdict::NotInError:
      return false;
    case Verdict::InError:
      return true;
    case Verdict::InErrorUnlessLinkResponds:
      if (linkResponded) return false;
      log.Errorf("We are in an error state because our VireloVersion is not at desired and we cannot reach the "
                 "VireloDownloadLink");
      return true;
  }
  // Reached only by a verdict value that matches no enumerator, which counts as an error.
  return true;
}

// Works down a ladder in which the first matching step decides. It never asks the link itself but
// hands it back in the result, so the caller can do the slow part separately and finish with
// Conclude.
ErrorStateDecision PublicState::DecideErrorState() const {
  using Verdict = ErrorStateDecision::Verdict;
  auto& log = Logger();
  if (!InternalState || !DesiredState) {
    log.Infof("Either the desired or the internal state is nil, so we assume we are NOT in an error state");
    return {Verdict::NotInError, {}};
  }
  if (InternalState->AreInErrorState()) {
    log.Errorf("The internal state is in an error state");
    return {Verdict::InError, {}};
  }
  if (auto st = assertExternallyManagedNodesAvailable(); !st.ok()) {
    log.Errorf("%s", st.error().Text());
    return {Verdict::InError, {}};
  }
  const int64_t attempts = InternalState->ReconciliationIterationsForDesiredState;
  const int64_t maxAttempts = configuration::GetInt(configuration::MAX_NUM_RECONCILIATION_ATTEMPTS);
  // Attempts count only while the desired state is not reached: with a limit of 1, one attempt is
  // an error then, but nine attempts at the desired state are not.
  if (!AreAtDesiredState() && attempts >= maxAttempts) {
    log.Errorf("Number of reconciliation attempts: %d; max: %d", attempts, maxAttempts);
    return {Verdict::InError, {}};
  }
  if (VireloVersionAtDesired()) return {Verdict::NotInError, {}};
  return {Verdict::InErrorUnlessLinkResponds, DesiredState->VireloDownloadLink};
}

bool PublicState::AreInErrorState(DownloadLinkProbe& probe) const {
  const ErrorStateDecision d = DecideErrorState();
  // The short circuit keeps the probe from being asked unless the verdict depends on it.
  const bool responded =
      d.verdict == ErrorStateDecision::Verdict::InErrorUnlessLinkResponds && probe.Responds(d.link);
  return d.Conclude(responded, Logger());
}

}  // namespace merrow::agent_state
