// StateManager over real Raft nodes: groups of agents in one process.
#include "state_manager/state_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string>
#include <thread>

#include "agent_state/testing/cluster_fixture.h"
#include "agent_state/testing/fake_link_probe.h"
#include "configuration/configuration.h"
#include "pkg/version.h"
#include "state_manager/testing/group.h"
#include "testing/eventually.h"
#include "testing/log_capture.h"

namespace merrow::state_manager {
namespace {

using agent_state::PublicState;
using agent_state::ReconciliationState;
using agent_state::testing::ClusterFixture;
using agent_state::testing::FakeLinkProbe;
using namespace std::chrono_literals;

// Encodes a state as text, so that two whole states can be compared, and a difference printed, as
// strings. It takes the encoding to succeed.
std::string Json(const PublicState& s) { return *agent_state::EncodePublicState(s); }

// Every setter, on the leader of three; every agent ends with the same state.
TEST(StateManagerGroupTest, ThreeAgentsApplyEveryAction) {
  testing::Group g;
  ASSERT_TRUE(g.Start(3).ok());
  // Only the leader can write, so every step goes through its manager.
  StateManager& m = g.Manager(g.Leader());
  auto running = ClusterFixture::Running();
  const auto& in = running.internal();
  const agent_state::Backup backup = agent_state::testing::DockerBackup(5);
  auto mysqld = in.ConfigIni->MysqldSlots[0];  // 67 on 10.0.0.21
  auto ndbd = in.ConfigIni->NdbdSlots[0];      // 1 on 10.0.0.11

  // The steps run in this order and later ones build on earlier ones. SetStateNil comes before
  // SetUserLog and SetInternalState, so that their values survive to the checks below, and the
  // setters for a whole map come before those for one of its entries where the single value is
  // checked.
  std::vector<std::pair<const char*, std::function<base::Status()>>> steps = {
      {"SetNewDesiredState (action)",
       [&] {
         // Writes the action directly and so passes by the JSON copy and the validation of
         // SetNewDesiredState; those have their own tests below.
         setNewDesiredState p{running.desired()};
         return m.marshallAndApply("setNewDesiredState", &p);
       }},
      {"InitialiseInternalStateIfNil", [&] { return m.InitialiseInternalStateIfNil(); }},
      {"SetStateNil", [&] { return m.SetStateNil(); }},
      {"SetLeaderInfo", [&] { return m.SetLeaderInfo({"leader", "1.0", "c", "t"}); }},
      {"SetUserLog", [&] { return m.SetUserLog("<progress> & more"); }},
      {"SetDeveloperError", [&] { return m.SetDeveloperError("dev"); }},
      {"SetInternalState", [&] { return m.SetInternalState(in); }},
      {"SetConfigIni", [&] { return m.SetConfigIni(*in.ConfigIni); }},
      {"SetSingleSlotVireloRunningSince", [&] { return m.SetSingleSlotVireloRunningSince(1, 7); }},
      {"SetMysqldsVireloRunningSince", [&] { return m.SetMysqldsVireloRunningSince("10.0.0.22", 8); }},
      {"SetVireloRunningSince", [&] { return m.SetVireloRunningSince(mysqld, 9); }},
      {"SetSingleSlotLiveInfo",
       [&] { return m.SetSingleSlotLiveInfo(2, {agent_state::VireloSlotStatus::NOT_CONNECTED, "8.0.35"}); }},
      {"SetSlotLiveInfoMysqlds",
       [&] { return m.SetSlotLiveInfoMysqlds("10.0.0.22", {agent_state::VireloSlotStatus::STARTING, "8.0.35"}); }},
      {"SetSlotLiveInfo", [&] { return m.SetSlotLiveInfo(ndbd, agent_state::VireloSlotStatus::NOT_FOUND, "x"); }},
      {"SetAllSlotLiveInfos", [&] { return m.SetAllSlotLiveInfos(*in.SlotLiveInfoPerNodeId); }},
      {"SetInstalledVireloVersion", [&] { return m.SetInstalledVireloVersion("10.0.0.99", "9.0"); }},
      {"SetAllInstalledVireloVersions", [&] { return m.SetAllInstalledVireloVersions({{"10.0.0.1", "8.0.35"}}); }},
      {"SetAllPostInitRun", [&] { return m.SetAllPostInitRun({{"10.0.0.1", false}}); }},
      {"SetPostInitRun", [&] { return m.SetPostInitRun("10.0.0.21"); }},
      {"SetAllMySQLdConsulStatus", [&] { return m.SetAllMySQLdConsulStatus({}); }},
      {"SetMySQLdConsulStatus",
       [&] { return m.SetMySQLdConsulStatus("10.0.0.22", agent_state::ConsulStatus::DEREGISTERED); }},
      {"SetApiBenchmarkingPrivilegesGranted", [&] { return m.SetApiBenchmarkingPrivilegesGranted(true); }},
      {"SetRestoredFromBackup", [&] { return m.SetRestoredFromBackup(backup); }},
      {"SetAllAgentsInfo", [&] { return m.SetAllAgentsInfo(*in.MerrowInfoPerIp); }},
      {"SetInstalledAgentVersion", [&] { return m.SetInstalledAgentVersion("10.0.0.1", "1.1"); }},
      {"SetAgentAvailable", [&] { return m.SetAgentAvailable("10.0.0.11", false); }},
      {"SetAgentInfo", [&] { return m.SetAgentInfo("10.0.0.77", {true, "1.0", "1.0", 3}); }},
      {"SetAllBenchConfPerIP", [&] { return m.SetAllBenchConfPerIP({{"10.0.0.31", {}}}); }},
      {"SetManagedVMs", [&] { return m.SetManagedVMs(*in.ManagedVms); }},
      {"AddCreatedBackup", [&] { return m.AddCreatedBackup(backup); }},
      {"RemoveDeletedBackup", [&] { return m.RemoveDeletedBackup(agent_state::testing::DockerBackup(6)); }},
      {"IncreaseReconciliationLoopCount", [&] { return m.IncreaseReconciliationLoopCount(); }},
      {"UpdateNdbdSlotState", [&] { return m.UpdateNdbdSlotState(2); }},
      {"RemoveNdbdSlotStates", [&] { return m.RemoveNdbdSlotStates({1}); }},
      {"UpdateApiSlotState", [&] { return m.UpdateApiSlotState("10.0.0.31"); }},
      {"RemoveApiSlotStates", [&] { return m.RemoveApiSlotStates({"10.0.0.99"}); }},
      {"SetReconciliationState", [&] { return m.SetReconciliationState(ReconciliationState::WORKING_TOWARDS_DESIRED_STATE); }},
  };
  for (auto& [name, step] : steps) {
    base::Status st = step();
    // Stops at the first failing step and names it, since later steps rely on the state it should
    // have left.
    ASSERT_TRUE(st.ok()) << name << ": " << st.error().Text();
  }
  // A setter returns once the leader has applied the entry. The followers may be behind, so the
  // states are compared only after all have caught up.
  ASSERT_TRUE(g.AllCaughtUp());

  PublicState s = *m.GetState();
  const auto& got = *s.InternalState;
  EXPECT_EQ(s.CurrentUserLog, "<progress> & more");
  EXPECT_EQ(s.ReconciliationState, ReconciliationState::WORKING_TOWARDS_DESIRED_STATE);
  EXPECT_FALSE(s.DesiredState);  // SetStateNil came after it
  // Written by node id, for slot 1 alone.
  EXPECT_EQ(got.VireloRunningSincePerSlot->at(1), 7u);
  EXPECT_EQ(got.VireloRunningSincePerSlot->at(69), 8u);
  // Only slot 67 was passed to SetVireloRunningSince; 68 has the same value because both are on
  // 10.0.0.21.
  EXPECT_EQ(got.VireloRunningSincePerSlot->at(67), 9u);
  EXPECT_EQ(got.VireloRunningSincePerSlot->at(68), 9u);
  // SetAllAgentsInfo ran first, so this version and the availability below show that the single
  // setters change one entry of the map it wrote.
  EXPECT_EQ(got.MerrowInfoPerIp->at("10.0.0.1").VersionInstalled, "1.1");
  EXPECT_FALSE(got.MerrowInfoPerIp->at("10.0.0.11").Available);
  // The empty map was written first, so the single status set after it is the only entry.
  EXPECT_EQ(*got.MySQLdConsulStatusPerIp,
            (agent_state::ConsulStatusPerIp{{"10.0.0.22", agent_state::ConsulStatus::DEREGISTERED}}));
  // The backup made with 5 was added; removing the one made with 6 must leave it in place.
  EXPECT_EQ(got.OnDemandBackups->size(), 1u);
  EXPECT_EQ(got.ReconciliationIterationsForDesiredState, 1);
  // Slot 1 was removed by its id, while slot 2, updated just before, must remain.
  EXPECT_EQ(got.NdbdStatePerNodeId->count(1), 0u);
  EXPECT_EQ(got.NdbdStatePerNodeId->count(2), 1u);
  EXPECT_TRUE(got.UserPrivilegesApiBenchmarkingGranted);
  // Compares whole states, not only the fields above, so a difference between agents in any
  // encoded field fails the test.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(Json(g.Tracker(i).GetState()), Json(s)) << "agent " << i;
}

TEST(StateManagerGroupTest, SetterOnAFollowerFailsWithNotLeader) {
  testing::Group g;
  ASSERT_TRUE(g.Start(3).ok());
  ASSERT_TRUE(g.AllCaughtUp());
  int f = g.Follower();
  // The leader's last index is taken before the call and compared after it. An equal value shows
  // that the refused setter added nothing to the log.
  const uint64_t last = g.Node(g.Leader()).LastIndex();
  base::Status st = g.Manager(f).SetUserLog("from a follower");
  ASSERT_FALSE(st.ok());
  // The setter hands on Raft's error unwrapped, so its kind can be read directly.
  ASSERT_NE(st.error().As<raft::RaftError>(), nullptr);
  EXPECT_EQ(st.error().As<raft::RaftError>()->kind, raft::RaftErrorKind::NotLeader);
  EXPECT_EQ(g.Node(g.Leader()).LastIndex(), last);
  EXPECT_FALSE(g.Manager(f).GetState()->CurrentUserLog);
}

// An entry of this build that fails stops every agent's state machine; the
// Raft loops keep running (no election), the applied index stays before the
// entry and later writes fail.
TEST(StateManagerGroupTest, FailingEntryOfOwnBuildHaltsWithoutStoppingRaft) {
  merrow::testing::LogCapture cap;
  testing::Group g({cap.logger(), nullptr, nullptr});
  ASSERT_TRUE(g.Start(3).ok());
  std::vector<std::shared_ptr<base::Channel<int>>> queues;
  for (int i = 1; i <= 3; ++i) {
    // Every agent gets its own queue, so that the signal of each can be checked separately.
    queues.push_back(std::make_shared<base::Channel<int>>(1));
    g.Tracker(i).SetSignalQueue(queues.back());
  }
  const int leader = g.Leader();
  ASSERT_TRUE(g.Manager(leader).SetUserLog("before").ok());
  ASSERT_TRUE(g.AllCaughtUp());
  // Raft raises the term for a new election, so finding the same term at the end shows that no new
  // leader was elected.
  const std::string term = g.Node(leader).Stats()["term"];

  // EncodeEntry stamps the entry with this build's version, which makes the unknown action fatal.
  // The null pointer only gives the template a payload type.
  auto entry = EncodeEntry("noSuchAction", static_cast<const setStateNil*>(nullptr));
  // Goes to the Raft node directly, because the test needs the index and the state machine's
  // answer, which a setter does not return.
  auto applied = g.Node(leader).Apply(*entry, 1s);
  // Raft's result and the state machine's answer are separate: the entry is committed although
  // applying it failed.
  ASSERT_TRUE(applied.ok());
  EXPECT_TRUE(!applied->response.ok() && applied->response.error().Is<raft::StateMachineHalted>());
  // The followers reach the entry later than the leader, so their stop has to be waited for.
  ASSERT_TRUE(merrow::testing::Eventually([&] {
    for (int i = 1; i <= 3; ++i) {
      if (!g.Tracker(i).FatalStopRequested()) return false;
    }
    return true;
  }));
  // Each agent asks for its own end by signal; the queue receives it in place of the test process.
  for (auto& q : queues) EXPECT_EQ(q->ReceiveFor(1s), SIGABRT);

  // Well over ten election timeouts: the heartbeats keep everyone a follower.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(g.Leader(), leader);
  EXPECT_EQ(g.Node(leader).Stats()["term"], term);
  // The failed entry does not count as applied: were it at index 9, every agent would stay at 8.
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(g.Node(i).AppliedIndex(), applied->index - 1) << "agent " << i;

  // ApplyEntry finds StateMachineHalted in the answer and returns it, so the caller learns that
  // the write had no effect, and the text stays "before" on every agent.
  base::Status st = g.Manager(leader).SetUserLog("after");
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().Is<raft::StateMachineHalted>());
  for (int i = 1; i <= 3; ++i) EXPECT_EQ(g.Tracker(i).GetState().CurrentUserLog, "before");
  EXPECT_TRUE(cap.Contains("both leader and this agent have the same version"));
}

TEST(StateManagerGroupTest, FailingEntryOfAnotherBuildIsSkipped) {
  testing::Group g;
  ASSERT_TRUE(g.Start(3).ok());
  const int leader = g.Leader();
  // The same unknown action as in the test above, but stamped with another version, which turns
  // the fatal stop into a skipped entry.
  auto entry = EncodeEntryAs("0.0-old", "noSuchAction", static_cast<const setStateNil*>(nullptr));
  // Checks only that Raft took the entry; the state machine's answer is left aside.
  ASSERT_TRUE(g.Node(leader).Apply(*entry, 1s).ok());
  // That this write takes effect on all three agents shows that they went on applying after the
  // skipped entry.
  ASSERT_TRUE(g.Manager(leader).SetUserLog("after").ok());
  ASSERT_TRUE(g.AllCaughtUp());
  for (int i = 1; i <= 3; ++i) {
    EXPECT_FALSE(g.Tracker(i).FatalStopRequested());
    EXPECT_EQ(g.Tracker(i).GetState().CurrentUserLog, "after");
  }
}

// Tests of the derived state and the read side on a single agent, which is its own leader. Start
// builds the group around a fake link probe, Install puts a prepared state into it, and M gives
// its manager.
class ReconciliationStateTest : public ::testing::Test {
 protected:
  // A group of one whose link probe checks, while it runs, that a writer can
  // take the state's write lock (writerBlocked_ when one could not).
  void Start(bool linkResponds) {
    probe_ = std::make_shared<FakeLinkProbe>(linkResponds);
    // A fresh flag for each Start, so that a blocked writer in one case does not show up in the
    // next. It is shared because the callback keeps its own reference.
    writerBlocked_ = std::make_shared<std::atomic<bool>>(false);
    g_ = std::make_unique<testing::Group>(testing::Group::Options{nullptr, probe_, nullptr});
    ASSERT_TRUE(g_->Start(1).ok());
    // The tracker is captured as a plain pointer, so the probe may be asked only while g_ is
    // alive.
    probe_->OnCheck([t = &g_->Tracker(1), blocked = writerBlocked_] {
      // A detached writer, so that a writer stuck behind a held lock cannot
      // hang the test as well.
      auto done = std::make_shared<std::promise<void>>();
      // Applies an entry straight to the tracker, without Raft. The version "probe" is not this
      // build's, so a failing entry would be skipped and not stop the state machine. The result is
      // dropped, since only getting the lock matters.
      std::thread([t, done] {
        (void)t->Apply(*EncodeEntryAs("probe", "setUserLog", static_cast<const setStateNil*>(nullptr)));
        done->set_value();
      }).detach();
      // A free lock lets the writer finish well within the 2 s; running out of time means that the
      // probe was called with the lock held.
      if (done->get_future().wait_for(2s) != std::future_status::ready) *blocked = true;
    });
  }
  StateManager& M() { return g_->Manager(1); }
  // Needs a state with an internal state. The desired state is written as a bare action, so that
  // it is installed without validation. The function returns void because the ASSERT macros need
  // that.
  void Install(PublicState s) {
    ASSERT_TRUE(M().SetInternalState(*s.InternalState).ok());
    setNewDesiredState p{s.DesiredState};
    ASSERT_TRUE(M().marshallAndApply("setNewDesiredState", &p).ok());
  }
  std::shared_ptr<FakeLinkProbe> probe_;
  // Set here as well, so that the pointer is not null in a test that builds its group without
  // Start.
  std::shared_ptr<std::atomic<bool>> writerBlocked_ = std::make_shared<std::atomic<bool>>(false);
  std::unique_ptr<testing::Group> g_;
};

// Each case changes one thing in a running cluster, so the result can be traced to that change.
// With another desired version the verdict depends on the link: an answer leads to
// WORKING_TOWARDS_DESIRED_STATE, silence to ERROR_STATE. In the other cases the verdict is settled
// without the link and the probe must not be asked.
TEST_F(ReconciliationStateTest, DecisionTable) {
  struct Case {
    const char* name;
    std::function<void(ClusterFixture&)> edit;
    bool linkResponds;
    ReconciliationState want;
    bool probed;
  };
  const std::vector<Case> cases = {
      {"at the desired state", [](ClusterFixture&) {}, true, ReconciliationState::AT_DESIRED_STATE, false},
      {"a stopped data node: working", [](ClusterFixture& f) { f.Live(1, agent_state::VireloSlotStatus::NOT_CONNECTED); },
       true, ReconciliationState::WORKING_TOWARDS_DESIRED_STATE, false},
      {"another version whose link answers: working",
       [](ClusterFixture& f) { f.desired().VireloVersion = "8.0.36"; }, true,
       ReconciliationState::WORKING_TOWARDS_DESIRED_STATE, true},
      {"another version whose link does not answer: error",
       [](ClusterFixture& f) { f.desired().VireloVersion = "8.0.36"; }, false, ReconciliationState::ERROR_STATE, true},
      {"no management server with an available agent: error",
       [](ClusterFixture& f) { f.Agent("10.0.0.1", agent_state::testing::AgentSpec().Unavailable()); }, true,
       ReconciliationState::ERROR_STATE, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets its own group and probe, so that Asked() holds only the links of this case.
    Start(c.linkResponds);
    auto f = ClusterFixture::Running();
    c.edit(f);
    Install(f.Build());
    auto got = M().CheckAndSetReconciliationState();
    ASSERT_TRUE(got.status.ok()) << got.status.error().Text();
    EXPECT_EQ(got.state, c.want);
    // The returned state must also be the one that was written.
    EXPECT_EQ(M().GetState()->ReconciliationState, c.want);
    // AreInErrorState makes the decision again and must agree. It may ask the probe a second time,
    // so the next check looks only at whether the probe was asked, not how often.
    EXPECT_EQ(M().AreInErrorState(), c.want == ReconciliationState::ERROR_STATE);
    EXPECT_EQ(!probe_->Asked().empty(), c.probed);
    EXPECT_FALSE(*writerBlocked_) << "the probe ran under the state lock";
    // Ends this group before the next Start replaces the probe and the flag.
    g_.reset();
  }
}

// The error check decides first: in error, the at-desired check is not asked.
TEST_F(ReconciliationStateTest, ErrorComesFirst) {
  merrow::testing::LogCapture cap;
  probe_ = std::make_shared<FakeLinkProbe>(true);
  // Builds the group itself because Start passes no logger, and this test reads the log.
  g_ = std::make_unique<testing::Group>(testing::Group::Options{cap.logger(), probe_, nullptr});
  ASSERT_TRUE(g_->Start(1).ok());
  auto f = ClusterFixture::Running();
  // With the management server's agent unavailable the verdict is InError at once, without the
  // link.
  f.Agent("10.0.0.1", agent_state::testing::AgentSpec().Unavailable());
  Install(f.Build());
  // Installing the state may have logged lines too. Those up to here are cut off below, so that
  // only the lines of the check are searched.
  const size_t before = cap.Lines().size();
  EXPECT_EQ(M().CheckAndSetReconciliationState().state, ReconciliationState::ERROR_STATE);
  std::vector<std::string> lines = cap.Lines();
  lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(before));
  // The at-desired check announces itself in the log, so the missing line shows that it did not
  // run.
  bool askedAtDesired = false;
  for (const auto& l : lines) askedAtDesired |= l.find("Checking whether we are the desired state") != std::string::npos;
  EXPECT_FALSE(askedAtDesired) << ::testing::PrintToString(lines);
  EXPECT_TRUE(cap.Contains("Our reconciliation state: ERROR_STATE; Giving up reconciliation until we accept a new "
                           "desired state"));
}

TEST_F(ReconciliationStateTest, ReadSide) {
  Start(true);
  // A new group has neither an internal nor a desired state, and having nothing to reach counts as
  // being at the desired state.
  EXPECT_TRUE(M().IsInternalStateNil());
  EXPECT_TRUE(M().AreAtDesiredState());
  ASSERT_TRUE(M().InitialiseInternalStateIfNil().ok());
  EXPECT_FALSE(M().IsInternalStateNil());
  PublicState copy = *M().GetState();
  // Changes one value inside the internal state and one outside it, to show that the copy shares
  // neither with the live state.
  copy.InternalState->ReconciliationIterationsForDesiredState = 99;
  copy.CurrentUserLog = "mine";
  EXPECT_EQ(M().GetState()->InternalState->ReconciliationIterationsForDesiredState, 0);
  EXPECT_FALSE(M().GetState()->CurrentUserLog);
  // A failed write returns the derived state with the error.
  ASSERT_TRUE(g_->Node(1).Shutdown().ok());
  // The Raft node is shut down by now. The checks read only the tracker and still give a state;
  // just the write fails.
  auto r = M().CheckAndSetReconciliationState();
  EXPECT_EQ(r.state, ReconciliationState::AT_DESIRED_STATE);
  ASSERT_FALSE(r.status.ok());
  EXPECT_NE(r.status.error().Text().find("failed setting new reconciliation state; reason: "), std::string::npos);
}

}  // namespace
}  // namespace merrow::state_manager

namespace merrow::state_manager {
namespace {

// A dialer that answers every dial and checks, while it dials, that a
// writer can take the state's write lock.
class LockCheckingDialer final : public agent_state::HostDialer {
 public:
  // Set after the group has started, since the group needs the dialer first. It must be set before
  // the first dial, which uses it without a check.
  StateTracker* tracker = nullptr;
  // The targets in the order in which they were dialled.
  std::vector<std::string> dialed;
  bool writerBlocked = false;
  // Records the target, then lets a second thread apply an entry while this call is still running.
  // If the caller held the state's lock, that thread could not finish. The deadline is not used.
  base::Status DialAndClose(const std::string& target, base::TimePoint) override {
    dialed.push_back(target);
    auto done = std::make_shared<std::promise<void>>();
    // The thread gets copies of the tracker pointer and the promise, not the dialer itself, so a
    // writer that finishes after the time-out can still fulfil the promise.
    std::thread([t = tracker, done] {
      (void)t->Apply(*EncodeEntryAs("probe", "setUserLog", static_cast<const setStateNil*>(nullptr)));
      done->set_value();
    }).detach();
    if (done->get_future().wait_for(2s) != std::future_status::ready) writerBlocked = true;
    // Reports the host as reachable in either case; a blocked writer shows only in the flag, which
    // the test checks.
    return base::Ok();
  }
};

class DesiredStateTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  // Runs before each test, and is called again by hand for every case of the table below, which
  // then starts with a new dialer and an empty group.
  void SetUp() override {
    dialer_ = std::make_shared<LockCheckingDialer>();
    g_ = std::make_unique<testing::Group>(testing::Group::Options{nullptr, nullptr, dialer_});
    ASSERT_TRUE(g_->Start(1).ok());
    dialer_->tracker = &g_->Tracker(1);
  }
  void TearDown() override {
    // The group ends here, while the dialer and the configuration override still exist.
    g_.reset();
  }
  StateManager& M() { return g_->Manager(1); }
  // A first desired state that passes every rule.
  static agent_state::DesiredState FirstState() {
    auto d = agent_state::testing::ValidDesiredState();
    // The smallest total that passes: the table below shows 9 being refused.
    d.NumTotalMysqldSlots = 10;
    d.NumTotalApiSlots = 16;
    return d;
  }
  std::shared_ptr<LockCheckingDialer> dialer_;
  std::unique_ptr<testing::Group> g_;
};

// Each case makes one change that breaks a single rule, then checks the kind of the error, the
// start of its text and that the state is unchanged.
TEST_F(DesiredStateTest, InvalidStatesAreValidationErrorsAndNothingIsWritten) {
  struct Case {
    const char* name;
    std::function<void(agent_state::DesiredState&)> change;
    bool runningCluster;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"invalid on its own", [](agent_state::DesiredState& d) { d.VireloVersion = "../8.0"; }, false,
       "new desired state is invalid; reason: "},
      // Checked against the cluster it would create, also while there is no
      // internal state yet.
      {"a first state with too few MySQL-server slots",
       [](agent_state::DesiredState& d) { d.NumTotalMysqldSlots = 9; }, false,
       "cannot move to desired state with current state; it is thereby invalid; reason: we need at least 10 mysqld "
       "slots"},
      {"a change of the slot totals of a running cluster",
       [](agent_state::DesiredState& d) { d.NumTotalMysqldSlots = 12; }, true,
       "cannot move to desired state with current state; it is thereby invalid; reason: cannot change the total "
       "number of mysqld slots"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    if (c.runningCluster) {
      // Only the internal state is installed and no current desired state, so the changed slot
      // total is caught by the check against the cluster.
      ASSERT_TRUE(M().SetInternalState(ClusterFixture::Running().internal()).ok());
    }
    agent_state::DesiredState d = c.runningCluster ? agent_state::testing::ValidDesiredState() : FirstState();
    d.Id = 2;
    c.change(d);
    // Taken after the setup, so that the comparison at the end covers the refused call alone.
    const std::string before = Json(*M().GetState());
    base::Status st = M().SetNewDesiredState(d);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().Is<ValidationError>());
    // rfind with position 0 can match only at the start, so this tests for a prefix; the reason
    // after it may vary.
    EXPECT_EQ(st.error().Text().rfind(c.error, 0), 0u) << st.error().Text();
    // The wrapped error and the outer one must read the same, as NewValidationError takes the
    // outer text from the wrapped error.
    EXPECT_EQ(st.error().As<ValidationError>()->err.Text(), st.error().Text());
    EXPECT_EQ(Json(*M().GetState()), before);
  }
}

TEST_F(DesiredStateTest, ValidStateIsWrittenAndTheDialsRunWithoutTheLock) {
  config_.SetIsUnitTest(false);
  agent_state::DesiredState d = FirstState();
  // An externally managed host is what makes validation dial. The expected target below joins its
  // address with the configured gRPC port, not with the 3306 given here.
  d.ExternallyManagedNodes = agent_state::VireloNodes{agent_state::VireloNode{0, "10.0.0.9", 3306, config_virelo::VireloNodeType::MYSQLD, 0}};
  // An old error state and an old developer message are written first, so that the checks at the
  // end can show that a new desired state clears both.
  ASSERT_TRUE(M().SetReconciliationState(ReconciliationState::ERROR_STATE).ok());
  ASSERT_TRUE(M().SetDeveloperError("old").ok());
  base::Status st = M().SetNewDesiredState(d);
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ(dialer_->dialed, (std::vector<std::string>{"10.0.0.9:" + configuration::GetString(configuration::GRPC_LISTEN_PORT)}));
  EXPECT_FALSE(dialer_->writerBlocked) << "the dial ran under the state lock";
  PublicState s = *M().GetState();
  // Compares what was read back with the candidate, so a field lost on the way through the log
  // entry would show.
  EXPECT_EQ(s.DesiredState, d);
  EXPECT_FALSE(s.ReconciliationState);
  EXPECT_FALSE(s.DeveloperErrorMessage);
}

}  // namespace
}  // namespace merrow::state_manager
