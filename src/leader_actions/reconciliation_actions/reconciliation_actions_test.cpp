/*
 * Tests the walk over a list of actors with scripted ones, and then the real list on a real
 * toolkit object. The scripted actors write to one shared frame, as the real ones share a toolkit,
 * so a test can see the progress at the moment of each decision and message. The table of names
 * and weights serves both parts: it drives the scripted walk and is compared with the real list,
 * so a change to the list must be made in the table and in the expected progress column too.
 */
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "leader_actions/reconciliation_actions/actor.h"
#include "leader_actions/reconciliation_actions/ordered_actors.h"
#include "state_manager/testing/group.h"

namespace merrow::reconciliation_actions {
namespace {

// What the shared toolkit object records: the progress and every message.
struct SharedFrame {
  uint8_t progress = 0;
  std::vector<std::string> userLog;  // "<progress>: <message>"
  std::vector<std::string> developerLog;
  bool failState = false;
};

// An actor whose decision, output and side effect are set by the test. It records the progress in
// force when it is consulted; -1 means that it was not consulted at all.
class FakeActor : public ReconciliationActor {
 public:
  FakeActor(std::string name, uint8_t weight, SharedFrame* frame) : name_(std::move(name)), weight_(weight), f_(frame) {}
  std::string GetActorName() const override { return name_; }
  base::Result<agent_state::PublicState> GetState() const override {
    if (f_->failState) return base::Error("raft down");
    return agent_state::PublicState{};
  }
  uint8_t GetTimeWeight() const override { return weight_; }
  bool IsActionRequired(const agent_state::PublicState&) override {
    progressSeen = f_->progress;
    return required;
  }
  void LogToDeveloper(const std::string& m) override { f_->developerLog.push_back(m); }
  void LogToUser(const std::string& m) override { f_->userLog.push_back(std::to_string(f_->progress) + ": " + m); }
  base_actor::ActionOutput PerformAction() override {
    // The hook runs inside the action, before the output is returned, so an interrupt sent from it
    // arrives while the actor is still at work.
    if (onAct) onAct();
    return output;
  }
  void SetTimeProgressSoFar(uint8_t p) override { f_->progress = p; }

  bool required = false;
  base_actor::ActionOutput output;
  std::function<void()> onAct;
  int progressSeen = -1;

 private:
  std::string name_;
  uint8_t weight_;
  SharedFrame* f_;
};

// The order and weights of the full list: its progress column is what users see.
const std::vector<std::pair<std::string, uint8_t>> kTable = {
    {"RollingRestartAgentActor", 2}, {"RestartDisconnectedSlotsActor", 2}, {"ReregisterWithConsulActor", 1},
    {"RequestNewVmsActor", 2}, {"RollingRestartAgentActor", 2}, {"SoftwareUpDowngradeNewVmsActor", 3},
    {"InstallNewVireloActor", 3}, {"StartInitialActor", 2}, {"PrepareRestoreBackupActor", 3},
    {"RestoreBackupActor", 3}, {"PostInitActor", 1}, {"RestartMgmdsActor", 1}, {"ChangeIdleSlotsMgmdsActor", 1},
    {"ChangeActiveSlotsMgmdsActor", 1}, {"DeactivateSlotsMgmdsActor", 1}, {"DeactivateDisconnectedSlotsActor", 1},
    {"ChangeIdleSlotsActor", 1}, {"RollingRestartActor", 5}, {"ChangeActiveSlotsActor", 1},
    {"DeactivateSlotsActor", 1}, {"GrantBenchmarkingPrivilegesActor", 1}, {"ConfigureBenchFilesActor", 1},
    {"CreateBackupActor", 3}, {"DeleteBackupActor", 1}, {"StopClusterActor", 1}, {"DeregisterWithConsulActor", 1},
    {"DiscardOldVmsActor", 2}, {"CleanupStateActor", 1}};

class WalkTest : public ::testing::Test {
 protected:
  // Puts the same objects in both lists: fakes_ keeps the concrete type for scripting, and list_
  // is what the walk takes. It appends, so a second call needs both lists cleared first.
  void Build(const std::vector<std::pair<std::string, uint8_t>>& table) {
    for (const auto& [name, w] : table) {
      auto a = std::make_shared<FakeActor>(name, w, &frame_);
      fakes_.push_back(a);
      list_.push_back(a);
    }
  }
  WalkResult Walk() { return RunAllActions(log_, list_, interrupt_); }

  base::LoggerPtr log_ = base::Logger::NewNop();
  SharedFrame frame_;
  std::vector<std::shared_ptr<FakeActor>> fakes_;
  ActorList list_;
  InterruptQueue interrupt_{1};
};

TEST_F(WalkTest, NoActorActsProgressColumnAndFinalMessage) {
  Build(kTable);
  for (auto& a : fakes_) a->required = false;
  WalkResult r = Walk();
  ASSERT_TRUE(r.status.ok());
  EXPECT_FALSE(r.interrupted);
  EXPECT_TRUE(r.acted.empty());
  std::vector<int> seen;
  for (auto& a : fakes_) seen.push_back(a->progressSeen);
  // Each value is the sum of the weights before the actor, times 100, divided by 48 with the
  // remainder dropped. The second actor has 2 before it and shows 200 / 48 = 4, and the last has
  // 47 and shows 97.
  EXPECT_EQ(seen, (std::vector<int>{0, 4, 8, 10, 14, 18, 25, 31, 35, 41, 47, 50, 52, 54, 56, 58, 60, 62, 72, 75, 77,
                                    79, 81, 87, 89, 91, 93, 97}));
  EXPECT_EQ(frame_.userLog, (std::vector<std::string>{"100: Successfully ran all actions to reach the desired state"}));
}

TEST_F(WalkTest, ActorsThatActAreNamedAndGiveTheirUserMessage) {
  Build({{"A", 1}, {"B", 1}, {"C", 2}});
  fakes_[0]->required = true;
  fakes_[0]->output = {"did A", std::nullopt};
  fakes_[2]->required = true;  // an empty message is still stored
  WalkResult r = Walk();
  ASSERT_TRUE(r.status.ok());
  EXPECT_EQ(r.acted, (std::vector<std::string>{"A", "C"}));
  // The weights add up to 4. A starts at 0, and C has 2 before it and so reports at 50. B does not
  // act and leaves no line, but its weight still counts.
  EXPECT_EQ(frame_.userLog,
            (std::vector<std::string>{"0: did A", "50: ", "100: Successfully ran all actions to reach the desired state"}));
}

TEST_F(WalkTest, FirstFailureEndsTheWalkWithBothMessages) {
  Build({{"A", 1}, {"B", 1}, {"C", 1}});
  fakes_[1]->required = true;
  // The wrapped error gives two texts: the part before "; reason:" goes to the user and the whole
  // to the developer. B reports at 100 / 3 = 33, and it is listed as having acted although it
  // failed.
  fakes_[1]->output = {"", base::Errorf("failed polling current VMs; reason: %w", base::Error("timeout"))};
  fakes_[2]->required = true;
  WalkResult r = Walk();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Text(), "reconciliation actor B failed; reason: failed polling current VMs; reason: timeout");
  EXPECT_EQ(r.acted, (std::vector<std::string>{"B"}));
  EXPECT_EQ(fakes_[2]->progressSeen, -1);  // not consulted
  EXPECT_EQ(frame_.userLog, (std::vector<std::string>{"33: failed polling current VMs"}));
  EXPECT_EQ(frame_.developerLog, (std::vector<std::string>{"failed polling current VMs; reason: timeout"}));
}

TEST_F(WalkTest, StateReadFailureCountsAsTheActorsFailure) {
  Build({{"A", 1}});
  frame_.failState = true;
  WalkResult r = Walk();
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Text(), "reconciliation actor A failed; reason: failed to get state; reason: raft down");
  // The state is read before the actor decides, so an actor whose read fails is named in the error
  // but does not count as having acted.
  EXPECT_TRUE(r.acted.empty());
}

TEST_F(WalkTest, InterruptIsSeenOnlyBetweenActors) {
  struct Case {
    const char* name;
    int interruptDuring;  // index of the acting actor that receives the interrupt
    bool lastFails;
    std::vector<std::string> acted;
  };
  const Case cases[] = {
      {"during the first actor", 0, false, {"A"}},
      {"during the last actor, instead of the final message", 2, false, {"A", "C"}},
      {"during a failing last actor, no error", 2, true, {"A", "C"}},
  };
  for (const Case& c : cases) {
    // The frame is reset in place, because the actors hold a pointer to it. The old actors are
    // dropped before new ones are built, otherwise the list would grow from case to case.
    frame_ = {};
    fakes_.clear();
    list_.clear();
    Build({{"A", 1}, {"B", 1}, {"C", 1}});
    fakes_[0]->required = true;
    fakes_[2]->required = true;
    // The interrupt takes precedence over the failure of the same actor: the walk reports itself
    // as interrupted with an ok status, and the error is not returned.
    if (c.lastFails) fakes_[2]->output.DeveloperError = base::Error("bad");
    fakes_[c.interruptDuring]->onAct = [this] { interrupt_.TrySend(true); };
    WalkResult r = Walk();
    EXPECT_TRUE(r.interrupted) << c.name;
    EXPECT_TRUE(r.status.ok()) << c.name;
    EXPECT_EQ(r.acted, c.interruptDuring == 0 ? std::vector<std::string>{"A"} : c.acted) << c.name;
    for (const auto& line : frame_.userLog) EXPECT_EQ(line.find("Successfully"), std::string::npos) << c.name;
    // The walk must consume the interrupt. A value left behind would stop the next walk, here that
    // of the next case, after its first actor.
    EXPECT_FALSE(interrupt_.TryReceive().has_value()) << c.name;  // the value was taken
  }
}

TEST(Progress, SixteenBitArithmeticWithRemainderDropped) {
  EXPECT_EQ(Progress(0, 48), 0);
  EXPECT_EQ(Progress(47, 48), 97);
  EXPECT_EQ(Progress(48, 48), 100);
  EXPECT_EQ(Progress(200, 250), 80);  // 20000 does not fit 8 bits
}

// The real list on the real toolkit object: the table's names and weights,
// and a walk that ends with the final message at 100 percent.
TEST(OrderedActors, FullTableAndAWalkOverIt) {
  state_manager::testing::Group group;
  ASSERT_TRUE(group.Start(1).ok());
  auto manager = group.SharedManager(1);
  auto base = std::make_shared<base_actor::BaseActor>(
      base_actor::testing::TestParts(base::Logger::NewNop(), manager, true, base::RealClock(), base::RealSleeper()));
  // No resource manager is passed, so this walk must succeed without an actor needing one, and the
  // state of the fresh group has to stay free of hosts to request or discard.
  ActorList list = InitialiseOrderedActors(base, nullptr);
  std::vector<std::pair<std::string, uint8_t>> got;
  for (const auto& a : list) got.emplace_back(a->GetActorName(), a->GetTimeWeight());
  EXPECT_EQ(got, kTable);
  // Compares the pointers, not the names, which are equal for these two places.
  EXPECT_NE(list[0], list[4]);  // two separate objects of one type

  InterruptQueue interrupt(1);
  WalkResult r = RunAllActions(base::Logger::NewNop(), list, interrupt);
  ASSERT_TRUE(r.status.ok()) << r.status.error().Text();
  auto state = manager->GetState();
  ASSERT_TRUE(state.ok());
  // The real toolkit puts the progress in front of the message, which the scripted actors only
  // imitate with a plain number. The text is read back from the replicated state, so this also
  // shows that the final message was stored there.
  EXPECT_EQ(state->CurrentUserLog,
            "[\U0001F54A\uFE0F Reconciliated 100%]: Successfully ran all actions to reach the desired state");
}

}  // namespace
}  // namespace merrow::reconciliation_actions
