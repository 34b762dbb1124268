// The state machine on its own: actions applied from log entries, the
// failure policy, snapshots, restores and copies.
#include "state_manager/state_tracker.h"

#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "agent_state/testing/maximal_state.h"
#include "base/json.h"
#include "configuration/configuration.h"
#include "pkg/version.h"
#include "raft/state_machine.h"
#include "state_manager/actions.h"
#include "testing/log_capture.h"

namespace merrow::state_manager {
namespace {

using agent_state::PublicState;
using agent_state::testing::ClusterFixture;

const std::string kOwn(pkg::BuildVersion);
const std::string kOther = "0.9-other";

// A log entry with a payload given as JSON text.
std::string Entry(const std::string& action, const std::string& payload = "null",
                  const std::string& version = kOwn) {
  return R"({"AgentVersion":")" + version + R"(","ActionType":")" + action + R"(","Payload":)" + payload + "}";
}

// A config.ini with MySQL-server slots 67 (active) and 68 (inactive) on
// 10.0.0.21, 69 on 10.0.0.22, a management server and two data nodes.
std::string IniJson() {
  auto f = ClusterFixture::Running();
  return base::json::Encode(*f.internal().ConfigIni);
}

class TrackerTest : public ::testing::Test {
 protected:
  configuration::ScopedOverride config_;  // declared first: it ends last
  void SetUp() override { config_.Set(configuration::AGENT_HOSTNAME, "own-host"); }

  // Applies each entry; all must succeed.
  void ApplyAll(StateTracker& t, const std::vector<std::string>& entries) {
    for (const auto& e : entries) {
      auto r = t.Apply(e);
      ASSERT_TRUE(r.ok()) << e << ": " << r.error().Text();
    }
  }
  std::string Json(const PublicState& s) { return *agent_state::EncodePublicState(s); }

  merrow::testing::LogCapture cap_;
};

// The edge cases of the actions: the entries applied in order, then what the
// state must show.
TEST_F(TrackerTest, ActionEffects) {
  const std::string init = Entry("initialiseInternalStateIfNil");
  const std::string ini = Entry("setConfigIni", R"({"ConfigIni":)" + IniJson() + "}");
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::function<void(const PublicState&)> check;
  };
  const std::vector<Case> cases = {
      {"AT_DESIRED_STATE without internal state changes only the reconciliation state",
       {Entry("setUserLog", R"({"UserLog":"u"})"),
        Entry("setReconciliationState", R"({"State":"WORKING_TOWARDS_DESIRED_STATE"})"),
        Entry("setReconciliationState", R"({"State":"AT_DESIRED_STATE"})")},
       [](const PublicState& s) {
         EXPECT_EQ(s.ReconciliationState, agent_state::ReconciliationState::AT_DESIRED_STATE);
         EXPECT_FALSE(s.InternalState);
         EXPECT_EQ(s.CurrentUserLog, "u");
       }},
      {"AT_DESIRED_STATE resets the run count",
       {init, Entry("increaseReconciliationLoopCount"), Entry("increaseReconciliationLoopCount"),
        Entry("setReconciliationState", R"({"State":"at_desired_state"})")},
       [](const PublicState& s) { EXPECT_EQ(s.InternalState->ReconciliationIterationsForDesiredState, 0); }},
      {"a new desired state clears the reconciliation state and the developer error and resets the count",
       {init, Entry("increaseReconciliationLoopCount"), Entry("setDeveloperError", R"({"DeveloperErrorMessage":"x"})"),
        Entry("setNewDesiredState",
              R"({"DesiredState":)" + base::json::Encode(agent_state::testing::ValidDesiredState()) + "}")},
       [](const PublicState& s) {
         EXPECT_FALSE(s.ReconciliationState);
         EXPECT_FALSE(s.DeveloperErrorMessage);
         EXPECT_EQ(s.InternalState->ReconciliationIterationsForDesiredState, 0);
         EXPECT_EQ(s.DesiredState, agent_state::testing::ValidDesiredState());
       }},
      {"initialiseInternalStateIfNil keeps an existing internal state",
       {init, Entry("increaseReconciliationLoopCount"), Entry("setAgentAvailable", R"({"Ip":"10.0.0.1","Available":true})"),
        init},
       [](const PublicState& s) {
         EXPECT_EQ(s.InternalState->ReconciliationIterationsForDesiredState, 1);
         EXPECT_EQ(s.InternalState->MerrowInfoPerIp->size(), 1u);
       }},
      {"a new internal state has empty maps and lists and absent others",
       {init},
       [](const PublicState& s) {
         EXPECT_TRUE(s.InternalState->ManagedVms && s.InternalState->ManagedVms->empty());
         EXPECT_TRUE(s.InternalState->MySQLdConsulStatusPerIp && s.InternalState->MySQLdConsulStatusPerIp->empty());
         EXPECT_FALSE(s.InternalState->VireloVersionInstalledPerIp);
         EXPECT_FALSE(s.InternalState->ConfigIni);
       }},
      {"setInstalledVireloVersion creates the map",
       {init, Entry("setInstalledVireloVersion", R"({"Ip":"10.0.0.1","VireloVersion":"8.0.35"})")},
       [](const PublicState& s) {
         EXPECT_EQ(*s.InternalState->VireloVersionInstalledPerIp,
                   (agent_state::VireloVersionInstalledPerIp{{"10.0.0.1", "8.0.35"}}));
       }},
      {"addCreatedBackup twice with one Id leaves one entry; removeDeletedBackup compares only the Id",
       {init, Entry("addCreatedBackup", R"({"NewBackup":{"Id":7,"SinkType":"DOCKER"}})"),
        Entry("addCreatedBackup", R"({"NewBackup":{"Id":8,"SinkType":"DOCKER"}})"),
        Entry("addCreatedBackup", R"({"NewBackup":{"Id":7,"SinkType":"DOCKER","DatabasesWithMySQLMetadata":"a"}})"),
        Entry("removeDeletedBackup", R"({"RemovedBackup":{"Id":8,"SinkType":"S3","DatabasesWithMySQLMetadata":"zz"}})")},
       [](const PublicState& s) {
         ASSERT_EQ(s.InternalState->OnDemandBackups->size(), 1u);
         EXPECT_EQ((*s.InternalState->OnDemandBackups)[0].Id, 7u);
         EXPECT_EQ((*s.InternalState->OnDemandBackups)[0].DatabasesWithMySQLMetadata, "");
       }},
      {"removeDeletedBackup of the last one leaves an empty list",
       {init, Entry("addCreatedBackup", R"({"NewBackup":{"Id":7,"SinkType":"DOCKER"}})"),
        Entry("removeDeletedBackup", R"({"RemovedBackup":{"Id":7,"SinkType":"DOCKER"}})")},
       [](const PublicState& s) {
         EXPECT_TRUE(s.InternalState->OnDemandBackups && s.InternalState->OnDemandBackups->empty());
       }},
      {"setAgentAvailable creates an empty entry and otherwise changes only the flag",
       {init, Entry("setAgentAvailable", R"({"Ip":"10.0.0.1","Available":true})"),
        Entry("setAgentInfo",
              R"({"Ip":"10.0.0.2","Info":{"Available":true,"VersionInstalled":"1.1","VersionRunning":"1.0","RunningSince":9}})"),
        Entry("setAgentAvailable", R"({"Ip":"10.0.0.2","Available":false})"),
        Entry("setInstalledAgentVersion", R"({"Ip":"10.0.0.3","InstalledVersion":"2.0"})")},
       [](const PublicState& s) {
         const auto& m = *s.InternalState->MerrowInfoPerIp;
         EXPECT_EQ(m.at("10.0.0.1"), (agent_state::AgentInfo{true, "", "", 0}));
         EXPECT_EQ(m.at("10.0.0.2"), (agent_state::AgentInfo{false, "1.1", "1.0", 9}));
         EXPECT_EQ(m.at("10.0.0.3"), (agent_state::AgentInfo{false, "2.0", "", 0}));
       }},
      {"setPostInitRun registers a host with an active MySQL server, and only flags one without",
       {init, ini, Entry("setPostInitRun", R"({"IP":"10.0.0.21"})"), Entry("setPostInitRun", R"({"IP":"10.0.0.31"})")},
       [](const PublicState& s) {
         EXPECT_EQ(*s.InternalState->PostInitPerIp,
                   (agent_state::PostInitPerIp{{"10.0.0.21", true}, {"10.0.0.31", true}}));
         EXPECT_EQ(*s.InternalState->MySQLdConsulStatusPerIp,
                   (agent_state::ConsulStatusPerIp{{"10.0.0.21", agent_state::ConsulStatus::REGISTERED}}));
       }},
      {"setPostInitRun without config.ini only flags",
       {init, Entry("setPostInitRun", R"({"IP":"10.0.0.21"})")},
       [](const PublicState& s) {
         EXPECT_EQ(s.InternalState->PostInitPerIp->size(), 1u);
         EXPECT_TRUE(s.InternalState->MySQLdConsulStatusPerIp->empty());
       }},
      {"by host: every MySQL-server slot of the host, active or not",
       {init, ini, Entry("setMysqldsVireloRunningSince", R"({"Ip":"10.0.0.21","StartTime":4294967295})"),
        Entry("setSlotLiveInfoMysqlds", R"({"Ip":"10.0.0.22","LiveInfo":{"Status":"STARTING","RunningVireloVersion":"v"}})")},
       [](const PublicState& s) {
         // The running fixture has 67, 68 on 10.0.0.21 and 69, 70 on 10.0.0.22.
         EXPECT_EQ(s.InternalState->VireloRunningSincePerSlot->at(67), 4294967295u);
         EXPECT_EQ(s.InternalState->VireloRunningSincePerSlot->at(68), 4294967295u);
         EXPECT_EQ(s.InternalState->VireloRunningSincePerSlot->count(69), 0u);
         EXPECT_EQ(s.InternalState->SlotLiveInfoPerNodeId->at(70).Status, agent_state::VireloSlotStatus::STARTING);
         EXPECT_EQ(s.InternalState->SlotLiveInfoPerNodeId->count(67), 0u);
       }},
      {"updateApiSlotState leaves AssignedNodeIds absent; removing an unknown IP changes nothing",
       {init, ini, Entry("updateApiSlotState", R"({"ApiIp":"10.0.0.31"})"),
        Entry("removeApiSlotStates", R"({"ApiIps":["10.9.9.9"]})")},
       [](const PublicState& s) {
         const auto& a = s.InternalState->ApiStatePerIp->at("10.0.0.31");
         EXPECT_FALSE(a.AssignedNodeIds);
         EXPECT_EQ(a.NdbdNodeIds, (std::vector<int64_t>{1, 2, 3}));
         EXPECT_EQ(a.MgmConnectionString, s.InternalState->ConfigIni->GetMgmConnectionString());
       }},
      {"updateNdbdSlotState records the configuration; removeNdbdSlotStates drops it",
       {init, ini, Entry("updateNdbdSlotState", R"({"NodeId":1})"), Entry("updateNdbdSlotState", R"({"NodeId":2})"),
        Entry("removeNdbdSlotStates", R"({"NodeIds":[2,40]})")},
       [](const PublicState& s) {
         const auto& m = *s.InternalState->NdbdStatePerNodeId;
         ASSERT_EQ(m.size(), 1u);
         EXPECT_EQ(m.at(1).NdbdNodeIds, (std::vector<int64_t>{1, 2, 3}));
         EXPECT_EQ(m.at(1).NdbdDefault, s.InternalState->ConfigIni->NdbdSlotsDefault);
         EXPECT_EQ(m.at(1).ApiNodeIds->size(), 8u);
       }},
      {"replacing a map with an absent one leaves it absent",
       {init, Entry("setAllAgentsInfo", R"({"InfoPerIp":null})"), Entry("setAllPostInitRun", R"({"PostInitPerIp":{}})")},
       [](const PublicState& s) {
         EXPECT_FALSE(s.InternalState->MerrowInfoPerIp);
         EXPECT_TRUE(s.InternalState->PostInitPerIp && s.InternalState->PostInitPerIp->empty());
       }},
      {"setStateNil gives a fresh state with this agent's leader information",
       {init, Entry("setLeaderInfo", R"({"LeaderInfo":{"Hostname":"other"}})"), Entry("setStateNil", "{}")},
       [](const PublicState& s) {
         EXPECT_FALSE(s.InternalState);
         EXPECT_EQ(s.LeaderAgentInfo->Hostname, "own-host");
         EXPECT_EQ(s.ReconciliationState, agent_state::ReconciliationState::AT_DESIRED_STATE);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateTracker t(cap_.logger());
    ApplyAll(t, c.entries);
    c.check(t.GetState());
  }
}

// Entries that fail. Written by another build they are logged and skipped,
// leaving the state exactly as it was.
TEST_F(TrackerTest, FailingEntriesOfAnotherBuildAreSkipped) {
  struct Case {
    std::string entry;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Entry("noSuchAction", "{}", kOther), "action type noSuchAction is not registered"},
      {Entry("setAgentAvailable", R"({"Ip":"10.0.0.1","Available":"yes"})", kOther), "Available"},
      {Entry("setReconciliationState", R"({"State":"SOMEWHERE"})", kOther), "reconciliationState SOMEWHERE does not exist"},
      // A left-out enumeration would read as 0 and make every snapshot unreadable.
      {Entry("setMySQLdConsulStatus", R"({"IP":"10.0.0.1"})", kOther), "JoinStatus holds no valid value"},
      {Entry("setAgentAvailable", R"({"Ip":"10.0.0.1","Available":true})", kOther),
       "action setAgentAvailable needs an internal state"},
      {Entry("increaseReconciliationLoopCount", "null", kOther), "action increaseReconciliationLoopCount needs an internal state"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    merrow::testing::LogCapture cap;
    StateTracker t(cap.logger());
    const std::string before = Json(t.GetState());
    auto r = t.Apply(c.entry);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "");
    EXPECT_EQ(Json(t.GetState()), before);
    EXPECT_FALSE(t.FatalStopRequested());
    EXPECT_TRUE(cap.Contains("The leader has agent version '" + kOther + "' and we have agent version '" + kOwn +
                             "'; we will ignore this error; reason: we received an error applying a Raft log; reason: "))
        << ::testing::PrintToString(cap.Lines());
    EXPECT_TRUE(cap.Contains(c.error)) << ::testing::PrintToString(cap.Lines());
    EXPECT_TRUE(cap.Contains("The leader is sending a log using a different merrow version '" + kOther + "'"));
    // The next entry applies normally.
    ASSERT_TRUE(t.Apply(Entry("setUserLog", R"({"UserLog":"next"})")).ok());
    EXPECT_EQ(t.GetState().CurrentUserLog, "next");
  }
  // An action that needs a config.ini, on an internal state without one.
  StateTracker t(cap_.logger());
  ApplyAll(t, {Entry("initialiseInternalStateIfNil")});
  const std::string before = Json(t.GetState());
  ASSERT_TRUE(t.Apply(Entry("updateNdbdSlotState", R"({"NodeId":1})", kOther)).ok());
  EXPECT_EQ(Json(t.GetState()), before);
  EXPECT_TRUE(cap_.Contains("action updateNdbdSlotState needs a config.ini"));
}

TEST_F(TrackerTest, EnvelopeThatIsNotAnObjectIsAnsweredWithTheError) {
  for (const std::string entry : {"not json", "[1,2]", R"({"AgentVersion":5})"}) {
    merrow::testing::LogCapture cap;
    StateTracker t(cap.logger());
    auto r = t.Apply(entry);
    EXPECT_FALSE(r.ok()) << entry;
    EXPECT_TRUE(cap.Lines().empty());
    EXPECT_FALSE(t.FatalStopRequested());
  }
}

// A failing entry of this build: the fatal flag, SIGABRT offered to the
// signal queue (also when the queue comes later), and nothing applied from
// then on.
TEST_F(TrackerTest, FailingEntryOfOwnBuildStopsApplying) {
  StateTracker t(cap_.logger());
  auto queue = std::make_shared<base::Channel<int>>(1);
  t.SetSignalQueue(queue);
  auto r = t.Apply(Entry("noSuchAction", "{}"));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is<raft::StateMachineHalted>());
  EXPECT_TRUE(t.FatalStopRequested());
  EXPECT_EQ(queue->TryReceive(), SIGABRT);
  EXPECT_TRUE(cap_.Contains("both leader and this agent have the same version '" + kOwn +
                            "'; reason: we received an error applying a Raft log; reason: action type noSuchAction is "
                            "not registered"));

  const std::string before = Json(t.GetState());
  auto next = t.Apply(Entry("setUserLog", R"({"UserLog":"x"})"));
  EXPECT_TRUE(!next.ok() && next.error().Is<raft::StateMachineHalted>());
  EXPECT_FALSE(t.Restore(*t.Snapshot()).ok());
  EXPECT_EQ(Json(t.GetState()), before);

  // The queue is full: the offer does not wait.
  ASSERT_TRUE(queue->TrySend(SIGTERM));
  EXPECT_FALSE(t.Apply(Entry("noSuchAction")).ok());

  // A stop requested before the queue exists is delivered when it does.
  StateTracker early(cap_.logger());
  ASSERT_FALSE(early.Apply(Entry("setAgentAvailable", R"({"Ip":"a","Available":true})")).ok());
  auto later = std::make_shared<base::Channel<int>>(1);
  early.SetSignalQueue(later);
  EXPECT_EQ(later->TryReceive(), SIGABRT);
}

TEST_F(TrackerTest, PayloadWithAnEnumerationOutsideItsTableIsNotWritten) {
  setMySQLdConsulStatus p{"10.0.0.1", static_cast<agent_state::ConsulStatus>(9)};
  auto e = EncodeEntry("setMySQLdConsulStatus", &p);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "JoinStatus holds no valid value (unkown integer; itoa: 9)");
}

// The copy handed to readers is the document a JSON round trip gives, for
// the largest state and for one with every optional member absent.
TEST_F(TrackerTest, CopyEqualsJsonRoundTrip) {
  PublicState maximal = agent_state::testing::MaximalPublicState();
  PublicState empty;
  empty.InternalState.emplace();
  empty.DesiredState.emplace();
  empty.LeaderAgentInfo.emplace();
  empty.InternalState->ConfigIni.emplace();
  for (const PublicState* s : {&maximal, &empty}) {
    StateTracker t(cap_.logger());
    ASSERT_TRUE(t.Restore(Json(*s)).ok());
    PublicState copy = t.GetState();
    auto viaJson = t.GetState().DeepCopy();
    ASSERT_TRUE(viaJson.ok());
    EXPECT_EQ(Json(copy), Json(*viaJson));
    EXPECT_EQ(copy.Log, cap_.logger());
    if (copy.InternalState) {
      EXPECT_EQ(copy.InternalState->Log, cap_.logger());
    }
  }
}

TEST_F(TrackerTest, CopiesAreIsolatedFromTheLiveStateAndFromRestores) {
  StateTracker t(cap_.logger());
  ASSERT_TRUE(t.Restore(Json(agent_state::testing::MaximalPublicState())).ok());
  PublicState before = t.GetState();
  const std::string beforeJson = Json(before);
  // Changing the copy leaves the live state alone.
  PublicState scratch = t.GetState();
  scratch.InternalState->ConfigIni->MysqldSlots[0].HostName = "changed";
  (*scratch.InternalState->MerrowInfoPerIp).clear();
  EXPECT_EQ(Json(t.GetState()), beforeJson);
  // A restore and later actions leave the copies handed out before alone.
  ASSERT_TRUE(t.Restore(Json(agent_state::NewPublicState(nullptr))).ok());
  ASSERT_TRUE(t.Apply(Entry("setUserLog", R"({"UserLog":"after"})")).ok());
  EXPECT_EQ(Json(before), beforeJson);
  EXPECT_FALSE(t.GetState().InternalState);
}

TEST_F(TrackerTest, SnapshotAndRestoreRoundTrip) {
  PublicState maximal = agent_state::testing::MaximalPublicState();
  maximal.LeaderAgentInfo = agent_state::LeaderAgentInfo{"elsewhere", "0.1", "dirty-abc", "yesterday"};
  StateTracker first(cap_.logger());
  ASSERT_TRUE(first.Restore(Json(maximal)).ok());
  EXPECT_TRUE(cap_.Contains("Reading a snapshot that was created by an agent from a different build. Snapshot: "
                            "{Hostname:elsewhere Version:0.1 CommitId:dirty-abc BuildTime:yesterday}; Our build version: " +
                            kOwn));
  auto snap = first.Snapshot();
  ASSERT_TRUE(snap.ok());

  StateTracker second(cap_.logger());
  ASSERT_TRUE(second.Restore(*snap).ok());
  PublicState want = maximal;
  want.LeaderAgentInfo = agent_state::LeaderAgentInfo{"own-host", kOwn, std::string(pkg::BuildCommitId),
                                                      std::string(pkg::BuildTime)};
  EXPECT_EQ(Json(second.GetState()), Json(want));
  EXPECT_EQ(*second.Snapshot(), Json(want));

  // Without leader information: a warning, and this agent's own.
  merrow::testing::LogCapture cap;
  StateTracker third(cap.logger());
  ASSERT_TRUE(third.Restore(R"({"CurrentUserLog":"kept"})").ok());
  EXPECT_TRUE(cap.Contains("Reading a snapshot that was created by an agent from a different build"));
  EXPECT_EQ(third.GetState().LeaderAgentInfo, want.LeaderAgentInfo);
  EXPECT_EQ(third.GetState().CurrentUserLog, "kept");

  // A snapshot that cannot be read leaves the state as it was.
  const std::string before = Json(third.GetState());
  EXPECT_FALSE(third.Restore("{").ok());
  EXPECT_FALSE(third.Restore(R"({"ReconciliationState":"NOWHERE"})").ok());
  EXPECT_EQ(Json(third.GetState()), before);
}

}  // namespace
}  // namespace merrow::state_manager
