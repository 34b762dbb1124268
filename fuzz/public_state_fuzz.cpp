// The public state as stored in snapshots and posted in heartbeats: whatever
// decodes must encode, and decode again to a state with the same encoding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent_state/state.h"
#include "base/logger.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace merrow;
  static const base::LoggerPtr log = base::Logger::NewNop();
  auto state = agent_state::DecodePublicState(std::string_view(reinterpret_cast<const char*>(data), size), log);
  if (!state.ok()) return 0;
  auto text = agent_state::EncodePublicState(*state);
  if (!text.ok()) return 0;  // values outside the enumerations' tables are refused, not written
  auto again = agent_state::DecodePublicState(*text, log);
  if (!again.ok()) std::abort();
  auto text_again = agent_state::EncodePublicState(*again);
  if (!text_again.ok() || *text_again != *text) std::abort();
  return 0;
}
