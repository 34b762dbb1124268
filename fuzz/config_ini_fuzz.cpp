// config.ini text as a management server's host reads it back: whatever
// reads and would be written again must render, and the rendering must read
// back to the same file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/logger.h"
#include "follower_actions/fa_v1/mgmds/config_ini.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace merrow;
  static const base::LoggerPtr log = base::Logger::NewNop();
  auto file = mgmds::ParseConfigIniText(log, std::string_view(reinterpret_cast<const char*>(data), size));
  if (!file.ok() || !mgmds::CheckConfigIniText(*file).ok()) return 0;
  auto again = mgmds::ParseConfigIniText(log, mgmds::RenderConfigIni(*file));
  if (!again.ok() || !(*again == *file)) std::abort();
  return 0;
}
