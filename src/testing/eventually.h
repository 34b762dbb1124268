// Bounded waits for tests: poll a condition until it holds or a deadline
// passes, then report false so that the test fails instead of hanging.
//
//   ASSERT_TRUE(merrow::testing::Eventually([&] { return node.Leader(); }, 10s));
#pragma once

#include <chrono>
#include <thread>

namespace merrow::testing {

// Calls `condition` every `poll` until it returns true (then true) or
// `limit` has passed (then false, after one last look).
template <class F>
bool Eventually(F condition, std::chrono::nanoseconds limit = std::chrono::seconds(5),
                std::chrono::nanoseconds poll = std::chrono::milliseconds(5)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(poll);
  }
  return static_cast<bool>(condition());
}

}  // namespace merrow::testing
