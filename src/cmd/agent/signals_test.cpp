#include "cmd/agent/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

namespace merrow::agent {
namespace {

// Each case runs in a child process: the signal mask and the signal thread
// belong to the whole process.
class SignalsDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(SignalsDeathTest, BeforeDeliveryASignalEndsTheProcessAsItsDefaultAction) {
  for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
    EXPECT_EXIT(
        {
          BlockStopSignals();
          StartSignalThread();
          ::kill(::getpid(), sig);
          ::sleep(10);
          ::_exit(0);
        },
        ::testing::KilledBySignal(sig), "")
        << SignalName(sig);
  }
}

TEST_F(SignalsDeathTest, AfterDeliveryEachStopSignalArrivesInTheQueue) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        StartSignalThread();
        auto queue = NewSignalQueue();
        DeliverSignalsTo(queue);
        for (int sig : {SIGINT, SIGTERM, SIGABRT}) {
          ::kill(::getpid(), sig);
          auto got = queue->ReceiveFor(std::chrono::seconds(5));
          if (!got || *got != sig) ::_exit(10 + sig);
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalsDeathTest, ASignalFindingTheSlotTakenIsDropped) {
  EXPECT_EXIT(
      {
        BlockStopSignals();
        StartSignalThread();
        auto queue = NewSignalQueue();
        queue->TrySend(SIGINT);
        DeliverSignalsTo(queue);
        ::kill(::getpid(), SIGTERM);
        ::usleep(200 * 1000);
        auto first = queue->TryReceive();
        ::kill(::getpid(), SIGABRT);
        auto second = queue->ReceiveFor(std::chrono::seconds(5));
        auto third = queue->TryReceive();
        ::_exit(first == SIGINT && second == SIGABRT && !third ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(SignalName, NamesTheStopSignals) {
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
  EXPECT_EQ(SignalName(SIGABRT), "aborted");
  // One spelling with the exit texts of child processes ("signal: hangup").
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGKILL), "killed");
}

}  // namespace
}  // namespace merrow::agent
