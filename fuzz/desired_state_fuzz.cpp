// A desired state as the management service sends it: decoded, checked and
// validated against no earlier state, as the leader does before accepting it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agent_state/enum_check.h"
#include "agent_state/host_dialer.h"
#include "agent_state/state.h"
#include "base/json.h"
#include "configuration/configuration.h"

namespace {

using namespace merrow;

// Validation dials externally managed hosts; a fuzz run reaches none.
class NoDialer final : public agent_state::HostDialer {
 public:
  base::Status DialAndClose(const std::string&, base::TimePoint) override {
    return base::Status(base::Error("no dialing while fuzzing"));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static configuration::ScopedOverride* config = [] {
    auto* c = new configuration::ScopedOverride();
    c->SetIsUnitTest(true);
    return c;
  }();
  (void)config;
  auto doc = base::json::Document::Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!doc.ok()) return 0;
  agent_state::DesiredState state;
  if (!state.ReadJson(doc->Root()).ok()) return 0;
  if (!agent_state::CheckEnumerations(state, "DesiredState").ok()) return 0;
  NoDialer dialer;
  (void)state.Validate(nullptr, dialer);
  return 0;
}
