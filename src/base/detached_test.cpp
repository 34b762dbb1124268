#include "base/detached.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <vector>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

namespace merrow::base {
namespace {

TEST(StartDetached, RunsTheTaskOnAThreadOfItsNameCutToFifteenBytes) {
  auto named = std::make_shared<std::promise<std::string>>();
  std::future<std::string> got = named->get_future();
  StartDetached("a-name-longer-than-fifteen", nullptr, [named] {
    char buf[32] = {};
    ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
    named->set_value(buf);
  });
  ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(got.get(), "a-name-longer-t");
}

TEST(StartDetachedDeathTest, AFailureThatEscapesTheTaskIsLoggedAndEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (auto start : {&StartDetached, &StartPooled}) {
    EXPECT_DEATH(
        {
          start("failing", nullptr, [] { throw std::runtime_error("the invariant broke"); });
          std::this_thread::sleep_for(std::chrono::seconds(30));
        },
        "Caught a failure in the task \"failing\": the invariant broke");
  }
}

// Tasks that each wait for all of them finish only if they all run at once;
// the returned ids are the threads that ran them.
std::set<std::thread::id> RunTogether(int n, const char* name, std::vector<std::string>* names = nullptr) {
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    int done = 0;
    std::set<std::thread::id> threads;
    std::vector<std::string> names;
  };
  auto s = std::make_shared<Shared>();
  for (int i = 0; i < n; ++i) {
    StartPooled(name, nullptr, [s, n] {
      char buf[32] = {};
      ::pthread_getname_np(::pthread_self(), buf, sizeof buf);
      std::unique_lock l(s->mu);
      ++s->arrived;
      s->cv.notify_all();
      s->cv.wait_for(l, std::chrono::seconds(10), [&] { return s->arrived == n; });
      s->threads.insert(std::this_thread::get_id());
      s->names.push_back(buf);
      ++s->done;
      s->cv.notify_all();
    });
  }
  std::unique_lock l(s->mu);
  EXPECT_TRUE(s->cv.wait_for(l, std::chrono::seconds(20), [&] { return s->done == n; }));
  EXPECT_EQ(s->arrived, n);
  if (names) *names = s->names;
  return s->threads;
}

TEST(StartPooled, RunsEveryTaskAtOnceOnKeptThreadsNamedForTheTask) {
  std::vector<std::string> names;
  const std::set<std::thread::id> first = RunTogether(40, "first-name-longer", &names);
  EXPECT_EQ(first.size(), 40u);
  EXPECT_EQ(names, std::vector<std::string>(40, "first-name-long"));
  // The same threads, now idle, take the next tasks; more tasks than idle
  // threads get new ones.
  const std::set<std::thread::id> second = RunTogether(50, "second", &names);
  EXPECT_EQ(second.size(), 50u);
  EXPECT_EQ(names, std::vector<std::string>(50, "second"));
  std::vector<std::thread::id> kept;
  std::set_intersection(first.begin(), first.end(), second.begin(), second.end(), std::back_inserter(kept));
  EXPECT_GE(kept.size(), 30u);
}

int ProcessThreads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Kept threads that find no task for 2 s end; a task handed over just then
// still runs.
TEST(StartPooled, KeptThreadsEndAfterTwoIdleSeconds) {
  // Kept threads of earlier tests end first.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  const int before = ProcessThreads();
  RunTogether(30, "idle-end");
  EXPECT_GE(ProcessThreads(), before + 25);
  const auto start = std::chrono::steady_clock::now();
  while (ProcessThreads() > before && std::chrono::steady_clock::now() - start < std::chrono::seconds(8)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LE(ProcessThreads(), before);
  EXPECT_GE(took, std::chrono::milliseconds(1500));
  EXPECT_LT(took, std::chrono::seconds(4));
  // Tasks started while kept threads are timing out: every one runs.
  RunTogether(10, "boundary");
  std::this_thread::sleep_for(std::chrono::milliseconds(1990));
  EXPECT_EQ(RunTogether(10, "boundary").size(), 10u);
}

TEST(StartPooled, ReleasesTheTasksCapturesWhenItReturns) {
  auto owned = std::make_shared<int>(1);
  std::weak_ptr<int> watch = owned;
  auto ran = std::make_shared<std::promise<void>>();
  std::future<void> done = ran->get_future();
  StartPooled("captures", nullptr, [owned = std::move(owned), ran] { ran->set_value(); });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  for (int i = 0; i < 1000 && !watch.expired(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace merrow::base
