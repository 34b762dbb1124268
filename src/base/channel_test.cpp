#include "base/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/eventually.h"

namespace merrow::base {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(ChannelTest, RendezvousSendWaitsForTheReceiver) {
  Channel<std::string> ch;
  EXPECT_FALSE(ch.TrySend("nobody listens"));
  EXPECT_FALSE(ch.TryReceive().has_value());

  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send("hello"));
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(sent);  // no receiver yet
  EXPECT_EQ(ch.Receive(), "hello");
  sender.join();
  EXPECT_TRUE(sent);

  // TrySend succeeds once a receiver waits, and hands the value to it.
  std::optional<std::string> got;
  std::thread receiver([&] { got = ch.Receive(); });
  EXPECT_TRUE(merrow::testing::Eventually([&] { return ch.TrySend("direct"); }, seconds(5), milliseconds(1)));
  receiver.join();
  EXPECT_EQ(got, "direct");
}

TEST(ChannelTest, CapacityOneHoldsOneValue) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  EXPECT_EQ(ch.TryReceive(), 1);
  EXPECT_FALSE(ch.TryReceive().has_value());

  EXPECT_TRUE(ch.Send(3));  // stored without a receiver
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(4));
    sent = true;
  });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(sent);  // the slot is full
  EXPECT_EQ(ch.Receive(), 3);
  sender.join();
  EXPECT_EQ(ch.ReceiveFor(seconds(5)), 4);
  EXPECT_FALSE(ch.ReceiveFor(milliseconds(10)).has_value());

  EXPECT_THROW(Channel<int>(2), std::invalid_argument);
}

TEST(ChannelTest, CloseWakesEveryoneAndKeepsAStoredValue) {
  Channel<int> rendezvous;
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&] {
      EXPECT_FALSE(rendezvous.Receive().has_value());
      ++woken;
    });
  }
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(7));
  threads.emplace_back([&] {
    EXPECT_FALSE(full.Send(8));
    ++woken;
  });
  std::this_thread::sleep_for(milliseconds(20));
  rendezvous.Close();
  full.Close();
  for (auto& t : threads) t.join();
  EXPECT_EQ(woken, 4);

  EXPECT_TRUE(full.Closed());
  EXPECT_FALSE(full.TrySend(9));
  EXPECT_FALSE(full.Send(9));
  EXPECT_EQ(full.Receive(), 7);  // drained after close
  EXPECT_FALSE(full.Receive().has_value());
  EXPECT_FALSE(rendezvous.Send(1));
}

TEST(ChannelTest, ContextEndsBlockedOperations) {
  Channel<int> ch;
  ContextPtr ctx = Context::WithCancel(Context::Background());
  std::thread sender([&] { EXPECT_FALSE(ch.Send(1, ctx.get())); });
  std::thread receiver([&] {
    Channel<int> other;
    EXPECT_FALSE(other.Receive(ctx.get()).has_value());
  });
  std::this_thread::sleep_for(milliseconds(20));
  ctx->Cancel();
  sender.join();
  receiver.join();

  // A sender that gave up does not hold up the next one.
  std::thread next([&] { EXPECT_TRUE(ch.Send(2)); });
  EXPECT_EQ(ch.ReceiveFor(seconds(10)), 2);
  next.join();

  ContextPtr short_ctx = Context::WithTimeout(Context::Background(), milliseconds(20));
  EXPECT_FALSE(ch.ReceiveFor(seconds(60), short_ctx.get()).has_value());
  EXPECT_FALSE(ch.Send(3, short_ctx.get()));
}

TEST(ChannelTest, DeadlineCallbackMayUseTheChannel) {
  // The deadline's callbacks run on the first thread that notices it: the
  // receiving thread while it polls, or the deadline watcher. Either way the
  // callback may use the channel. The receiver may return before a callback on
  // the watcher has finished, so the channel is shared with the callback.
  for (int i = 0; i < 20; ++i) {
    auto ch = std::make_shared<Channel<int>>();
    ContextPtr ctx = Context::WithTimeout(Context::Background(), milliseconds(2));
    ctx->OnDone([ch] { ch->Close(); });
    EXPECT_FALSE(ch->Receive(ctx.get()).has_value());
    EXPECT_TRUE(merrow::testing::Eventually([&] { return ch->Closed(); }, seconds(5), milliseconds(1)));
  }
}

TEST(ChannelTest, EveryValueIsDeliveredExactlyOnce) {
  for (int capacity : {0, 1}) {
    Channel<int> ch(capacity);
    constexpr int kSenders = 4, kReceivers = 3, kEach = 200;
    std::mutex mu;
    std::multiset<int> got;
    std::vector<std::thread> receivers;
    for (int r = 0; r < kReceivers; ++r) {
      receivers.emplace_back([&] {
        while (auto v = ch.Receive()) {
          std::lock_guard g(mu);
          got.insert(*v);
        }
      });
    }
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
      senders.emplace_back([&, s] {
        for (int i = 0; i < kEach; ++i) EXPECT_TRUE(ch.Send(s * kEach + i));
      });
    }
    for (auto& t : senders) t.join();
    ch.Close();  // receivers still drain a stored value
    for (auto& t : receivers) t.join();
    ASSERT_EQ(got.size(), static_cast<size_t>(kSenders * kEach)) << "capacity " << capacity;
    EXPECT_EQ(std::set<int>(got.begin(), got.end()).size(), got.size());
  }
}

}  // namespace
}  // namespace merrow::base
