#include "base/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace merrow::base {
namespace {

using namespace std::chrono_literals;

// Each call waits until `workers` calls have run at the same time once (or
// 10 s have passed), so that the loop must reach its bound; the most calls
// seen at once and the threads seen must not pass it.
TEST(ParallelFor, RunsEveryIndexOnceWithAtMostTheBoundAtOnce) {
  struct Case {
    int64_t first, last, workers, expectAtOnce;
  };
  for (const Case& c : {Case{0, 12, 3, 3}, Case{1, 3, 5, 2}, Case{0, 4, 0, 1}}) {
    std::mutex mu;
    std::condition_variable cv;
    int64_t active = 0, most = 0;
    bool gaveUp = false;  // one wait ran out: the bound is never reached, and later calls do not wait
    std::multiset<int64_t> seen;
    std::set<std::thread::id> threads;
    Status st = ParallelFor(nullptr, c.first, c.last, c.workers, [&](const ContextPtr&, int64_t i) -> Status {
      std::unique_lock l(mu);
      seen.insert(i);
      threads.insert(std::this_thread::get_id());
      most = std::max(most, ++active);
      cv.notify_all();
      if (!gaveUp) gaveUp = !cv.wait_for(l, 10s, [&] { return most >= c.expectAtOnce; });
      // A while inside, so that a thread beyond the bound would surely find an index.
      l.unlock();
      std::this_thread::sleep_for(1ms);
      l.lock();
      --active;
      return Ok();
    });
    ASSERT_TRUE(st.ok());
    std::multiset<int64_t> want;
    for (int64_t i = c.first; i < c.last; ++i) want.insert(i);
    EXPECT_EQ(seen, want) << c.last;
    EXPECT_EQ(most, c.expectAtOnce) << c.last;
    EXPECT_EQ(static_cast<int64_t>(threads.size()), c.expectAtOnce) << c.last;
  }
}

TEST(ParallelFor, TheFirstFailureCancelsTheRestAndIsReturned) {
  std::atomic<int64_t> calls{0};
  std::atomic<bool> othersCancelled{true};
  const auto until = std::chrono::steady_clock::now() + 10s;
  Status st = ParallelFor(nullptr, 0, 1000, 2, [&](const ContextPtr& c, int64_t i) -> Status {
    ++calls;
    if (i == 0) return Error("part 0 failed");
    // The other calls end when the failure has cancelled their context.
    while (!c->Done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    if (!c->Done()) othersCancelled = false;
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "part 0 failed");
  EXPECT_TRUE(othersCancelled);
  EXPECT_LE(calls.load(), 2);  // nothing is taken after the failure

  ContextPtr ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  calls = 0;
  st = ParallelFor(ended, 0, 10, 4, [&](const ContextPtr&, int64_t) -> Status {
    ++calls;
    return Ok();
  });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), ended->Err()->Text());
  EXPECT_EQ(calls.load(), 0);
}

}  // namespace
}  // namespace merrow::base
