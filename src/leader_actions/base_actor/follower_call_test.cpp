#include "leader_actions/base_actor/follower_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>

#include "leader_actions/base_actor/testing/parts.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "state_manager/state_manager.h"
#include "testing/eventually.h"

namespace merrow::base_actor {
namespace {

using namespace std::chrono_literals;
using testing::AwaitTasksEnded;
using testing::FakeCluster;

class FollowerCallTest : public testing::ToolkitTest {};

auto Ping = [](fa_v1::ClusterClient& c, const base::ContextPtr& limit) { return c.Ping(limit, {}); };

// A call's limit is counted from the caller's context: it never outlasts it,
// and a caller that has ended sends nothing, while the dial still records
// that the host answered.
TEST_F(FollowerCallTest, CallLimitComesFromTheCallersContext) {
  FakeCluster& follower = Follower(2);
  agent_state::testing::ClusterFixture f;
  f.Agent(Host(2), agent_state::testing::AgentSpec().Unavailable());
  Store(f);

  std::optional<base::TimePoint> seen;
  auto record = [&](fa_v1::ClusterClient& c, const base::ContextPtr& limit) {
    seen = limit->Deadline();
    return c.Ping(limit, {});
  };
  base::ContextPtr soon = base::Context::WithTimeout(base::Context::Background(), 30s);
  base::Status asked = AskFollower<fa_v1::ClusterClient>(*actor_, Host(2), soon, 600s, record);
  ASSERT_TRUE(asked.ok()) << asked.error().Text();
  ASSERT_TRUE(seen.has_value());
  EXPECT_LE(*seen, *soon->Deadline()) << "the call's limit outlasts its caller";

  const auto before = std::chrono::steady_clock::now();
  ASSERT_TRUE(AskFollower<fa_v1::ClusterClient>(*actor_, Host(2), base::Context::Background(), 60s, record).ok());
  ASSERT_TRUE(seen.has_value()) << "a timeout makes a deadline";
  EXPECT_GE(*seen, before + 60s);
  EXPECT_LE(*seen, std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(capture_.Contains(base::Sprintf("Received message from host '%s': pong", Host(2))));

  base::ContextPtr ended = base::Context::WithCancel(base::Context::Background());
  ended->Cancel();
  const int pings = follower.pings;
  ASSERT_TRUE(manager_->SetAgentAvailable(Host(2), false).ok());
  base::Status st = AskFollower<fa_v1::ClusterClient>(*actor_, Host(2), ended, 60s, Ping);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(follower.pings, pings) << "a call was sent for a caller that had ended";
  const agent_state::MerrowInfoPerIp infos = Internal().MerrowInfoPerIp.value_or(agent_state::MerrowInfoPerIp{});
  EXPECT_TRUE(infos.IsAvailable(Host(2))) << "the dial did not record the host as reachable";
}

// FanOutWithin ends its limit when it returns, so a host still running has
// its calls cancelled; FanOut leaves the limit it was given alone.
TEST_F(FollowerCallTest, FanOutWithinEndsItsLimitOnReturn) {
  auto slowSawEnd = std::make_shared<std::atomic<bool>>(false);
  base::Status st = FanOutWithin(*actor_, {"a", "b"}, actor_->Walk(), 600s,
                                 [slowSawEnd](BaseActor&, const std::string& ip, const base::ContextPtr& limit) {
                                   if (ip == "a") return base::Status(base::Error("a failed"));
                                   limit->Wait();
                                   slowSawEnd->store(true);
                                   return base::Ok();
                                 });
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "error executing parallel func on ip a; reason: a failed");
  EXPECT_TRUE(merrow::testing::Eventually([&] { return slowSawEnd->load(); }, 10s))
      << "the host still running kept its limit after the fan-out returned";

  base::ContextPtr given = base::Context::WithTimeout(actor_->Walk(), 600s);
  st = FanOut(*actor_, {"a", "b"}, given,
              [](BaseActor&, const std::string& ip) { return ip == "a" ? base::Status(base::Error("x")) : base::Ok(); });
  ASSERT_FALSE(st.ok());
  EXPECT_FALSE(given->Done()) << "FanOut ended the limit it was given";
}

// An action's calls take their limits from the context its BaseActor runs
// under: once that has ended, an install sends nothing.
TEST_F(FollowerCallTest, ActionsDeriveTheirLimitsFromTheWalk) {
  FakeCluster& follower = Follower(2);
  agent_state::testing::ClusterFixture f;
  f.Agent(Host(2));
  Store(f);
  base::ContextPtr walk = base::Context::WithCancel(base::Context::Background());
  walk->Cancel();
  BaseActor::Parts parts = base_actor::testing::TestParts(capture_.logger(), manager_, true, clock_, sleeper_);
  parts.walk = walk;
  auto walked = std::make_shared<BaseActor>(std::move(parts));
  base::Status st = walked->InstallNewAgentParallel({Host(2)}, "http://127.0.0.1/agent.tgz", "9.9.9");
  EXPECT_FALSE(st.ok());
  EXPECT_TRUE(AwaitTasksEnded(walked));
  EXPECT_EQ(follower.InstallCalls(), 0) << "an install was sent under a walk that had ended";
}

}  // namespace
}  // namespace merrow::base_actor
