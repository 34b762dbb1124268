#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "base/clock.h"

namespace merrow::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

TEST(ContextTest, BackgroundNeverEnds) {
  ContextPtr bg = Context::Background();
  EXPECT_EQ(bg, Context::Background());
  bg->Cancel();  // the root cannot be cancelled
  EXPECT_FALSE(bg->Done());
  EXPECT_FALSE(bg->Err().has_value());
  EXPECT_FALSE(bg->Deadline().has_value());
  EXPECT_FALSE(bg->Remaining().has_value());
  EXPECT_FALSE(bg->WaitFor(milliseconds(1)));
}

TEST(ContextTest, CancelEndsTheContextAndItsDescendantsOnly) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  ContextPtr child = Context::WithCancel(parent);
  ContextPtr grandchild = Context::WithTimeout(child, seconds(3600));
  ContextPtr sibling = Context::WithCancel(parent);
  int parent_calls = 0, grandchild_calls = 0;
  parent->OnDone([&] { ++parent_calls; });
  grandchild->OnDone([&] { ++grandchild_calls; });

  sibling->Cancel();
  EXPECT_TRUE(sibling->Done());
  EXPECT_FALSE(parent->Done());
  EXPECT_FALSE(child->Done());

  parent->Cancel();
  parent->Cancel();  // idempotent
  for (const ContextPtr& c : {parent, child, grandchild}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_EQ(c->Err()->Text(), "context canceled");
    EXPECT_TRUE(c->Err()->Is<ContextCanceledError>());
    EXPECT_FALSE(c->Err()->Is<DeadlineExceededError>());
    EXPECT_TRUE(c->WaitFor(seconds(10)));
  }
  EXPECT_EQ(parent_calls, 1);
  EXPECT_EQ(grandchild_calls, 1);

  // A child of an ended context starts ended; a callback added now runs at once.
  ContextPtr late = Context::WithCancel(parent);
  EXPECT_TRUE(late->Done());
  int late_calls = 0;
  late->OnDone([&] { ++late_calls; });
  EXPECT_EQ(late_calls, 1);
}

TEST(ContextTest, RemovedCallbackDoesNotRunAndDroppedChildIsForgotten) {
  ContextPtr parent = Context::WithCancel(Context::Background());
  int calls = 0;
  uint64_t id = parent->OnDone([&] { ++calls; });
  parent->RemoveOnDone(id);
  std::weak_ptr<Context> gone;
  {
    ContextPtr child = Context::WithCancel(parent);
    child->OnDone([&] { ++calls; });
    gone = child;
  }
  EXPECT_TRUE(gone.expired());  // the parent holds no reference to its children
  parent->Cancel();
  EXPECT_EQ(calls, 0);
}

TEST(ContextTest, ChildDeadlineIsTheSoonerOne) {
  ContextPtr parent = Context::WithTimeout(Context::Background(), seconds(100));
  ContextPtr shorter = Context::WithTimeout(parent, seconds(10));
  ContextPtr longer = Context::WithTimeout(parent, seconds(1000));
  ContextPtr plain = Context::WithCancel(parent);
  ASSERT_TRUE(parent->Deadline() && shorter->Deadline() && longer->Deadline() && plain->Deadline());
  EXPECT_LT(*shorter->Deadline(), *parent->Deadline());
  EXPECT_EQ(*longer->Deadline(), *parent->Deadline());
  EXPECT_EQ(*plain->Deadline(), *parent->Deadline());
  EXPECT_GT(*shorter->Remaining(), seconds(5));
  EXPECT_LE(*shorter->Remaining(), seconds(10));

  ContextPtr at = Context::WithDeadline(Context::Background(), steady_clock::now() - seconds(1));
  EXPECT_TRUE(at->Done());
  EXPECT_EQ(*at->Remaining(), Duration::zero());
  EXPECT_EQ(at->Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineEndsTheContextWithoutAnyoneCancelling) {
  ContextPtr parent = Context::WithTimeout(Context::Background(), milliseconds(30));
  ContextPtr child = Context::WithCancel(parent);
  EXPECT_FALSE(parent->Done());

  // A waiter wakes at the deadline by itself.
  const auto start = steady_clock::now();
  EXPECT_TRUE(child->WaitFor(seconds(30)));
  EXPECT_LT(steady_clock::now() - start, seconds(20));

  for (const ContextPtr& c : {parent, child}) {
    EXPECT_TRUE(c->Done());
    ASSERT_TRUE(c->Err().has_value());
    EXPECT_EQ(c->Err()->Text(), "context deadline exceeded");
    EXPECT_TRUE(c->Err()->Is<DeadlineExceededError>());
  }
  parent->Cancel();  // too late to change the reason
  EXPECT_EQ(parent->Err()->Text(), "context deadline exceeded");

  // A child created under an expired parent inherits its reason.
  ContextPtr parent2 = Context::WithTimeout(Context::Background(), milliseconds(1));
  parent2->Wait();
  EXPECT_EQ(Context::WithCancel(parent2)->Err()->Text(), "context deadline exceeded");
}

TEST(ContextTest, DeadlineRunsCallbacksOnceWhenNobodyLooks) {
  ContextPtr timed = Context::WithTimeout(Context::Background(), milliseconds(20));
  ContextPtr child = Context::WithCancel(timed);  // ends through its parent
  ContextPtr own = Context::WithTimeout(Context::WithCancel(Context::Background()), milliseconds(10));
  std::promise<void> child_done, own_done;
  std::atomic<int> own_calls{0};
  child->OnDone([&] { child_done.set_value(); });
  own->OnDone([&] {
    if (++own_calls == 1) own_done.set_value();
  });
  EXPECT_EQ(child_done.get_future().wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(own_done.get_future().wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(child->Err()->Text(), "context deadline exceeded");
  own->Cancel();
  EXPECT_TRUE(own->Done());
  EXPECT_EQ(own_calls, 1);
}

TEST(ContextTest, WaitForReturnsEarlyOnCancelAndFalseOnTimeout) {
  ContextPtr ctx = Context::WithCancel(Context::Background());
  EXPECT_FALSE(ctx->WaitFor(milliseconds(10)));
  EXPECT_FALSE(ctx->WaitFor(Duration::zero()));

  std::thread canceller([ctx] {
    std::this_thread::sleep_for(milliseconds(20));
    ctx->Cancel();
  });
  const auto start = steady_clock::now();
  EXPECT_TRUE(ctx->WaitFor(seconds(60)));
  EXPECT_LT(steady_clock::now() - start, seconds(30));
  canceller.join();

  ContextPtr other = Context::WithCancel(Context::Background());
  std::thread waiter([other] { other->Wait(); });
  other->Cancel();
  waiter.join();
}

TEST(ContextTest, SleepersHonourTheContext) {
  FakeClock clock;
  FakeSleeper sleeper(&clock);
  const TimePoint t0 = clock.Now();
  const WallTime w0 = clock.WallNow();
  EXPECT_TRUE(sleeper.Sleep(seconds(90)));
  EXPECT_TRUE(sleeper.Sleep(seconds(30), Context::Background().get()));
  EXPECT_EQ(clock.Now() - t0, seconds(120));
  EXPECT_EQ(clock.WallNow() - w0, seconds(120));
  clock.Advance(seconds(5));
  EXPECT_EQ(clock.Now() - t0, seconds(125));

  ContextPtr ended = Context::WithCancel(Context::Background());
  ended->Cancel();
  EXPECT_FALSE(sleeper.Sleep(seconds(60), ended.get()));
  EXPECT_EQ(sleeper.total(), seconds(120));
  EXPECT_EQ(sleeper.calls(), 3);
  EXPECT_EQ(clock.Now() - t0, seconds(125));

  EXPECT_TRUE(RealSleeper().Sleep(milliseconds(1)));
  EXPECT_TRUE(RealSleeper().Sleep(milliseconds(1), Context::Background().get()));
  EXPECT_FALSE(RealSleeper().Sleep(seconds(60), ended.get()));
  ContextPtr soon = Context::WithTimeout(Context::Background(), milliseconds(10));
  EXPECT_FALSE(RealSleeper().Sleep(seconds(60), soon.get()));
  const TimePoint real = RealClock().Now();
  EXPECT_LE(real, steady_clock::now());
}

}  // namespace
}  // namespace merrow::base
