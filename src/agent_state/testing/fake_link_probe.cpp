/*
 * Stands in for a link probe in tests: it records each URL asked for and answers with a
 * configurable result, guarding its state with a mutex.
 */
#include "agent_state/testing/fake_link_probe.h"

namespace merrow::agent_state::testing {

FakeLinkProbe::FakeLinkProbe(bool responds) : failure_(responds ? "" : "no response") {}

void FakeLinkProbe::FailWith(std::string reason) {
  std::lock_guard l(mu_);
  failure_ = std::move(reason);
}

void FakeLinkProbe::OnCheck(std::function<void()> hook) {
  std::lock_guard l(mu_);
  hook_ = std::move(hook);
}

bool FakeLinkProbe::Responds(const std::string& url) { return Check(url).ok(); }

base::Status FakeLinkProbe::Check(const std::string& url) {
  std::function<void()> hook;
  {
    std::lock_guard l(mu_);
    asked_.push_back(url);
    hook = hook_;
  }
  // Runs without the lock, so the hook can call FailWith and still change this check's result,
  // which is read afterwards.
  if (hook) hook();
  std::lock_guard l(mu_);
  if (failure_.empty()) return base::Ok();
  return base::Error(failure_);
}

std::vector<std::string> FakeLinkProbe::Asked() const {
  std::lock_guard l(mu_);
  return asked_;
}

}  // namespace merrow::agent_state::testing
