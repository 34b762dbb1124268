// Test support: a download-link probe that answers from a script and keeps
// the URLs it was asked about; a hook may watch each check. Thread-safe. For
// tests only.
//
//   agent_state::testing::FakeLinkProbe probe;   // every link responds
//   probe.FailWith("Could not resolve host: downloads");
//   EXPECT_EQ(probe.Asked(), std::vector<std::string>{link});
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "agent_state/link_probe.h"

namespace merrow::agent_state::testing {

class FakeLinkProbe final : public DownloadLinkProbe {
 public:
  // Every link responds, or none does (its check fails with "no response").
  explicit FakeLinkProbe(bool responds = true);
  // From now on every check fails with `reason`; empty: every link responds.
  void FailWith(std::string reason);
  // Runs `hook` in every check, on the caller's thread and before the
  // answer (none when empty).
  void OnCheck(std::function<void()> hook);

  bool Responds(const std::string& url) override;
  base::Status Check(const std::string& url) override;

  // The URLs asked about so far, in order.
  std::vector<std::string> Asked() const;

 private:
  mutable std::mutex mu_;
  std::string failure_;
  std::function<void()> hook_;
  std::vector<std::string> asked_;
};

}  // namespace merrow::agent_state::testing
