#include "cmd/agent/leadership.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include "testing/eventually.h"

namespace merrow::agent {
namespace {

using namespace std::chrono_literals;
using merrow::testing::Eventually;

class FakeRaft : public LoopRaft {
 public:
  raft::LeaderInfo LeaderWithID() override {
    std::lock_guard l(mu_);
    return {leader_.empty() ? "" : leader_ + ":9000", leader_};
  }
  base::Channel<bool>& LeaderCh() override { return leader_ch_; }
  base::Result<std::vector<raft::Server>> GetConfiguration() override {
    std::lock_guard l(mu_);
    return configuration_;
  }
  base::Duration ElectionTimeout() override { return 1s; }
  void RequestLeave(bool fullyRemove) override {
    std::lock_guard l(mu_);
    leaves_.push_back(fullyRemove);
  }
  base::Status WaitToLeave(bool fullyRemove, base::Duration limit) override {
    std::lock_guard l(mu_);
    waits_.push_back({fullyRemove, limit});
    return base::Status();
  }

  void SetLeader(const std::string& id) {
    std::lock_guard l(mu_);
    leader_ = id;
  }
  // Raft's leadership notification as the node sends it.
  void Won(const std::string& self = "a") {
    SetLeader(self);
    ASSERT_TRUE(leader_ch_.Send(true));
  }
  void Lost(const std::string& newLeader = "b") {
    SetLeader(newLeader);
    ASSERT_TRUE(leader_ch_.Send(false));
  }
  void SetConfiguration(base::Result<std::vector<raft::Server>> c) {
    std::lock_guard l(mu_);
    configuration_ = std::move(c);
  }
  std::vector<bool> leaves() {
    std::lock_guard l(mu_);
    return leaves_;
  }
  std::vector<std::pair<bool, base::Duration>> waits() {
    std::lock_guard l(mu_);
    return waits_;
  }

 private:
  std::mutex mu_;
  std::string leader_;
  base::Result<std::vector<raft::Server>> configuration_ = std::vector<raft::Server>{};
  std::vector<bool> leaves_;
  std::vector<std::pair<bool, base::Duration>> waits_;
  base::Channel<bool> leader_ch_{1};
};

// A reconciliation worker whose terms the test scripts one by one.
class FakeWorker : public Worker {
 public:
  enum class Mode {
    UntilInterrupted,  // takes the stop request and returns success
    Busy,              // sees the stop request but ends only once released
    Fails,             // returns an error at once
    Throws,            // throws at once
  };
  explicit FakeWorker(base::FakeSleeper* sleeper) : sleeper_(sleeper) {}

  base::Status Run(const std::shared_ptr<InterruptQueue>& interrupt) override {
    Mode mode;
    {
      std::lock_guard l(mu_);
      mode = modes_.empty() ? Mode::UntilInterrupted : modes_.front();
      if (!modes_.empty()) modes_.erase(modes_.begin());
      interrupts_.push_back(interrupt);
      slept_at_start_.push_back(sleeper_->total());
      ++running_;
    }
    base::Status result;
    switch (mode) {
      case Mode::UntilInterrupted:
        interrupt->Receive();
        break;
      case Mode::Busy: {
        std::unique_lock l(mu_);
        cv_.wait(l, [&] { return released_; });
        break;
      }
      case Mode::Fails:
        result = base::Error("boom");
        break;
      case Mode::Throws: {
        std::lock_guard l(mu_);
        --running_;
        throw std::runtime_error("worker exploded");
      }
    }
    std::lock_guard l(mu_);
    --running_;
    return result;
  }

  void Script(std::vector<Mode> modes) {
    std::lock_guard l(mu_);
    modes_ = std::move(modes);
  }
  void Release() {
    std::lock_guard l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int started() {
    std::lock_guard l(mu_);
    return static_cast<int>(interrupts_.size());
  }
  int running() {
    std::lock_guard l(mu_);
    return running_;
  }
  std::shared_ptr<InterruptQueue> interrupt(int term) {
    std::lock_guard l(mu_);
    return interrupts_.at(term);
  }
  base::Duration sleptAtStart(int term) {
    std::lock_guard l(mu_);
    return slept_at_start_.at(term);
  }

 private:
  base::FakeSleeper* sleeper_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Mode> modes_;
  std::vector<std::shared_ptr<InterruptQueue>> interrupts_;
  std::vector<base::Duration> slept_at_start_;
  int running_ = 0;
  bool released_ = false;
};

class LeadershipLoopTest : public ::testing::Test {
 protected:
  LeadershipLoopTest() {
    parts_.log = cap_.logger();
    parts_.raft = &raft_;
    parts_.ownId = "a";
    parts_.setLeaderInfo = [this] {
      std::lock_guard l(mu_);
      ++set_leader_info_calls_;
      if (set_leader_info_failures_ > 0) {
        --set_leader_info_failures_;
        return base::Status(base::Error("not applied"));
      }
      return base::Status();
    };
    parts_.worker = worker_;
    parts_.signals = signals_;
    parts_.sleeper = &sleeper_;
    raft_.SetLeader("b");
  }

  // Runs the loop and then the leave step, as the main thread does.
  void Start(int exitCode = 0) {
    result_ = std::async(std::launch::async, [this, exitCode] {
      const int code = RunLeadershipLoop(parts_, exitCode);
      LeaveRaftGroup(parts_.log, raft_, parts_.ownId, code, leave_sleeper_);
      return code;
    });
  }
  int Finish() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready);
    return result_.get();
  }
  void Signal(int sig) { ASSERT_TRUE(signals_->Send(sig)); }

  base::LogCapture cap_;
  FakeRaft raft_;
  base::FakeSleeper sleeper_;
  base::FakeSleeper leave_sleeper_;
  std::shared_ptr<FakeWorker> worker_ = std::make_shared<FakeWorker>(&sleeper_);
  std::shared_ptr<SignalQueue> signals_ = NewSignalQueue();
  LoopParts parts_;
  std::future<int> result_;
  std::mutex mu_;
  int set_leader_info_calls_ = 0;
  int set_leader_info_failures_ = 0;
};

std::vector<raft::Server> Servers(std::vector<std::string> ids) {
  std::vector<raft::Server> out;
  for (auto& id : ids) out.push_back({raft::ServerSuffrage::Voter, id, id + ":9000"});
  return out;
}

TEST_F(LeadershipLoopTest, SignalsAndTheWayTheAgentLeaves) {
  struct Case {
    const char* name;
    bool leader;
    std::vector<std::string> members;
    int sig;
    int wantCode;
    std::vector<bool> wantLeaves;
    base::Duration wantLeaderPause;
    bool wantWait;
  };
  const std::vector<Case> cases = {
      {"SIGTERM on a follower", false, {"a", "b", "c"}, SIGTERM, 0, {true}, 0s, true},
      {"SIGINT on a follower", false, {"a", "b", "c"}, SIGINT, 0, {true}, 0s, true},
      {"SIGTERM on the leader of three", true, {"a", "b", "c"}, SIGTERM, 0, {true}, 5s, true},
      {"SIGTERM on the only member", true, {"a"}, SIGTERM, 0, {}, 5s, false},
      {"SIGABRT on the leader: demote", true, {"a", "b", "c"}, SIGABRT, 1, {false}, 0s, true},
      {"SIGABRT on a follower: demote", false, {"a", "b"}, SIGABRT, 1, {false}, 0s, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap;
    FakeRaft raft;
    raft.SetConfiguration(Servers(c.members));
    raft.SetLeader("b");
    base::FakeSleeper sleeper, leaveSleeper;
    auto worker = std::make_shared<FakeWorker>(&sleeper);
    auto signals = NewSignalQueue();
    LoopParts parts = parts_;
    parts.log = cap.logger();
    parts.raft = &raft;
    parts.worker = worker;
    parts.signals = signals;
    parts.sleeper = &sleeper;
    auto done = std::async(std::launch::async, [&] {
      const int code = RunLeadershipLoop(parts, 0);
      LeaveRaftGroup(parts.log, raft, parts.ownId, code, leaveSleeper);
      return code;
    });
    if (c.leader) {
      raft.Won();
      ASSERT_TRUE(Eventually([&] { return worker->running() == 1; }));
    }
    ASSERT_TRUE(signals->Send(c.sig));
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(done.get(), c.wantCode);
    EXPECT_EQ(raft.leaves(), c.wantLeaves);
    EXPECT_EQ(leaveSleeper.total(), c.wantLeaderPause);
    EXPECT_EQ(raft.waits().size(), c.wantWait ? 1u : 0u);
    if (c.wantWait) {
      EXPECT_EQ(raft.waits()[0].second, 5s);
    }
    EXPECT_TRUE(cap.Contains(base::Sprintf("Received signal '%s', shutting down with return code %d",
                                           SignalName(c.sig), c.wantCode)));
    EXPECT_EQ(cap.Contains("We are leader; sleeping 5s in case this is a cluster stop"), c.wantLeaderPause > 0s);
    EXPECT_EQ(cap.Contains("There are less than 2 peers in the cluster, so we will not leave it"),
              c.members.size() < 2);
    // The worker of a leader was asked to stop and did.
    if (c.leader) {
      EXPECT_TRUE(Eventually([&] { return worker->running() == 0; }));
    }
  }
}

TEST_F(LeadershipLoopTest, AFailedConfigurationReadStillAsksForRemovalWithoutWaiting) {
  raft_.SetConfiguration(base::Error("server is shutting down"));
  Start();
  Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(raft_.leaves(), std::vector<bool>{true});
  EXPECT_TRUE(raft_.waits().empty());
  EXPECT_TRUE(cap_.Contains("Failed to get Raft configuration; reason: server is shutting down"));
}

TEST_F(LeadershipLoopTest, ANewTermWaitsForTheBusyWorkerOfTheOldOneAndForThePause) {
  raft_.SetConfiguration(Servers({"a", "b", "c"}));
  worker_->Script({FakeWorker::Mode::Busy, FakeWorker::Mode::UntilInterrupted});
  Start();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return worker_->started() == 1; }));
  EXPECT_EQ(worker_->sleptAtStart(0), 8s);
  raft_.Lost();
  ASSERT_TRUE(Eventually([&] { return cap_.Contains("We have lost the Raft leadership"); }));
  raft_.Won();
  // The loop has paused and now waits for the old worker's token.
  ASSERT_TRUE(Eventually([&] { return sleeper_.total() == 16s; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(worker_->started(), 1);
  worker_->Release();
  ASSERT_TRUE(Eventually([&] { return worker_->started() == 2; }));
  EXPECT_EQ(worker_->sleptAtStart(1), 16s);
  // The old term's stop request went to the old term's queue only.
  EXPECT_TRUE(worker_->interrupt(0)->TryReceive().has_value());
  Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(Eventually([&] { return worker_->running() == 0; }));
}

// The worker of the old term is blocked (in a request to the management
// service, say) when the agent wins again: the loop waits for it, but a
// stop signal still ends the agent at once, and no new worker starts.
TEST_F(LeadershipLoopTest, ASignalEndsTheLoopWhileItWaitsForTheOldWorker) {
  raft_.SetConfiguration(Servers({"a", "b", "c"}));
  worker_->Script({FakeWorker::Mode::Busy});
  Start();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return worker_->started() == 1; }));
  raft_.Lost();
  ASSERT_TRUE(Eventually([&] { return cap_.Contains("We have lost the Raft leadership"); }));
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return sleeper_.total() == 16s; }));
  Signal(SIGTERM);
  const bool ended = result_.wait_for(5s) == std::future_status::ready;
  worker_->Release();  // lets a stuck loop go on, so that the test ends
  EXPECT_TRUE(ended) << "the signal waited for the old worker";
  EXPECT_EQ(Finish(), 0);
  EXPECT_EQ(worker_->started(), 1);
  EXPECT_TRUE(cap_.Contains("Received signal 'terminated', shutting down with return code 0"));
}

TEST_F(LeadershipLoopTest, AWorkerErrorThenALossThenSIGTERMEndsWithCodeZero) {
  raft_.SetConfiguration(Servers({"a", "b"}));
  worker_->Script({FakeWorker::Mode::Fails});
  Start();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return cap_.Contains("Failed running the reconciliation worker; reason: boom"); }));
  raft_.Lost();
  ASSERT_TRUE(Eventually([&] { return cap_.Contains("We have lost the Raft leadership"); }));
  Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
  // The first stop request stays pending; the second was dropped.
  auto interrupt = worker_->interrupt(0);
  EXPECT_TRUE(interrupt->TryReceive().has_value());
  EXPECT_FALSE(interrupt->TryReceive().has_value());
  EXPECT_EQ(worker_->started(), 1);
  EXPECT_EQ(raft_.leaves(), std::vector<bool>{true});
}

// Raft keeps only the newest leadership change for the loop: a loss and a
// win while the loop is busy reach it as one win. The worker of the term
// that ended unseen must be stopped, or the new term waits for its token
// for ever and no signal is read again.
TEST_F(LeadershipLoopTest, AWinThatHidesALossStopsTheWorkerOfTheOldTerm) {
  raft_.SetConfiguration(Servers({"a", "b"}));
  Start();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return worker_->running() == 1; }));
  ASSERT_TRUE(raft_.LeaderCh().Send(true));  // lost and won again, seen as one win
  const bool replaced = Eventually([&] { return worker_->started() == 2; });
  worker_->interrupt(0)->TrySend(true);  // lets a stuck loop go on, so that the test ends
  EXPECT_TRUE(replaced) << "the new term still waits for the old worker";
  EXPECT_TRUE(Eventually([&] { return worker_->running() == 1; }));
  Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(Eventually([&] { return worker_->running() == 0; }));
}

TEST_F(LeadershipLoopTest, AWorkerThatEndsIsNotReplacedUntilTheNextWin) {
  raft_.SetConfiguration(Servers({"a", "b"}));
  worker_->Script({FakeWorker::Mode::Fails, FakeWorker::Mode::UntilInterrupted});
  Start();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return cap_.Contains("Failed running the reconciliation worker"); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(worker_->started(), 1);
  raft_.Lost();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return worker_->running() == 1; }));
  EXPECT_EQ(worker_->started(), 2);
  Signal(SIGINT);
  EXPECT_EQ(Finish(), 0);
  EXPECT_TRUE(Eventually([&] { return cap_.Contains("The reconciliation worker has stopped"); }));
}

TEST_F(LeadershipLoopTest, AWorkerFailureIsLoggedWithItsStackAndStopsWithCodeOne) {
  raft_.SetConfiguration(Servers({"a", "b", "c"}));
  worker_->Script({FakeWorker::Mode::Throws});
  Start();
  raft_.Won();
  EXPECT_EQ(Finish(), 1);
  EXPECT_TRUE(cap_.Contains(
      "Caught a panic in worker.Run(); making sure we are not returning with exit code 0;\nrecovery: worker "
      "exploded\nstacktrace:\n"));
  EXPECT_TRUE(cap_.Contains("Received signal 'aborted', shutting down with return code 1"));
  EXPECT_EQ(raft_.leaves(), std::vector<bool>{false});
}

// The state machine offers SIGABRT without waiting; when a SIGTERM already
// holds the slot, its flag still makes the stop a temporary one.
TEST_F(LeadershipLoopTest, AFatalStopOfTheStateMachineCountsAsAbort) {
  for (bool slotTaken : {false, true}) {
    SCOPED_TRACE(slotTaken);
    std::atomic<bool> fatal{false};
    parts_.fatalStop = [&] { return fatal.load(); };
    raft_.SetConfiguration(Servers({"a", "b"}));
    if (slotTaken) Signal(SIGTERM);
    fatal = true;
    Start();
    EXPECT_EQ(Finish(), 1);
    EXPECT_EQ(raft_.leaves().back(), false);
  }
  EXPECT_TRUE(cap_.Contains("Received signal 'aborted', shutting down with return code 1"));
  EXPECT_TRUE(cap_.Contains("Received signal 'terminated', shutting down with return code 1"));
}

// Once the state machine has stopped applying entries every write fails,
// and retrying while leader would keep the loop from ever stopping.
TEST_F(LeadershipLoopTest, AFatalStopEndsTheRetriesOfSetLeaderInfo) {
  raft_.SetConfiguration(Servers({"a", "b"}));
  std::atomic<bool> fatal{false};
  parts_.fatalStop = [&] { return fatal.load(); };
  parts_.setLeaderInfo = [&] {
    std::lock_guard l(mu_);
    fatal = true;
    // A loop that keeps retrying is let go after a while, so that the test ends.
    if (++set_leader_info_calls_ == 50) raft_.SetLeader("b");
    return base::Status(base::Error("the state machine applies no more entries"));
  };
  Start();
  raft_.Won();
  EXPECT_EQ(Finish(), 1);
  std::lock_guard l(mu_);
  EXPECT_EQ(set_leader_info_calls_, 1);
  EXPECT_EQ(worker_->started(), 0);
}

TEST_F(LeadershipLoopTest, SetLeaderInfoIsRetriedWhileLeaderAndAbandonedAfterALoss) {
  raft_.SetConfiguration(Servers({"a", "b"}));
  {
    std::lock_guard l(mu_);
    set_leader_info_failures_ = 2;
  }
  Start();
  raft_.Won();
  ASSERT_TRUE(Eventually([&] { return worker_->started() == 1; }));
  EXPECT_EQ(worker_->sleptAtStart(0), 1s + 1s + 8s);
  raft_.Lost();
  ASSERT_TRUE(Eventually([&] { return worker_->running() == 0; }));

  // Raft names another leader by the time the write fails: no worker.
  {
    std::lock_guard l(mu_);
    set_leader_info_failures_ = 1;
  }
  raft_.SetLeader("b");
  ASSERT_TRUE(raft_.LeaderCh().Send(true));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard l(mu_);
    return set_leader_info_calls_ == 4;
  }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(worker_->started(), 1);
  {
    std::lock_guard l(mu_);
    EXPECT_EQ(set_leader_info_calls_, 4);
  }
  Signal(SIGTERM);
  EXPECT_EQ(Finish(), 0);
}

}  // namespace
}  // namespace merrow::agent
