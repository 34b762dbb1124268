// The agent, version, host and slot-state polls against fake followers on
// loopback addresses (127.0.0.2 and up, on the port of the one-agent group
// that holds the replicated state). Retry pauses run in virtual time.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "base/logger.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/fake_followers.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/base_actor/base_actor.h"
#include "raft/testing/cluster.h"
#include "state_manager/testing/group.h"

namespace merrow::base_actor {
namespace {

using agent_state::AgentInfo;
using agent_state::VireloSlotStatus;
using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;
using agent_state::testing::VireloInstallation;

using testing::FakeCluster;
using testing::LiveInfo;

// Nothing listens here.
const std::string kSilent = raft::testing::LoopbackHost(99);

// The toolkit of the observation actors.
class PollTest : public testing::ToolkitTest {
 protected:
  PollTest() : ToolkitTest(false) {}
  // Reads the state anew on each call and copies the record out of the temporary. A host without a
  // record makes at() throw, so using this also checks that the record exists.
  AgentInfo Stored(const std::string& ip) { return State().InternalState->MerrowInfoPerIp->at(ip); }
};

// Covers three kinds of agent in one poll: one that answers at once, one that never answers and
// one that answers on its third question.
TEST_F(PollTest, AgentPollStoresAnswersAndKeepsTheRecordsOfSilentAgents) {
  FakeCluster& answers = Follower(2);
  answers.installed = "1.1";
  answers.since = 9;
  // A negative count makes the fake fail every question; a positive one, as for the next follower,
  // is the number of failures before it answers.
  Follower(3).agentFailures = -1;
  Follower(4).agentFailures = 2;
  ClusterFixture f;
  // 127.0.0.2 is both a known agent and a managed host: asked once.
  f.Host("mgmd-0", Host(2), VireloInstallation::NDB_MGM, agent_state::testing::kZoneA)
      .Agent(Host(3), AgentSpec().Installed("0.9").Running("0.9").Since(4))
      .Agent(Host(4), AgentSpec().Unavailable());
  Store(f);

  ASSERT_TRUE(actor_->PollAndUpdateAllAgentsInfo().ok());
  // The installed version and the clock are the values set on the fake above; the running version
  // is the fake's default.
  EXPECT_EQ(Stored(Host(2)), (AgentInfo{true, "1.1", "1.0", 9}));
  // Only the flag changed. The versions 0.9 and the clock 4 are those stored before the poll.
  EXPECT_EQ(Stored(Host(3)), (AgentInfo{false, "0.9", "0.9", 4}));
  // The record started as unavailable, and the late answer turned it back on.
  EXPECT_EQ(Stored(Host(4)), (AgentInfo{true, "1.0", "1.0", 1}));
  EXPECT_EQ(answers.agentCalls, 1);
  // Two failures and one answer. Attempts are logged from 0, hence the attempt number 2 in the
  // message below.
  EXPECT_EQ(followers_.Cluster(4).agentCalls, 3);
  EXPECT_TRUE(capture_.Contains("Ping to node host '127.0.0.4' succeeded on attempt number 2"));
  EXPECT_TRUE(capture_.Contains("Failed pinging host '127.0.0.3'"));
  EXPECT_TRUE(capture_.Contains(
      "[\U0001F440 Observed 0%]: Starting to poll agent info on hosts [127.0.0.2 127.0.0.3 127.0.0.4]"));
}

// A silent agent is asked every 5 s until the overall limit: 30 s while the
// leader idles, 120 s while it works or has no reconciliation state yet.
TEST_F(PollTest, AgentPollLimitFollowsTheReconciliationState) {
  FakeCluster& silent = Follower(2);
  silent.agentFailures = -1;
  ClusterFixture f;
  f.Agent(Host(2));
  Store(f);
  struct Case {
    std::optional<agent_state::ReconciliationState> state;
    // Questions until the poll gives up: the limit divided by the 5 s pause, plus the first
    // question, which needs no pause. 30 / 5 + 1 = 7 and 120 / 5 + 1 = 25.
    int wantCalls;
  };
  const Case cases[] = {
      {agent_state::ReconciliationState::AT_DESIRED_STATE, 7},
      {agent_state::ReconciliationState::ERROR_STATE, 7},
      {agent_state::ReconciliationState::WORKING_TOWARDS_DESIRED_STATE, 25},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(manager_->SetReconciliationState(*c.state).ok());
    // The fake is shared by all cases, so its counter has to start again from zero.
    silent.agentCalls = 0;
    auto polled = actor_->PollAllAgentsInfo();
    ASSERT_TRUE(polled.ok());
    // The silent agent must still be in the result, or at() would throw; a poll without answers is
    // a success with unavailable records.
    EXPECT_FALSE(polled->at(Host(2)).Available);
    EXPECT_EQ(silent.agentCalls, c.wantCalls) << base::Sprintf("%v", *c.state);
  }
}

TEST_F(PollTest, AssertAllAgentInfosCountsAgentsOffTheDesiredState) {
  FakeCluster& a = Follower(2);
  FakeCluster& b = Follower(3);
  ClusterFixture f;
  f.Agent(Host(2)).Agent(Host(3));
  // The lower bound for the clocks of the agents; the cases put the second agent exactly on it or
  // one below.
  f.desired().MerrowRunningSince = 5;
  Store(f);
  struct Case {
    const char* name;
    std::string aInstalled;
    uint32_t bSince;
    int allowed;
    std::string wantError;  // empty: passes
  };
  const std::string prefix =
      "the following agents do not have the desired agent version (1.0) installed and/or running and/or are not "
      "running since the specified logical clock 5: ";
  // The first agent varies only in its installed version, the second only in its clock. In the
  // last case the first agent has 1.1 installed where 1.0 is desired: a newer version counts as
  // behind, which makes two against one allowed. The error then lists both agents, not just the
  // one above the allowance.
  const Case cases[] = {
      {"both at desired", "1.0", 5, 0, ""},
      {"started before the desired clock, one allowed", "1.0", 4, 1, ""},
      {"started before the desired clock, none allowed", "1.0", 4, 0,
       prefix + "map[127.0.0.3:{true 1.0 1.0 4}]"},
      {"two behind, one allowed", "1.1", 4, 1,
       prefix + "map[127.0.0.2:{true 1.1 1.0 5} "
                "127.0.0.3:{true 1.0 1.0 4}]"},
  };
  // No state is stored between the cases: each assertion polls the fakes itself, so changing their
  // answers is enough.
  for (const Case& c : cases) {
    a.installed = c.aInstalled;
    a.since = 5;
    b.since = c.bSince;
    base::Status st = actor_->AssertAllAgentInfos(c.allowed);
    if (c.wantError.empty()) {
      // The message is evaluated only when the expectation fails, so error() is not called on a
      // successful status.
      EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().Text(), c.wantError) << c.name;
    }
  }
}

TEST_F(PollTest, VersionPollAsksEveryHostOnceAndFailsOnAnyHost) {
  Follower(2);
  Follower(3).vireloVersion = "8.0.36";
  ClusterFixture f;
  Store(f);

  // An empty list starts no task, and the result is an empty map and not an error.
  auto none = actor_->GetVireloVersions({});
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto both = actor_->GetVireloVersions({Host(2), Host(3)});
  ASSERT_TRUE(both.ok()) << both.error().Text();
  EXPECT_EQ(*both, (std::map<std::string, std::string>{{Host(2), "8.0.35"}, {Host(3), "8.0.36"}}));
  EXPECT_EQ(State().CurrentUserLog, "[\U0001F440 Observed 0%]: Starting to fetch installed Virelo versions");

  // One host answers and the other cannot be reached; the answer of the first must not turn the
  // call into a partial success.
  auto failed = actor_->GetVireloVersions({Host(2), kSilent});
  ASSERT_FALSE(failed.ok());
  // rfind with position 0 yields 0 only if the text starts with the given prefix. The rest of the
  // message comes from the failed connection and is left open.
  EXPECT_EQ(failed.error().Text().rfind("failed to get installed Virelo versions per VM; reason: error executing "
                                        "parallel func on ip 127.0.0.99; reason: failed to dial gRPC connection",
                                        0),
            0u)
      << failed.error().Text();
  // The version poll writes no agent record of its own; the failed call to the follower is what
  // leaves the host marked as unavailable.
  EXPECT_FALSE(Stored(kSilent).Available);
}

TEST_F(PollTest, HostPingMarksAnsweringHostsAvailableAndGivesUpAfterTenMinutes) {
  Follower(2);
  ClusterFixture f;
  f.ManagedVm("mgmd-0", Host(2), VireloInstallation::NDB_MGM, agent_state::testing::kZoneA);
  Store(f);
  ASSERT_TRUE(actor_->AssertDesiredVmsAvailability().ok());
  EXPECT_TRUE(Stored(Host(2)).Available);
  EXPECT_EQ(State().CurrentUserLog, "[\U0001F440 Observed 0%]: Asserting host availability for hosts: [127.0.0.2]");

  followers_.Cluster(2).pingFails = true;
  // Virtual time: the pauses between pings move this clock, so ten minutes pass without a real
  // wait.
  const base::TimePoint start = clock_.Now();
  base::Status st = actor_->AssertDesiredVmsAvailability();
  ASSERT_FALSE(st.ok());
  // The layers from the outside in: the assertion, the fan-out with the host's ip, the retry loop
  // that gave up, and the error of the last ping.
  EXPECT_EQ(st.error().Text(),
            "failed pinging agents of desired IPs successfully; reason: error executing parallel func on ip 127.0.0.2; "
            "reason: not trying ping agent info at '127.0.0.2' again; context deadline expired; reason: rpc error: "
            "code = Unknown desc = not yet");
  // Exact because 600 is a multiple of the 5 s pause: the last ping falls on the deadline itself,
  // and the loop stops there without another pause.
  EXPECT_EQ(clock_.Now() - start, base::Duration(std::chrono::seconds(600)));
}

// In state-transformation tests no follower is asked (nothing listens on
// these hosts): agents report the desired agent version, hosts the desired
// database version, and pings mark hosts available.
TEST_F(PollTest, StateTransformationTestAsksNoFollower) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  ClusterFixture f;
  f.desired().MerrowRunningSince = 3;
  // The first host has no explicit agent settings; the second is unavailable with an old version,
  // to tell apart what is taken from the record and what from the desired state.
  f.ManagedVm("mgmd-0", Host(50), VireloInstallation::NDB_MGM, agent_state::testing::kZoneA)
      .Agent(Host(51), AgentSpec().Unavailable().Installed("0.9"));
  Store(f);

  auto polled = actor_->PollAllAgentsInfo();
  ASSERT_TRUE(polled.ok());
  // The second agent keeps its stored unavailability but reports the desired 1.0 instead of its
  // stored 0.9. The clock 3 is the desired one for both.
  EXPECT_EQ(*polled, (agent_state::MerrowInfoPerIp{{Host(50), {true, "1.0", "1.0", 3}},
                                                   {Host(51), {false, "1.0", "1.0", 3}}}));
  auto versions = actor_->GetVireloVersions({Host(50), Host(51)});
  ASSERT_TRUE(versions.ok());
  EXPECT_EQ(*versions, (std::map<std::string, std::string>{{Host(50), "8.0.35"}, {Host(51), "8.0.35"}}));
  // Passes without a listener because the remote ping is left out; the mark of availability is
  // stored all the same, as the next line checks.
  ASSERT_TRUE(actor_->AssertDesiredVmsAvailability().ok());
  EXPECT_TRUE(Stored(Host(50)).Available);
}

TEST_F(PollTest, UpdateAgentInfosAndVmData) {
  FakeCluster& answers = Follower(2);
  answers.since = 8;
  answers.memoryMB = 2048;
  Follower(3);
  ClusterFixture f;
  // The record that has to survive the failed question: installed 0.9 and clock 2, with the
  // running version left at the fixture's default.
  f.Agent(kSilent, AgentSpec().Installed("0.9").Since(2));
  Store(f);
  // The unreachable host keeps its versions; the fan-out error is only logged.
  ASSERT_TRUE(actor_->UpdateAgentInfos({Host(2), kSilent}).ok());
  EXPECT_EQ(Stored(Host(2)), (AgentInfo{true, "1.0", "1.0", 8}));
  EXPECT_EQ(Stored(kSilent), (AgentInfo{false, "0.9", "1.0", 2}));

  // The empty name and the repeated host are dropped, so three entries lead to one question and
  // one result.
  auto data = actor_->GetVmData({Host(2), "", Host(2)});
  ASSERT_TRUE(data.ok()) << data.error().Text();
  ASSERT_EQ(data->size(), 1u);
  EXPECT_EQ(data->at(Host(2)).vmspecs().totalmemorymb(), 2048u);
  // This follower was given no memory size, and the poll has to fail for it instead of returning
  // an entry without specs.
  auto noSpecs = actor_->GetVmData({Host(3)});
  ASSERT_FALSE(noSpecs.ok());
  EXPECT_EQ(noSpecs.error().Text().rfind("failed to get VM data from all ips [127.0.0.3]; reason: ", 0), 0u);
}

// ---- slot states ----

TEST_F(PollTest, SlotStatesComeFromTheFirstManagementServerThatAnswers) {
  Follower(2);
  // A reference into the reply the fake management server will send, keyed by node id; filling it
  // here sets up the answer.
  auto& all = *Mgmd(2).reply.mutable_liveinfopernodeid();
  all[1] = LiveInfo(::fa_v1::Started);
  all[65] = LiveInfo(::fa_v1::NotConnected, "");
  all[195] = LiveInfo(::fa_v1::Starting);
  ClusterFixture f;
  // Started first: the silent host is asked first, then the answering one.
  f.Mgmd(65, At(kSilent).Started()).Mgmd(66, At(Host(2))).Agent(kSilent).Agent(Host(2));
  f.Live(2, VireloSlotStatus::STARTED);  // not reported any more
  Store(f);

  // Succeeds although the first host asked is silent: a failed candidate only moves the check on
  // to the next one.
  ASSERT_TRUE(actor_->CheckAllSlotStates().ok());
  const auto s = State();
  // The answer replaces the stored map as a whole. Node 2, stored as started before the check, is
  // gone because the answer does not name it.
  EXPECT_EQ(s.InternalState->SlotLiveInfoPerNodeId->AsMap(),
            (std::map<int64_t, agent_state::VireloSlotLiveInfo>{{1, {VireloSlotStatus::STARTED, "8.0.35"}},
                                                               {65, {VireloSlotStatus::NOT_CONNECTED, ""}},
                                                               {195, {VireloSlotStatus::STARTING, "8.0.35"}}}));
  // The failed attempt leaves a trace: the silent host's agent is now marked as unavailable.
  EXPECT_FALSE(s.InternalState->MerrowInfoPerIp->at(kSilent).Available);
  EXPECT_EQ(s.CurrentUserLog, "[\U0001F440 Observed 0%]: Checking all slot states now");
  EXPECT_EQ(Mgmd(2).calls.load(), 1);
}

TEST_F(PollTest, SlotStatesFailuresAndNothingToAsk) {
  Follower(2);
  auto& all = *Mgmd(2).reply.mutable_liveinfopernodeid();
  all[1] = LiveInfo(::fa_v1::Started);
  // This one entry is enough to spoil the answer, although node 1 beside it is fine.
  all[2] = LiveInfo(::fa_v1::Unknown);
  ClusterFixture f;
  f.Ndbd(1, At(Host(5)).Started());
  Store(f);
  // A config.ini but no management server: nothing asked, nothing changed.
  ASSERT_TRUE(actor_->CheckAllSlotStates().ok());
  EXPECT_TRUE(capture_.Contains("There are no pingable MGMd hosts, so we cannot check slot states"));

  // The management server's agent is not available: the same.
  f.Mgmd(65, At(Host(2)).Started()).Agent(Host(2), AgentSpec().Unavailable());
  // Puts the changed fixture into the running group; from here on each step alters the fixture and
  // stores its internal state again.
  ASSERT_TRUE(manager_->SetInternalState(f.internal()).ok());
  ASSERT_TRUE(actor_->CheckAllSlotStates().ok());
  EXPECT_EQ(Mgmd(2).calls.load(), 0);

  // One node the management server cannot tell: the whole answer is dropped.
  f.Agent(Host(2));
  ASSERT_TRUE(manager_->SetInternalState(f.internal()).ok());
  // Kept to show further down that not even the readable state of node 1 is stored from a dropped
  // answer.
  const auto before = State().InternalState->SlotLiveInfoPerNodeId;
  base::Status st = actor_->CheckAllSlotStates();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "cannot translate state {status:Unknown runningVireloVersion:\"8.0.35\"} to agent_state");
  EXPECT_EQ(State().InternalState->SlotLiveInfoPerNodeId, before);

  // Every candidate fails: the last error.
  f.internal().MerrowInfoPerIp->clear();
  f.Agent(kSilent);
  // Moves the only management server to the silent host, whose agent is the only one recorded
  // after the clear above, so no other candidate is left.
  f.ini().MgmdSlots[0].HostName = kSilent;
  ASSERT_TRUE(manager_->SetInternalState(f.internal()).ok());
  st = actor_->CheckAllSlotStates();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text().rfind("failed to get slot states; reason: failed to dial gRPC connection", 0), 0u)
      << st.error().Text();

  // No config.ini: nothing to check.
  f.internal().ConfigIni.reset();
  ASSERT_TRUE(manager_->SetInternalState(f.internal()).ok());
  // Having nothing to check is a success, not an error; the log line is the only sign of it.
  ASSERT_TRUE(actor_->CheckAllSlotStates().ok());
  EXPECT_TRUE(capture_.Contains("The confi.ini is nil, so we cannot check slot states"));
}

// Detached from the database, nobody is asked: every active slot, API slots
// included, is not connected while the database is not wanted running.
TEST_F(PollTest, DetachedSlotStatesFollowTheDesiredState) {
  config_.Set(configuration::DETACHED_FROM_VIRELO, true);
  ClusterFixture f;
  // With the database not wanted running, the expected states follow from this flag and not from
  // any answer.
  f.desired().VireloRunning = false;
  // Four slots, one of them inactive. The result below has nodes 1, 65 and 195 but not 66, so
  // inactive slots get no entry at all.
  f.Mgmd(65, At(kSilent).Started()).Mgmd(66, At(kSilent).Inactive()).Ndbd(1, At(kSilent)).Api(195, At(kSilent));
  f.Agent(kSilent);
  Store(f);
  ASSERT_TRUE(actor_->CheckAllSlotStates().ok());
  // A slot that is not connected carries an empty version.
  const agent_state::VireloSlotLiveInfo off{VireloSlotStatus::NOT_CONNECTED, ""};
  EXPECT_EQ(State().InternalState->SlotLiveInfoPerNodeId->AsMap(),
            (std::map<int64_t, agent_state::VireloSlotLiveInfo>{{1, off}, {65, off}, {195, off}}));
}

}  // namespace
}  // namespace merrow::base_actor
