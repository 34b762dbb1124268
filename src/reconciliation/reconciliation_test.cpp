#include "reconciliation/reconciliation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "agent_started/agent_started.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "base/json.h"
#include "configuration/configuration.h"
#include "follower_actions/follower_actions.h"
#include "http_client/http_client.h"
#include "http_client/testing/fake_management_service.h"
#include "management_double.h"
#include "sinks/sink_factory.h"
#include "state_manager/testing/group.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace merrow::reconciliation {
namespace {

using namespace std::chrono_literals;

using http_client::DesiredStateReply;
using http_client::testing::FakeManagementService;

class AlwaysReachable final : public agent_state::HostDialer {
 public:
  base::Status DialAndClose(const std::string&, base::TimePoint) override { return base::Ok(); }
};

// Virtual time that still lets other threads run: each sleep moves the
// clock by what was asked and takes a millisecond of real time.
class SteppingSleeper final : public base::Sleeper {
 public:
  explicit SteppingSleeper(base::FakeClock* clock) : clock_(clock) {}
  bool Sleep(base::Duration d, const base::Context* ctx) override {
    if (ctx && ctx->Done()) return false;
    if (hold && d == *hold && ctx) {
      // Held until the context ends.
      while (!ctx->Done()) std::this_thread::sleep_for(1ms);
      return false;
    }
    std::this_thread::sleep_for(1ms);
    clock_->Advance(d);
    std::lock_guard l(mu_);
    slept.push_back(d);
    return !(ctx && ctx->Done());
  }
  std::mutex mu_;
  std::vector<base::Duration> slept;
  // Sleeps of this length (with a context) last until the context ends.
  std::optional<base::Duration> hold;

 private:
  base::FakeClock* clock_;
};

// Returns at once, running `on_sleep` first: the pauses of the
// management-service client between attempts.
class HookedSleeper final : public base::Sleeper {
 public:
  bool Sleep(base::Duration, const base::Context*) override {
    if (on_sleep) on_sleep();
    return true;
  }
  std::function<void()> on_sleep;
};

// An actor in the place of another: same name, weight, messages and
// progress, never any work.
class StandAside final : public reconciliation_actions::ReconciliationActor {
 public:
  explicit StandAside(std::shared_ptr<reconciliation_actions::ReconciliationActor> actor) : actor_(std::move(actor)) {}
  std::string GetActorName() const override { return actor_->GetActorName(); }
  base::Result<agent_state::PublicState> GetState() const override { return actor_->GetState(); }
  uint8_t GetTimeWeight() const override { return actor_->GetTimeWeight(); }
  bool IsActionRequired(const agent_state::PublicState&) override { return false; }
  void LogToDeveloper(const std::string& message) override { actor_->LogToDeveloper(message); }
  void LogToUser(const std::string& message) override { actor_->LogToUser(message); }
  base_actor::ActionOutput PerformAction() override { return {}; }
  void SetTimeProgressSoFar(uint8_t progress) override { actor_->SetTimeProgressSoFar(progress); }

 private:
  std::shared_ptr<reconciliation_actions::ReconciliationActor> actor_;
};

// Lets the worker go and waits, in real time, until no task holds its
// toolkit objects any more. A fan-out returns at its first failed host while
// the other hosts' tasks go on with the toolkit, and through it with the
// test's state manager, clock and sleeper.
bool ReleaseAndAwaitTasks(std::shared_ptr<ReconciliationWorker>& worker) {
  const std::vector<std::weak_ptr<base_actor::BaseActor>> bases = worker->BaseActors();
  worker.reset();
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (const auto& base : bases) {
    while (!base.expired()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  return true;
}

class WorkerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override {
    state_manager::testing::Group::Options o;
    o.dialer = std::make_shared<AlwaysReachable>();
    group_ = std::make_unique<state_manager::testing::Group>(o);
    ASSERT_TRUE(group_->Start(1).ok());
    manager_ = group_->SharedManager(1);
    // The heartbeat and the observation of the managed hosts run in the
    // background of every phase.
    service_->post_current_state.Always(base::Ok());
    service_->get_current_vms.Always(
        http_client::CurrentVmsReply{agent_state::Vms{}, agent_state::ReconciliationState::AT_DESIRED_STATE});
    Options wo;
    wo.dialer = std::make_shared<AlwaysReachable>();
    auto w =
        New(capture_.logger(), manager_, service_, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), clock_, sleeper_, wo);
    ASSERT_TRUE(w.ok());
    worker_ = *w;
    // The worker itself is under test here: its actors stand aside.
    for (auto& actor : worker_->ReconciliationActors()) {
      actor = std::make_shared<StandAside>(actor);
    }
  }
  void TearDown() override {
    // Every task the worker started has ended before the state goes away.
    EXPECT_TRUE(testing::Eventually([&] {
      return Count("Starting loop to poll new desired state") == Count("Received signal to stop polling") &&
             Count("Starting loop to heartbeat public state") == Count("Received signal to stop heartbeating");
    }));
    if (worker_) {
      EXPECT_TRUE(ReleaseAndAwaitTasks(worker_)) << "a task of an action still runs at the end of the test";
    }
  }
  // The desired states on offer, one per fetch; the last stays on offer.
  void Offer(std::vector<DesiredStateReply> offers) {
    service_->get_desired_state.Clear();
    for (size_t i = 0; i + 1 < offers.size(); ++i) service_->get_desired_state.Then(offers[i]);
    if (!offers.empty()) service_->get_desired_state.Always(offers.back());
  }
  // The last lines of the log, for a failure's message.
  std::string Tail() {
    auto lines = capture_.Lines();
    std::string out;
    for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) out += lines[i] + "\n";
    return out;
  }
  size_t Count(std::string_view needle) {
    auto lines = capture_.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

  base::LogCapture capture_{base::LogLevel::Debug};
  base::FakeClock clock_;
  SteppingSleeper sleeper_{&clock_};
  std::shared_ptr<FakeManagementService> service_ = std::make_shared<FakeManagementService>();
  std::unique_ptr<state_manager::testing::Group> group_;
  std::shared_ptr<state_manager::StateManager> manager_;
  std::shared_ptr<ReconciliationWorker> worker_;
};

// Valid on its own and for a first start.
agent_state::DesiredState FirstState() {
  auto d = agent_state::testing::ValidDesiredState();
  d.NumTotalMysqldSlots = 10;
  d.NumTotalApiSlots = 16;
  return d;
}

TEST_F(WorkerTest, JudgeOfOfferedStates) {
  agent_state::DesiredState valid = FirstState();
  valid.Id = 5;
  // Valid on its own, but too few MySQL-server slots to start a cluster.
  agent_state::DesiredState badStart = agent_state::testing::ValidDesiredState();
  badStart.Id = 8;
  agent_state::DesiredState zero = valid;
  zero.Id = 0;
  agent_state::DesiredState invalid = valid;
  invalid.Id = 6;
  invalid.VireloVersion = "a/b";
  struct Case {
    const char* name;
    http_client::DesiredStateReply reply;
    bool failDecline;
    std::string wantError;  // empty: no error
    std::optional<agent_state::LogicalClock> wantState;
    std::vector<agent_state::LogicalClock> wantDeclined;
  };
  const std::string badBody =
      "failed unmarshaling new desired state, but managed to extract the Id '7'; declining this state via the Id "
      "now; reason: bad body";
  const Case cases[] = {
      {"fetch failed, no Id", {std::nullopt, 0, base::Error("refused")}, false, "refused", std::nullopt, {}},
      {"unreadable body with a readable Id", {std::nullopt, 7, base::Error("bad body")}, false, badBody, std::nullopt, {7}},
      {"failed decline of an unreadable body",
       {std::nullopt, 7, base::Error("bad body")},
       true,
       "failed declining state; reason: service down; initial error: " + badBody,
       std::nullopt,
       {7}},
      {"null", {std::nullopt, 0, base::Ok()}, false, "did not receive a desired state", std::nullopt, {}},
      {"Id 0 with no current state is the old Id", {zero, 0, base::Ok()}, false, "", std::nullopt, {}},
      {"invalid", {invalid, 6, base::Ok()}, false, "new desired state is invalid; reason: ", std::nullopt, {6}},
      {"invalid, failed decline", {invalid, 6, base::Ok()}, true, "service down", std::nullopt, {6}},
      {"invalid reconfiguration, also without internal state",
       {badStart, 8, base::Ok()},
       false,
       "reconfiguration to new desired state is invalid; reason: we need at least 10 mysqld slots",
       std::nullopt,
       {8}},
      {"invalid reconfiguration, failed decline",
       {badStart, 8, base::Ok()},
       true,
       "failed declining state; reason: service down; initial error: reconfiguration to new desired state is invalid",
       std::nullopt,
       {8}},
      {"valid and new", {valid, 5, base::Ok()}, false, "", 5, {}},
  };
  for (const Case& c : cases) {
    Offer({c.reply});
    service_->decline_desired_state.Clear();
    service_->decline_desired_state.Always(c.failDecline ? base::Status(base::Error("service down")) : base::Ok());
    auto r = worker_->getValidDesiredState();
    if (c.wantError.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Text();
      EXPECT_EQ(r->has_value(), c.wantState.has_value()) << c.name;
      if (*r && c.wantState) {
        EXPECT_EQ((*r)->Id, *c.wantState) << c.name;
      }
    } else {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(r.error().Text().rfind(c.wantError, 0), 0u) << c.name << ": " << r.error().Text();
    }
    std::vector<agent_state::LogicalClock> declinedIds;
    for (auto& [id, reason] : service_->decline_desired_state.Calls()) {
      declinedIds.push_back(id);
      if (!c.wantError.empty() && !c.failDecline) {
        EXPECT_EQ(reason, r.error().Text()) << c.name;
      }
    }
    EXPECT_EQ(declinedIds, c.wantDeclined) << c.name;
  }

  // Once a desired state is set: the same Id is accepted once more while
  // this worker has not seen an acceptance of it succeed (it was set by an
  // earlier leader here), until one does; then it is ignored, and nothing
  // is sent. Id 0 is declined.
  ASSERT_TRUE(manager_->SetNewDesiredState(valid).ok());
  Offer({{valid, 5, base::Ok()}});
  service_->decline_desired_state.Clear();
  service_->decline_desired_state.Always(base::Ok());
  service_->accept_desired_state.Then(base::Status(base::Error("service down"))).Then(base::Ok());
  auto failed = worker_->getValidDesiredState();
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Text(), "failed accepting desired state with id '5' again; reason: service down");
  for (int i = 0; i < 2; ++i) {
    auto same = worker_->getValidDesiredState();
    ASSERT_TRUE(same.ok());
    EXPECT_FALSE(same->has_value());
  }
  EXPECT_EQ(service_->accept_desired_state.Calls(),
            (std::vector<std::tuple<agent_state::LogicalClock>>{{5}, {5}}));
  EXPECT_EQ(Count("Received desired state with old id '5'; ignoring this"), 1u);
  Offer({{zero, 0, base::Ok()}});
  auto z = worker_->getValidDesiredState();
  ASSERT_FALSE(z.ok());
  EXPECT_EQ(z.error().Text(), "desired state Id can only be 0 if we have never set one before");
  auto declined = service_->decline_desired_state.Calls();
  ASSERT_EQ(declined.size(), 1u);
  EXPECT_EQ(declined[0], std::make_tuple(agent_state::LogicalClock{0}, z.error().Text()));
}

TEST_F(WorkerTest, HeartbeatEveryFiveSecondsUntilStopped) {
  for (bool detached : {false, true}) {
    config_.Set(configuration::DETACHED_FROM_VIRELO, detached);
    service_->post_current_state.Clear();
    service_->post_current_state.Always(base::Ok());
    sleeper_.slept.clear();
    auto stop = base::Context::WithCancel(base::Context::Background());
    std::thread t([&] { worker_->heartbeatCurrentStateForTest(stop); });
    ASSERT_TRUE(testing::Eventually([&] { return service_->post_current_state.CallCount() >= 3; }));
    stop->Cancel();
    t.join();
    std::lock_guard l(sleeper_.mu_);
    for (auto d : sleeper_.slept) EXPECT_EQ(d, detached ? base::Duration(2s) : base::Duration(5s));
    // One post at once, then one after each full pause.
    EXPECT_GE(service_->post_current_state.CallCount(), sleeper_.slept.size());
  }
  config_.Set(configuration::DETACHED_FROM_VIRELO, false);
}

// The state changes between the judge and the idle phase's apply, so that
// the offered state is no longer valid: it is neither accepted nor declined,
// and the idle phase goes on waiting.
TEST_F(WorkerTest, IdlePhaseNeitherAcceptsNorDeclinesAStateThatTurnedInvalid) {
  agent_state::DesiredState offered = FirstState();
  offered.Id = 5;
  agent_state::DesiredState newer = FirstState();
  newer.Id = 9;
  // The state changes during the first fetch.
  service_->get_desired_state
      .Then([&] {
        EXPECT_TRUE(manager_->SetNewDesiredState(newer).ok());
        return DesiredStateReply{offered, 5, base::Ok()};
      })
      .Always(DesiredStateReply{std::nullopt, 0, base::Error("no reply")});
  InterruptQueue interrupt(1);
  ReconciliationWorker::RunResult r;
  std::thread idle([&] { r = worker_->observeWhilstNotWorking(interrupt); });
  const bool seen = testing::Eventually(
      [&] { return Count("Failed setting the new desired state because it is not valid anymore") == 1; });
  interrupt.Send(true);
  idle.join();
  ASSERT_TRUE(seen);
  EXPECT_TRUE(r.interrupted);
  EXPECT_TRUE(r.status.ok());
  EXPECT_EQ(service_->accept_desired_state.CallCount(), 0u);
  EXPECT_EQ(service_->decline_desired_state.CallCount(), 0u);
  auto s = manager_->GetState();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DesiredState->Id, 9u);
}

// The idle phase ends while the poller still has a state to hand over (the
// slot is full): the poller gives the hand-over up and ends; the pending
// state is neither accepted nor declined.
TEST_F(WorkerTest, IdlePhaseEndingReleasesAPollerWaitingToHandOver) {
  agent_state::DesiredState first = FirstState();
  first.Id = 5;
  agent_state::DesiredState next = FirstState();
  next.Id = 6;
  Offer({{first, 5, base::Ok()}, {next, 6, base::Ok()}});
  // Hold the acceptance of the first state until the poller has judged the
  // next one twice: once into the slot, once more for a slot that is full.
  service_->accept_desired_state.Then([&](agent_state::LogicalClock) {
    EXPECT_TRUE(testing::Eventually(
        [&] { return Count("A potential reconfiguration to the new desired state is also valid") >= 3; }));
    return base::Ok();
  });
  InterruptQueue interrupt(1);
  ReconciliationWorker::RunResult r = worker_->observeWhilstNotWorking(interrupt);
  EXPECT_FALSE(r.interrupted);
  EXPECT_TRUE(r.status.ok()) << r.status.error().Text();
  EXPECT_TRUE(
      testing::Eventually([&] { return Count("Received signal to stop polling new desired state") == 1; }));
  EXPECT_EQ(service_->accept_desired_state.Calls(), (std::vector<std::tuple<agent_state::LogicalClock>>{{5}}));
  EXPECT_EQ(service_->decline_desired_state.CallCount(), 0u);
}

// A fault that escapes an actor is logged with its stack trace, counted as a
// run and passed on out of Run; the run's heartbeat still stops (TearDown).
TEST_F(WorkerTest, FaultEscapingAnActorIsCountedAndPassedOn) {
  class FaultyActor final : public reconciliation_actions::ReconciliationActor {
   public:
    std::string GetActorName() const override { return "StartInitialActor"; }
    base::Result<agent_state::PublicState> GetState() const override { return agent_state::PublicState{}; }
    uint8_t GetTimeWeight() const override { return 2; }
    bool IsActionRequired(const agent_state::PublicState&) override { throw std::runtime_error("actor fault"); }
    void LogToDeveloper(const std::string&) override {}
    void LogToUser(const std::string&) override {}
    base_actor::ActionOutput PerformAction() override { return {}; }
    void SetTimeProgressSoFar(uint8_t) override {}
  };
  worker_->ReconciliationActors()[7] = std::make_shared<FaultyActor>();
  ASSERT_TRUE(manager_->SetNewDesiredState(FirstState()).ok());
  InterruptQueue interrupt(1);
  EXPECT_THROW(worker_->Run(interrupt), std::runtime_error);
  auto s = manager_->GetState();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->InternalState.has_value());
  EXPECT_EQ(s->InternalState->ReconciliationIterationsForDesiredState, 1);
  EXPECT_EQ(Count("Caught a panic when running reconciliation actions;"), 1u);
  EXPECT_TRUE(capture_.Contains("actor fault"));
  EXPECT_TRUE(capture_.Contains("stacktrace:"));
}

// From an offered desired state to its acceptance, one walk, the attempts
// used up (ERROR_STATE), a re-offer of the same state ignored, and an
// interrupt that leaves no task behind (checked in TearDown).
TEST_F(WorkerTest, RunAcceptsWalksAndRestsUntilInterrupted) {
  config_.SetInt("general.num-reconciliation-attempts", 1);
  agent_state::DesiredState valid = FirstState();
  Offer({{valid, valid.Id, base::Ok()}});
  service_->accept_desired_state.Then(base::Ok());
  InterruptQueue interrupt(1);
  base::Status result = base::Error("not run");
  std::thread runner([&] { result = worker_->Run(interrupt); });
  bool rested = testing::Eventually(
      [&] {
        auto s = manager_->GetState();
        return s.ok() && s->ReconciliationState == agent_state::ReconciliationState::ERROR_STATE &&
               Count("Received desired state with old id") >= 1;
      },
      20s);
  interrupt.Send(true);
  runner.join();
  ASSERT_TRUE(rested);
  EXPECT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(service_->accept_desired_state.Calls(),
            (std::vector<std::tuple<agent_state::LogicalClock>>{{valid.Id}}));
  EXPECT_EQ(service_->decline_desired_state.CallCount(), 0u);
  auto s = manager_->GetState();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->InternalState.has_value());
  EXPECT_EQ(s->InternalState->ReconciliationIterationsForDesiredState, 1u);
  // The walk ended with its final message; observation passes may have
  // stored theirs since.
  EXPECT_EQ(Count("Setting user message: [\U0001F54A\uFE0F Reconciliated 100%]: Successfully ran all actions to reach "
                  "the desired state"),
            1u);
  EXPECT_GE(Count("Received desired state with old id"), 1u);
  EXPECT_GT(service_->post_current_state.CallCount(), 0u);
}

// An actor that always has work and always fails at it.
class FailingActor final : public reconciliation_actions::ReconciliationActor {
 public:
  std::string GetActorName() const override { return "StartInitialActor"; }
  base::Result<agent_state::PublicState> GetState() const override { return agent_state::PublicState{}; }
  uint8_t GetTimeWeight() const override { return 2; }
  bool IsActionRequired(const agent_state::PublicState&) override { return true; }
  void LogToDeveloper(const std::string&) override {}
  void LogToUser(const std::string&) override {}
  base_actor::ActionOutput PerformAction() override { return {"", base::Error("actor failed")}; }
  void SetTimeProgressSoFar(uint8_t) override {}
};

// A failed acceptance fails the run, but Run goes on: after a pause the
// next poll finds the taken state current without a successful acceptance
// and sends it again, once; one heartbeat task posts throughout.
TEST_F(WorkerTest, AFailedAcceptanceIsSentAgainAfterAPauseAndRunKeepsGoing) {
  config_.SetInt("general.num-reconciliation-attempts", 1);
  agent_state::DesiredState valid = FirstState();
  Offer({{valid, valid.Id, base::Ok()}});
  service_->accept_desired_state.Then(base::Status(base::Error("service down"))).Always(base::Ok());
  InterruptQueue interrupt(1);
  base::Status result = base::Error("not run");
  std::thread runner([&] { result = worker_->Run(interrupt); });
  const bool accepted = testing::Eventually(
      [&] {
        return service_->accept_desired_state.CallCount() == 2 &&
               Count("Received desired state with old id") >= 2;
      },
      30s);
  interrupt.Send(true);
  runner.join();
  ASSERT_TRUE(accepted) << Tail();
  EXPECT_TRUE(result.ok()) << result.error().Text();
  EXPECT_EQ(service_->accept_desired_state.Calls(),
            (std::vector<std::tuple<agent_state::LogicalClock>>{{valid.Id}, {valid.Id}}));
  EXPECT_EQ(Count("Failed during a reconciliation run; starting a new run in 8s; reason: failed running through all "
                  "observation actions: service down"),
            1u);
  EXPECT_EQ(Count("is current, but no acceptance of it was seen to succeed; accepting it again"), 1u);
  EXPECT_EQ(Count("Starting loop to heartbeat public state"), 1u);
  auto s = manager_->GetState();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DesiredState->Id, valid.Id);
}

// Walks that fail are paced: 8 s, 16 s, 32 s ... between runs, one heartbeat
// task for them all; a new desired state offered during a pause is taken at
// once and ends the pause.
TEST_F(WorkerTest, FailedWalksArePacedAndANewDesiredStateEndsThePause) {
  config_.SetInt("general.num-reconciliation-attempts", 100);
  worker_->ReconciliationActors()[0] = std::make_shared<FailingActor>();
  agent_state::DesiredState first = FirstState();
  ASSERT_TRUE(manager_->SetNewDesiredState(first).ok());
  // Set before this worker ran, so it accepts the current state once.
  Offer({{first, first.Id, base::Ok()}});
  service_->accept_desired_state.Always(base::Ok());
  InterruptQueue interrupt(1);
  base::Status result = base::Error("not run");
  std::thread runner([&] { result = worker_->Run(interrupt); });
  const bool paced = testing::Eventually(
      [&] { return Count("The reconciliation actors failed; starting a new run in 32s") == 1; }, 30s);
  agent_state::DesiredState next = FirstState();
  next.Id = first.Id + 1;
  service_->get_desired_state.Always(DesiredStateReply{next, next.Id, base::Ok()});
  const bool taken = testing::Eventually([&] { return Count("A new desired state ends the pause") == 1; }, 30s);
  interrupt.Send(true);
  runner.join();
  ASSERT_TRUE(paced) << Tail();
  ASSERT_TRUE(taken) << Tail();
  EXPECT_TRUE(result.ok()) << result.error().Text();
  for (const char* pause : {"8s", "16s"}) {
    EXPECT_EQ(Count(std::string("The reconciliation actors failed; starting a new run in ") + pause), 1u) << pause;
  }
  EXPECT_EQ(Count("Starting loop to heartbeat public state"), 1u);
  EXPECT_EQ(service_->accept_desired_state.Calls(),
            (std::vector<std::tuple<agent_state::LogicalClock>>{{first.Id}, {next.Id}}));
  // No run started before its pause was over, except the one the new
  // desired state let go early: the walks were 8, 16 and 32 s apart.
  EXPECT_LE(Count("Starting fresh run of reconciliation worker"), 6u);
  auto s = manager_->GetState();
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->DesiredState->Id, next.Id);
}

// The pause after failures grows to five minutes and no further.
TEST_F(WorkerTest, ThePauseBetweenFailingRunsStopsGrowingAtFiveMinutes) {
  config_.SetInt("general.num-reconciliation-attempts", 100);
  worker_->ReconciliationActors()[0] = std::make_shared<FailingActor>();
  ASSERT_TRUE(manager_->SetNewDesiredState(FirstState()).ok());
  Offer({{FirstState(), FirstState().Id, base::Ok()}});
  service_->accept_desired_state.Always(base::Ok());
  InterruptQueue interrupt(1);
  std::thread runner([&] { (void)worker_->Run(interrupt); });
  const bool capped = testing::Eventually(
      [&] { return Count("The reconciliation actors failed; starting a new run in 5m0s") >= 2; }, 60s);
  interrupt.Send(true);
  runner.join();
  ASSERT_TRUE(capped) << Tail();
  EXPECT_EQ(Count("The reconciliation actors failed; starting a new run in 4m16s"), 1u);
}

// Every run posts a heartbeat at once, also a run that follows a pause
// after a failed walk. The heartbeat's own pauses are held here, so every
// post after the first is one that a run asked for.
TEST_F(WorkerTest, EveryRunPostsAHeartbeatAtOnce) {
  sleeper_.hold = ReconciliationWorker::kHeartbeatInterval;
  config_.SetInt("general.num-reconciliation-attempts", 100);
  worker_->ReconciliationActors()[0] = std::make_shared<FailingActor>();
  ASSERT_TRUE(manager_->SetNewDesiredState(FirstState()).ok());
  Offer({{FirstState(), FirstState().Id, base::Ok()}});
  service_->accept_desired_state.Always(base::Ok());
  InterruptQueue interrupt(1);
  std::thread runner([&] { (void)worker_->Run(interrupt); });
  const size_t kRuns = 4;
  const bool posted = testing::Eventually([&] {
    return Count("Starting fresh run of reconciliation worker") >= kRuns &&
           service_->post_current_state.CallCount() >= kRuns;
  });
  interrupt.Send(true);
  runner.join();
  ASSERT_TRUE(posted) << service_->post_current_state.CallCount() << " posts\n" << Tail();
  EXPECT_GE(Count("The reconciliation actors failed; starting a new run in"), kRuns - 1);
  EXPECT_LE(service_->post_current_state.CallCount(), Count("Starting fresh run of reconciliation worker"));
  EXPECT_EQ(Count("Starting loop to heartbeat public state"), 1u);
}

// A worker on an agent that does not lead posts no heartbeat and declines
// nothing: a former leader that was paused must not take the service back
// to its older state, nor decline what the real leader may take.
TEST(WorkerOffTheLead, PostsNoHeartbeatAndDeclinesNothing) {
  base::LogCapture capture(base::LogLevel::Debug);
  state_manager::testing::Group::Options go;
  go.dialer = std::make_shared<AlwaysReachable>();
  state_manager::testing::Group group(go);
  ASSERT_TRUE(group.Start(3).ok());
  const int leader = group.Leader();
  ASSERT_NE(leader, 0);
  const int follower = leader % 3 + 1;
  std::shared_ptr<state_manager::StateManager> manager = group.SharedManager(follower);
  auto service = std::make_shared<FakeManagementService>();
  base::FakeClock clock;
  SteppingSleeper sleeper(&clock);
  Options wo;
  wo.dialer = std::make_shared<AlwaysReachable>();
  const auto sinks = std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper());
  auto worker = New(capture.logger(), manager, service, sinks, clock, sleeper, wo);
  ASSERT_TRUE(worker.ok());

  (*worker)->singleCurrentStateHeartbeat();
  EXPECT_EQ(service->post_current_state.CallCount(), 0u);
  EXPECT_TRUE(capture.Contains("Not posting the current state, since this agent could not confirm that it still leads"));

  agent_state::DesiredState invalid = FirstState();
  invalid.Id = 6;
  invalid.VireloVersion = "a/b";
  service->get_desired_state.Always(DesiredStateReply{invalid, 6, base::Ok()});
  auto judged = (*worker)->getValidDesiredState();
  ASSERT_FALSE(judged.ok());
  EXPECT_NE(judged.error().Text().find("not declining desired state with id '6', since this agent could not confirm "
                                       "that it still leads"),
            std::string::npos)
      << judged.error().Text();
  EXPECT_EQ(service->decline_desired_state.CallCount(), 0u);
  service->post_current_state.Always(base::Ok());
  service->decline_desired_state.Always(base::Ok());

  // The leader's worker does both.
  std::shared_ptr<state_manager::StateManager> leading = group.SharedManager(leader);
  auto leaderWorker = New(capture.logger(), leading, service, sinks, clock, sleeper, wo);
  ASSERT_TRUE(leaderWorker.ok());
  (*leaderWorker)->singleCurrentStateHeartbeat();
  EXPECT_EQ(service->post_current_state.CallCount(), 1u);
  ASSERT_FALSE((*leaderWorker)->getValidDesiredState().ok());
  EXPECT_EQ(service->decline_desired_state.CallCount(), 1u);
}

// The desired state's Id in a posted public state, or -1 without one.
long DesiredIdIn(const std::string& body) {
  const std::string key = "\"DesiredState\":{\"Id\":";
  size_t at = body.find(key);
  if (at == std::string::npos) return -1;
  return std::strtol(body.c_str() + at + key.size(), nullptr, 10);
}

// Every attempt of a heartbeat, a decline and an acceptance asks whether
// this agent still leads, the retries of the management-service client
// included: the lead is lost in the client's pause after a refused attempt,
// and nothing more reaches the service. A heartbeat's retry carries the
// state of its own moment.
TEST(WorkerPosts, EveryAttemptChecksTheLeadAndAHeartbeatRetryReadsTheStateAgain) {
  configuration::ScopedOverride config;
  base::LogCapture capture(base::LogLevel::Debug);
  state_manager::testing::Group::Options go;
  go.dialer = std::make_shared<AlwaysReachable>();
  state_manager::testing::Group group(go);
  ASSERT_TRUE(group.Start(1).ok());
  std::shared_ptr<state_manager::StateManager> manager = group.SharedManager(1);

  management_double::ManagementDouble service(configuration::GetString(configuration::API_KEY));
  ASSERT_TRUE(service.Start().ok());
  config.Set(configuration::CLOUD_BASE_ENDPOINT, service.BaseUrl());
  HookedSleeper pauses;
  auto http = http_client::HttpClient::New(capture.logger(), pauses);
  ASSERT_TRUE(http.ok()) << http.error().Text();
  std::atomic<bool> leading{true};
  base::FakeClock clock;
  SteppingSleeper sleeper(&clock);
  Options wo;
  wo.dialer = std::make_shared<AlwaysReachable>();
  wo.confirmLeadership = [&]() -> base::Status {
    if (leading) return base::Ok();
    return base::Error("another agent leads");
  };
  auto worker = New(capture.logger(), manager, *http, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), clock, sleeper, wo);
  ASSERT_TRUE(worker.ok());

  // The state changes while the client waits to post the heartbeat again.
  const agent_state::DesiredState desired = FirstState();
  service.QueueAnswer("current_state", {500, "down"});
  pauses.on_sleep = [&] { EXPECT_TRUE(manager->SetNewDesiredState(desired).ok()); };
  (*worker)->singleCurrentStateHeartbeat();
  auto beats = service.BodiesTo("current_state");
  ASSERT_EQ(beats.size(), 2u);
  EXPECT_EQ(DesiredIdIn(beats[0]), -1);
  EXPECT_EQ(DesiredIdIn(beats[1]), static_cast<long>(desired.Id));

  // From here the lead is lost in the first pause of each post.
  pauses.on_sleep = [&] { leading = false; };

  service.QueueAnswer("current_state", {500, "down"});
  (*worker)->singleCurrentStateHeartbeat();
  EXPECT_EQ(service.BodiesTo("current_state").size(), 3u);
  EXPECT_TRUE(capture.Contains("Not posting the current state, since this agent could not confirm that it still leads; "
                               "reason: another agent leads"));

  leading = true;
  agent_state::DesiredState invalid = FirstState();
  invalid.Id = desired.Id + 5;
  invalid.VireloVersion = "a/b";
  service.SetDocument("desired_state", base::json::Encode(invalid));
  service.QueueAnswer("decline_desired_state", {500, "down"});
  auto declined = (*worker)->getValidDesiredState();
  ASSERT_FALSE(declined.ok());
  EXPECT_NE(declined.error().Text().find(base::Sprintf(
                "not declining desired state with id '%d', since this agent could not confirm that it still leads",
                invalid.Id)),
            std::string::npos)
      << declined.error().Text();
  EXPECT_EQ(service.BodiesTo("decline_desired_state").size(), 1u);

  // The current desired state, whose acceptance this worker never saw.
  leading = true;
  service.SetDocument("desired_state", base::json::Encode(desired));
  service.QueueAnswer("accept_desired_state", {500, "down"});
  auto accepted = (*worker)->getValidDesiredState();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.error().Text(),
            base::Sprintf("not accepting desired state with id '%d' again, since this agent could not confirm that it "
                          "still leads; reason: another agent leads",
                          desired.Id));
  EXPECT_EQ(service.BodiesTo("accept_desired_state").size(), 1u);
  service.Stop();
}

// The worker of the leader of three agents (127.0.0.1 to 127.0.0.3), each
// serving the follower services beside Raft, against the management-service
// double: the posted desired state is accepted, the hosts the service reports
// are observed through their followers, and the heartbeats carry the result.
TEST(WorkerWithFollowers, PostedDesiredStateIsAcceptedObservedAndHeartbeated) {
  configuration::ScopedOverride config;
  namespace cfg = configuration;
  merrow::testing::TempDir dir;
  std::filesystem::create_directories(dir / "templates");
  std::filesystem::create_directories(dir / "join");
  std::filesystem::create_directories(dir / "merrow-1.0");
  std::filesystem::create_directories(dir / "mysql-8.0.35");
  std::filesystem::create_directory_symlink(dir / "merrow-1.0", dir / "merrow");
  std::filesystem::create_directory_symlink(dir / "mysql-8.0.35", dir / "mysql");
  {
    std::ofstream script(dir / "templates/join_brimlake_cluster.sh");
    script << "#!/bin/sh\necho {{ .HeadNode.Ip }}\n";
  }
  config.Set(cfg::TEMPLATES_DIRECTORY, dir / "templates");
  config.Set(cfg::MERROW_JOIN_SCRIPT_PATH, dir / "join");
  config.Set(cfg::AGENT_RUNNING_SINCE_FILEPATH, dir / "running_since");
  config.Set(cfg::MERROW_BIN_DIR, dir / "merrow");
  config.Set(cfg::VIRELO_BIN_DIR, dir / "mysql");
  config.SetInt("general.num-reconciliation-attempts", 1);

  base::LogCapture capture(base::LogLevel::Debug);
  base::LoggerPtr log = capture.logger();
  auto started = std::make_shared<agent_started::AgentStarted>(dir / "running_since");
  state_manager::testing::Group::Options go;
  go.dialer = std::make_shared<AlwaysReachable>();
  base::FakeSleeper followerSleeper;
  go.services = [started, &followerSleeper](const std::string&, grpctools::GrpcServer& s) {
    const base::LoggerPtr nop = base::Logger::NewNop();
    return follower_actions::RegisterGrpcFuncs(
        nop, s,
        {utils::ChooseExecutors(nop), started, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), base::RealClock(),
         followerSleeper});
  };
  state_manager::testing::Group group(go);
  ASSERT_TRUE(group.Start(3).ok());
  const int leader = group.Leader();
  ASSERT_NE(leader, 0);
  std::shared_ptr<state_manager::StateManager> manager = group.SharedManager(leader);

  management_double::ManagementDouble service(cfg::GetString(cfg::API_KEY));
  ASSERT_TRUE(service.Start().ok());
  config.Set(cfg::CLOUD_BASE_ENDPOINT, service.BaseUrl());
  const agent_state::DesiredState desired = FirstState();
  service.SetDocument("desired_state", base::json::Encode(desired));
  agent_state::testing::ClusterFixture hosts;
  for (int i = 1; i <= 3; ++i) {
    hosts.ManagedVm("mgmd-" + std::to_string(i), group.Host(i), agent_state::testing::VireloInstallation::NDB_MGM,
                    agent_state::testing::kZoneA);
  }
  service.SetDocument("current_vms",
                      base::Sprintf(R"({"CurrentState":{"CurrentVms":%s},"ReconciliationState":"AT_DESIRED_STATE"})",
                                    base::json::Encode(*hosts.internal().ManagedVms)));

  base::FakeClock clock;
  SteppingSleeper sleeper(&clock);
  auto http = http_client::HttpClient::New(log, sleeper);
  ASSERT_TRUE(http.ok()) << http.error().Text();
  Options wo;
  wo.dialer = std::make_shared<AlwaysReachable>();
  auto worker = New(log, manager, *http, std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()), clock, sleeper, wo);
  ASSERT_TRUE(worker.ok());

  InterruptQueue interrupt(1);
  base::Status result = base::Error("not run");
  std::thread runner([&] { result = (*worker)->Run(interrupt); });
  auto observed = [&](const agent_state::PublicState& s) {
    if (!s.InternalState || !s.InternalState->MerrowInfoPerIp || !s.InternalState->VireloVersionInstalledPerIp) {
      return false;
    }
    for (int i = 1; i <= 3; ++i) {
      if (!s.InternalState->MerrowInfoPerIp->IsAvailable(group.Host(i))) return false;
      if (!s.InternalState->VireloVersionInstalledPerIp->count(group.Host(i))) return false;
    }
    return true;
  };
  // The heartbeats reach the service with what the followers told.
  bool done = testing::Eventually(
      [&] {
        auto s = manager->GetState();
        if (!s.ok() || !observed(*s)) return false;
        auto beats = service.BodiesTo("current_state");
        return !beats.empty() && beats.back().find("\"VireloVersionInstalledPerIp\":{\"127.0.0.1\":\"8.0.35\"") !=
                                     std::string::npos;
      },
      30s);
  interrupt.Send(true);
  runner.join();
  ASSERT_TRUE(done) << service.BodiesTo("current_state").size() << " heartbeats";
  EXPECT_TRUE(result.ok()) << result.error().Text();

  EXPECT_EQ(service.BodiesTo("accept_desired_state"), (std::vector<std::string>{R"({"Id":1})"}));
  EXPECT_TRUE(service.BodiesTo("decline_desired_state").empty());
  auto s = manager->GetState();
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE(s->DesiredState.has_value());
  EXPECT_EQ(s->DesiredState->Id, desired.Id);
  for (int i = 1; i <= 3; ++i) {
    const agent_state::AgentInfo& agent = s->InternalState->MerrowInfoPerIp->at(group.Host(i));
    EXPECT_EQ(agent.VersionInstalled, "1.0") << group.Host(i);
    EXPECT_EQ(s->InternalState->VireloVersionInstalledPerIp->at(group.Host(i)), "8.0.35");
  }
  EXPECT_EQ(s->InternalState->ManagedVms, hosts.internal().ManagedVms);

  // Every task the worker started ends once it has been interrupted.
  auto count = [&](std::string_view needle) {
    auto lines = capture.Lines();
    return std::count_if(lines.begin(), lines.end(),
                         [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  };
  EXPECT_TRUE(testing::Eventually([&] {
    return count("Starting loop to poll new desired state") == count("Received signal to stop polling") &&
           count("Starting loop to heartbeat public state") == count("Received signal to stop heartbeating");
  }));
  EXPECT_TRUE(ReleaseAndAwaitTasks(*worker)) << "a task of an action still runs at the end of the test";
  service.Stop();
}

}  // namespace
}  // namespace merrow::reconciliation
