// Log capture for tests: LogCapture (defined beside the logger, whose capture
// sink it uses) collects a logger's lines in memory.
//
//   merrow::testing::LogCapture cap;  Thing t(cap.logger());  ...  cap.Lines()
#pragma once

#include "base/logger.h"

namespace merrow::testing {

using base::LogCapture;

}  // namespace merrow::testing
