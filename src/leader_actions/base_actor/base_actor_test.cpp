#include <gtest/gtest.h>

#include <map>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/format.h"
#include "base/logger.h"
#include "leader_actions/base_actor/action_output.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/parallel.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "state_manager/testing/group.h"
#include "testing/eventually.h"

namespace merrow::base_actor {
namespace {

using namespace std::chrono_literals;

// GCC 12 at -O3 takes the strings of the cases' aggregates for uninitialised
// when they are destroyed (GCC bug 105562).
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
TEST(GetUserMessage, ShowsOnlyTheOutermostFailedStep) {
  const base::Error cause("dial tcp 10.0.0.1:8080: connection refused");
  struct Case {
    const char* name;
    ActionOutput out;
    std::string want;
  };
  const Case cases[] = {
      {"user message wins over an error", {"all good", base::Error("boom")}, "all good"},
      {"no error, no message", {"", std::nullopt}, ""},
      {"an error without a cause comes back whole", {"", base::Error("failed x; reason: y")}, "failed x; reason: y"},
      {"reason connector removed",
       {"", base::Errorf("failed polling current VMs; reason: %w", cause)},
       "failed polling current VMs"},
      {"other connector words", {"", base::Errorf("failed to get state. Error: %w", cause)}, "failed to get state"},
      {"nested chain keeps the outermost step",
       {"", base::Errorf("failed a; reason: %w", base::Errorf("failed b; reason: %w", cause))},
       "failed a"},
      {"no connector loses only the cause", {"", base::Errorf("stuck at %w now", cause)}, "stuck at  now"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.out.GetUserMessage(), c.want) << c.name;
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

class ParallelFuncTest : public ::testing::Test {
 protected:
  base::LoggerPtr log_ = base::Logger::NewNop();
};

TEST_F(ParallelFuncTest, EmptyListSucceedsWithoutAnyTask) {
  std::atomic<int> calls{0};
  auto st = ParallelFunc(
      log_, {}, [&](const std::string&, const std::shared_ptr<ParallelFuncResults>&) { ++calls; },
      base::Context::Background());
  EXPECT_TRUE(st.ok());
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(ParallelFuncTest, EveryEntryRunsOnceIncludingRepeatedHosts) {
  std::mutex mu;
  std::map<std::string, int> seen;
  auto st = ParallelFunc(
      log_, {"a", "b", "a"},
      [&](const std::string& ip, const std::shared_ptr<ParallelFuncResults>& q) {
        {
          std::lock_guard l(mu);
          ++seen[ip];
        }
        q->Put({ip, std::nullopt});
      },
      base::Context::Background());
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(seen, (std::map<std::string, int>{{"a", 2}, {"b", 1}}));
}

// The first error returns at once, also after successes that came before it;
// the slow host keeps running, finishes after the call returned and puts its
// result without blocking.
TEST_F(ParallelFuncTest, FirstErrorReturnsWhileSlowHostRunsOn) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto slowDone = std::make_shared<std::atomic<bool>>(false);
  auto succeeded = std::make_shared<std::atomic<int>>(0);
  const auto start = std::chrono::steady_clock::now();
  auto st = ParallelFunc(
      log_, {"slow", "ok", "ok", "bad"},
      [release, slowDone, succeeded](const std::string& ip, const std::shared_ptr<ParallelFuncResults>& q) {
        if (ip == "ok") {
          q->Put({ip, std::nullopt});
          ++*succeeded;
          return;
        }
        if (ip == "bad") {
          while (succeeded->load() < 2) std::this_thread::sleep_for(1ms);
          q->Put({ip, base::Error("refused")});
          return;
        }
        while (!release->load()) std::this_thread::sleep_for(1ms);
        q->Put({ip, std::nullopt});
        slowDone->store(true);
      },
      base::Context::WithTimeout(base::Context::Background(), 10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "error executing parallel func on ip bad; reason: refused");
  EXPECT_FALSE(slowDone->load());
  release->store(true);
  EXPECT_TRUE(merrow::testing::Eventually([&] { return slowDone->load(); }));
}

TEST_F(ParallelFuncTest, LimitEndingFirstReturnsTheLimitsError) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  auto perHost = [release](const std::string& ip, const std::shared_ptr<ParallelFuncResults>& q) {
    while (!release->load()) std::this_thread::sleep_for(1ms);
    q->Put({ip, std::nullopt});
  };
  auto deadline = base::Context::WithTimeout(base::Context::Background(), 50ms);
  auto st = ParallelFunc(log_, {"a", "b"}, perHost, deadline);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), base::kDeadlineExceeded);

  auto cancelled = base::Context::WithCancel(base::Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(20ms);
    cancelled->Cancel();
  });
  st = Func(log_, "a", perHost, cancelled);
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), base::kContextCanceled);
  release->store(true);
}

// A collector whose limit passes its deadline after the collector hooked onto
// the limit but before it first looked at it is the first to see that
// deadline, so the limit's callbacks (the collector's own wake among them)
// run on the collector's thread. The deadline is swept across that moment
// many times; every wait must come back empty, none may hang.
TEST_F(ParallelFuncTest, ACollectorThatSeesItsLimitsDeadlineFirstReturns) {
  struct Sweep {
    std::atomic<bool> finished{false};
    std::atomic<int> nonEmpty{0};
    std::atomic<int> waits{0};
  };
  auto sweep = std::make_shared<Sweep>();
  // Held by the sweep alone: a hung wait must not take the test's stack with it.
  std::thread([sweep] {
    for (int round = 0; round < 3; ++round) {
      for (auto lead = 0ns; lead < 3000ns; lead += 10ns) {
        auto results = std::make_shared<ParallelFuncResults>();
        auto limit = base::Context::WithTimeout(base::Context::Background(), 200us);
        const auto deadline = *limit->Deadline();
        while (std::chrono::steady_clock::now() < deadline - lead) {
        }
        if (results->Next(limit)) ++sweep->nonEmpty;
        ++sweep->waits;
      }
    }
    sweep->finished.store(true);
  }).detach();
  ASSERT_TRUE(merrow::testing::Eventually([&] { return sweep->finished.load(); }, 20s))
      << "a collector hung on its own limit after " << sweep->waits.load() << " waits";
  EXPECT_EQ(sweep->nonEmpty.load(), 0);
}

// One agent's replicated state (it leads at once) behind both toolkit objects.
class BaseActorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Start(1).ok());
    manager_ = group_.SharedManager(1);
  }
  agent_state::PublicState State() {
    auto s = manager_->GetState();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : agent_state::PublicState{};
  }

  state_manager::testing::Group group_;
  std::shared_ptr<state_manager::StateManager> manager_;
};

TEST_F(BaseActorTest, UserMessagesCarryTheProgressPrefix) {
  BaseActor rec(
      base_actor::testing::TestParts(base::Logger::NewNop(), manager_, true, base::RealClock(), base::RealSleeper()));
  BaseActor obs(
      base_actor::testing::TestParts(base::Logger::NewNop(), manager_, false, base::RealClock(), base::RealSleeper()));
  rec.SetTimeProgressSoFar(31);
  rec.LogToUser("Starting slots");
  EXPECT_EQ(State().CurrentUserLog, "[\U0001F54A\uFE0F Reconciliated 31%]: Starting slots");
  rec.SetTimeProgressSoFar(100);
  rec.LogToUserf("%d done", 3);
  EXPECT_EQ(State().CurrentUserLog, "[\U0001F54A\uFE0F Reconciliated 100%]: 3 done");
  obs.LogToUser("");
  EXPECT_EQ(State().CurrentUserLog, "[\U0001F440 Observed 0%]: ");
  obs.LogToDeveloper("failed a; reason: b");
  EXPECT_EQ(State().DeveloperErrorMessage, "failed a; reason: b");
}

TEST_F(BaseActorTest, AMissingPartIsRefusedAtConstruction) {
  const std::vector<std::pair<std::string, std::function<void(BaseActor::Parts&)>>> missing = {
      {"state manager", [](BaseActor::Parts& p) { p.stateManager = nullptr; }},
      {"walk", [](BaseActor::Parts& p) { p.walk = nullptr; }},
      {"sinks", [](BaseActor::Parts& p) { p.sinks = nullptr; }},
      {"resolver", [](BaseActor::Parts& p) { p.resolve = nullptr; }},
  };
  for (const auto& [part, drop] : missing) {
    SCOPED_TRACE(part);
    BaseActor::Parts parts =
        base_actor::testing::TestParts(base::Logger::NewNop(), manager_, true, base::RealClock(), base::RealSleeper());
    drop(parts);
    EXPECT_THROW(BaseActor{std::move(parts)}, std::invalid_argument);
  }
}

TEST_F(BaseActorTest, DialRecordsOnlyAvailability) {
  ASSERT_TRUE(manager_->InitialiseInternalStateIfNil().ok());
  const agent_state::AgentInfo before{true, "1.2.0", "1.1.0", 42};
  ASSERT_TRUE(manager_->SetAgentInfo("127.0.0.99", before).ok());
  ASSERT_TRUE(manager_->SetAgentInfo(group_.Host(1), {false, "1.2.0", "1.2.0", 7}).ok());
  BaseActor rec(
      base_actor::testing::TestParts(base::Logger::NewNop(), manager_, true, base::RealClock(), base::RealSleeper()));

  // Nothing listens on 127.0.0.99: the dial fails and only the flag changes.
  auto conn = rec.CreateAuthenticatedGrpcConnSetState("127.0.0.99");
  ASSERT_FALSE(conn.ok());
  EXPECT_NE(conn.error().Text().find("failed to dial gRPC connection"), std::string::npos) << conn.error().Text();
  agent_state::AgentInfo want = before;
  want.Available = false;
  EXPECT_EQ(State().InternalState->MerrowInfoPerIp->at("127.0.0.99"), want);

  conn = rec.CreateAuthenticatedGrpcConnSetState(group_.Host(1));
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_EQ(State().InternalState->MerrowInfoPerIp->at(group_.Host(1)), (agent_state::AgentInfo{true, "1.2.0", "1.2.0", 7}));
}

}  // namespace
}  // namespace merrow::base_actor
