#include "base/scope_guard.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>

namespace merrow::base {
namespace {

// Leaves a guarded scope by the way `how` names; true when the guard ran.
bool LeaveBy(const char* how, bool dismiss) {
  bool ran = false;
  try {
    for (int i = 0; i < 1; ++i) {
      ScopeGuard guard([&] { ran = true; });
      if (dismiss) guard.Dismiss();
      if (std::string_view(how) == "break") break;
      if (std::string_view(how) == "throw") throw std::runtime_error("out");
    }
  } catch (const std::runtime_error&) {
  }
  return ran;
}

TEST(ScopeGuard, RunsOnEveryWayOutUnlessDismissed) {
  for (const char* how : {"end", "break", "throw"}) {
    EXPECT_TRUE(LeaveBy(how, false)) << how;
    EXPECT_FALSE(LeaveBy(how, true)) << how;
  }
  int runs = 0;
  {
    ScopeGuard a([&] { ++runs; });
    ScopeGuard b([&] { runs *= 10; });  // guards run in reverse order: b, then a
  }
  EXPECT_EQ(runs, 1);
}

}  // namespace
}  // namespace merrow::base
