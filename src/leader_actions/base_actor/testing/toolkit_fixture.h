// Test support: a fixture for the toolkit's follower operations. It runs a
// one-agent state manager group (127.0.0.1) that holds the replicated state,
// a BaseActor (for reconciliation unless the derived fixture asks for
// observation) on a fake clock and sleeper (so waits of hours take no real
// time; its other parts are TestParts'), and scripted followers on 127.0.0.2
// and up. The test switches are reset after every test. A test ends only once
// no task that its actions left running still holds the actor
// (AwaitTasksEnded). For tests only.
//
//   class MyTest : public base_actor::testing::ToolkitTest {};
//   TEST_F(MyTest, X) {
//     Follower(2);
//     ClusterFixture f;
//     f.Mgmd(65, At(Host(2))).Agent(Host(2));
//     Store(f);
//     ASSERT_TRUE(actor_->WaitStop(Host(2), Slot(65)).ok());
//   }
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "base/clock.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/testing/fake_followers.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "raft/testing/cluster.h"
#include "state_manager/testing/group.h"

namespace merrow::base_actor::testing {

// Waits, in real time and for at most `limit`, until the caller's `actor` is
// its only holder: every task that an action left running has ended. A
// fan-out returns at its first failed host while the other hosts' tasks go
// on, each holding the actor, and through it the state manager, clock and
// sleeper that the actor was given. A fixture that owns those calls this,
// after its followers have stopped (so that no task waits on a host), before
// they end; the actors that the test made must have let the actor go first.
inline bool AwaitTasksEnded(const std::shared_ptr<BaseActor>& actor,
                            std::chrono::milliseconds limit = std::chrono::minutes(2)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (actor && actor.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

class ToolkitTest : public ::testing::Test {
 public:
  // `reconciliation`: the kind of actors that actor_ serves (false:
  // observation actors).
  explicit ToolkitTest(bool reconciliation = true) : reconciliation_(reconciliation) {}

  configuration::ScopedOverride config_;  // declared first: it ends last
  static std::string Host(int n) { return raft::testing::LoopbackHost(n); }

  void SetUp() override {
    ASSERT_TRUE(group_.Start(1).ok());
    manager_ = group_.SharedManager(1);
    BaseActor::Parts parts = TestParts(capture_.logger(), manager_, reconciliation_, clock_, sleeper_);
    if (actorSinks_) parts.sinks = actorSinks_;
    if (actorResolve_) parts.resolve = actorResolve_;
    actor_ = std::make_shared<BaseActor>(std::move(parts));
  }
  void TearDown() override {
    followers_.Stop();
  }
  // Runs once the derived fixture's members (and the actors among them) are
  // gone, before the group, the clock and the sleeper end.
  ~ToolkitTest() override { EndActorTasks(); }

  // Stops the followers and waits until no task of an action holds actor_
  // any more (the test's actors must have let it go).
  void EndActorTasks() {
    followers_.Stop();
    EXPECT_TRUE(AwaitTasksEnded(actor_)) << "a task of an action still runs at the end of the test";
  }

  FakeCluster& Follower(int n) { return followers_.Start(n); }
  FakeMgmd& Mgmd(int n) { return followers_.Mgmd(n); }
  FakeNdbd& Ndbd(int n) { return followers_.Ndbd(n); }
  FakeMysqld& Mysqld(int n) { return followers_.Mysqld(n); }
  FakeApi& Api(int n) { return followers_.Api(n); }

  // Replaces the replicated state with the fixture's desired and internal
  // state, and the reconciliation state when given. The desired Id is 10 on
  // the first call and one more on each further call.
  void Store(agent_state::testing::ClusterFixture& f,
             std::optional<agent_state::ReconciliationState> rs = std::nullopt) {
    // Enough MySQL-server and API slots for a first start.
    f.desired().NumTotalMysqldSlots = 10;
    f.desired().NumTotalApiSlots = 16;
    f.desired().Id = next_id_++;
    // A fresh start, so that the desired state is judged on its own.
    base::Status st = manager_->SetStateNil();
    ASSERT_TRUE(st.ok()) << st.error().Text();
    st = manager_->SetNewDesiredState(f.desired());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    st = manager_->SetInternalState(f.internal());
    ASSERT_TRUE(st.ok()) << st.error().Text();
    if (rs) {
      st = manager_->SetReconciliationState(*rs);
      ASSERT_TRUE(st.ok()) << st.error().Text();
    }
  }
  agent_state::PublicState State() {
    auto s = manager_->GetState();
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : agent_state::PublicState{};
  }
  agent_state::InternalState Internal() { return State().InternalState.value_or(agent_state::InternalState{}); }
  // The stored live information of a node id, if any.
  std::optional<agent_state::VireloSlotLiveInfo> Live(int64_t nodeId) {
    agent_state::InternalState in = Internal();
    if (!in.SlotLiveInfoPerNodeId) return std::nullopt;
    auto it = in.SlotLiveInfoPerNodeId->find(nodeId);
    if (it == in.SlotLiveInfoPerNodeId->end()) return std::nullopt;
    return it->second;
  }
  // The user messages stored so far, in order.
  std::vector<std::string> UserLogs() {
    std::vector<std::string> out;
    const std::string marker = "Setting user message: ";
    for (const std::string& line : capture_.Lines()) {
      auto at = line.find(marker);
      if (at != std::string::npos) out.push_back(line.substr(at + marker.size()));
    }
    return out;
  }
  // The slot of a node id in the stored configuration.
  config_virelo::SlotPtr Slot(int64_t nodeId) {
    config_virelo::Slots s = config_virelo::GetAllSlots(Internal().ConfigIni).FilterByNodeId(nodeId);
    EXPECT_EQ(s.size(), 1u) << "node id " << nodeId;
    return s.empty() ? nullptr : s[0];
  }

  base::LogCapture capture_{base::LogLevel::Debug};
  base::FakeClock clock_;
  base::FakeSleeper sleeper_{&clock_};
  state_manager::testing::Group group_;
  std::shared_ptr<state_manager::StateManager> manager_;
  std::shared_ptr<BaseActor> actor_;
  // The sinks of actor_ (none: the real factory); a fixture that fakes them
  // sets this before ToolkitTest::SetUp.
  std::shared_ptr<sinks::SinkFactory> actorSinks_;
  // The resolver of the service-discovery name (none: the host's); set like
  // actorSinks_.
  HostResolver actorResolve_;
  FakeFollowers followers_;
  agent_state::LogicalClock next_id_ = 10;

 private:
  bool reconciliation_;
};

}  // namespace merrow::base_actor::testing
