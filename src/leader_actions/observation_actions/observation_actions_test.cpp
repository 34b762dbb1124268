#include <gtest/gtest.h>

#include "base/format.h"
#include "leader_actions/observation_actions/actor.h"

namespace merrow::observation_actions {
namespace {

struct Frame {
  uint8_t progress = 0;
  std::vector<std::string> userLog;
  std::vector<std::string> developerLog;
};

class FakeActor : public ObservationActor {
 public:
  FakeActor(std::string name, uint8_t weight, Frame* f) : name_(std::move(name)), weight_(weight), f_(f) {}
  std::string GetActorName() const override { return name_; }
  uint8_t GetTimeWeight() const override { return weight_; }
  void LogToDeveloper(const std::string& m) override { f_->developerLog.push_back(m); }
  void LogToUser(const std::string& m) override { f_->userLog.push_back(std::to_string(f_->progress) + ": " + m); }
  base_actor::ActionOutput PerformAction() override {
    if (onAct) onAct();
    ++runs;
    return output;
  }
  void SetTimeProgressSoFar(uint8_t p) override { f_->progress = p; }

  base_actor::ActionOutput output;
  std::function<void()> onAct;
  int runs = 0;

 private:
  std::string name_;
  uint8_t weight_;
  Frame* f_;
};

class PassTest : public ::testing::Test {
 protected:
  // The four observation actors with their weights.
  void SetUp() override {
    for (auto [n, w] : std::vector<std::pair<const char*, uint8_t>>{{"SyncVmManagerActor", 3},
                                                                      {"PingMerrowsActor", 3},
                                                                      {"GetInstalledVireloVersionActor", 3},
                                                                      {"CheckSlotStatesActor", 1}}) {
      fakes_.push_back(std::make_shared<FakeActor>(n, w, &frame_));
      list_.push_back(fakes_.back());
    }
  }
  base::LoggerPtr log_ = base::Logger::NewNop();
  Frame frame_;
  std::vector<std::shared_ptr<FakeActor>> fakes_;
  ActorList list_;
  InterruptQueue interrupt_{1};
};

TEST_F(PassTest, EveryActorActsWithItsProgressPrefix) {
  for (size_t i = 0; i < fakes_.size(); ++i) fakes_[i]->output.UserMessage = "m" + std::to_string(i);
  PassResult r = RunAllActions(log_, list_, interrupt_);
  ASSERT_TRUE(r.status.ok());
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(frame_.userLog, (std::vector<std::string>{"0: m0", "30: m1", "60: m2", "90: m3",
                                                      "100: Successfully ran through all observational actions"}));
}

TEST_F(PassTest, FailureStopsThePass) {
  fakes_[1]->output.DeveloperError = base::Errorf("failed pinging; reason: %w", base::Error("refused"));
  PassResult r = RunAllActions(log_, list_, interrupt_);
  ASSERT_FALSE(r.status.ok());
  EXPECT_EQ(r.status.error().Text(), "observational actor PingMerrowsActor failed; reason: failed pinging; reason: refused");
  EXPECT_EQ(fakes_[2]->runs, 0);
  EXPECT_EQ(frame_.userLog, (std::vector<std::string>{"0: ", "30: failed pinging"}));
  EXPECT_EQ(frame_.developerLog, (std::vector<std::string>{"failed pinging; reason: refused"}));
}

TEST_F(PassTest, InterruptBetweenActorsButNotAfterTheLast) {
  fakes_[0]->onAct = [this] { interrupt_.TrySend(true); };
  PassResult r = RunAllActions(log_, list_, interrupt_);
  EXPECT_TRUE(r.interrupted);
  EXPECT_EQ(fakes_[1]->runs, 0);

  fakes_[0]->onAct = nullptr;
  fakes_[3]->onAct = [this] { interrupt_.TrySend(true); };
  r = RunAllActions(log_, list_, interrupt_);
  EXPECT_FALSE(r.interrupted);
  EXPECT_EQ(frame_.userLog.back(), "100: Successfully ran through all observational actions");
}

}  // namespace
}  // namespace merrow::observation_actions
