#include "base/detached.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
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
  EXPECT_DEATH(
      {
        StartDetached("failing", nullptr, [] { throw std::runtime_error("the invariant broke"); });
        std::this_thread::sleep_for(std::chrono::seconds(30));
      },
      "Caught a failure in the task \"failing\": the invariant broke");
}

}  // namespace
}  // namespace merrow::base
