// The management client's status output, as the Mgmd service parses it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/logger.h"
#include "follower_actions/fa_v1/mgmds/node_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace merrow;
  static const base::LoggerPtr log = base::Logger::NewNop();
  const std::string_view output(reinterpret_cast<const char*>(data), size);
  (void)mgmds::ParseNodeStatuses(log, output);
  (void)mgmds::ParseNodeStatus(log, output, 1);
  return 0;
}
