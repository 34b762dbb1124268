// The agents' rolling restart over the replicated state of a one-agent group,
// scripted followers on 127.0.0.2 and up (this agent's own host among them)
// and a scripted Raft group in virtual time: each watched agent, once its
// stop request has arrived, is demoted, stays away, comes back and is
// promoted again, each after its own delay.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "configuration/configuration.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"
#include "leader_actions/reconciliation_actions/agent_restart_actor.h"

namespace merrow::reconciliation_actions::agent_restart_test {
namespace {

using namespace std::chrono_literals;
using agent_state::LogicalClock;
using agent_state::testing::AgentSpec;
using agent_state::testing::ClusterFixture;
using base_actor::testing::FakeCluster;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kOld = "1.0";
constexpr const char* kNew = "2.0";
constexpr const char* kLink = "https://downloads.example.com/merrow/merrow-2.0.tar.gz";
constexpr LogicalClock kDesiredSince = 5;
// The desired state's Id as the first Store gives it.
constexpr uint32_t kDesiredId = 10;
// This agent's own host.
constexpr int kOwn = 4;

std::string H(int n) { return raft::testing::LoopbackHost(n); }

// When, after its stop request, a peer's signs show up; nullopt: never.
struct PeerScript {
  std::optional<base::Duration> demoted = 2s;
  std::optional<base::Duration> away = 3s;  // messages to it fail from then on
  std::optional<base::Duration> back = 12s;  // and get through again from then on
  std::optional<base::Duration> promoted = 14s;
  bool listed = true;  // in the configuration at all
};

// The Raft group as the leader sees it, in virtual time. A Raft node drops
// what no receiver waits for, and so does this one: a resumption before
// AwaitResumed is called is lost, and failures come every 250 ms while the
// peer is away. Records "watch", "stop" and "unwatch" events in order.
class FakePeers final : public raft::PeerWatch {
 public:
  explicit FakePeers(base::FakeClock& clock) : clock_(clock) {}

  std::map<std::string, PeerScript> scripts;

  void Stopped(const std::string& host) {
    std::lock_guard l(mu_);
    events_.push_back("stop " + host);
    stopped_at_[host] = clock_.Now();
  }
  std::vector<std::string> Events() {
    std::lock_guard l(mu_);
    return events_;
  }
  // Virtual time since the stop of `host`.
  base::Duration SinceStop(const std::string& host) {
    std::lock_guard l(mu_);
    return clock_.Now() - stopped_at_.at(host);
  }

  base::Result<bool> IsNodeVoter(const std::string& id) override {
    std::lock_guard l(mu_);
    const PeerScript& s = scripts[id];
    if (!s.listed) {
      return base::Errorf("host '%s' is not in cluster's server configuration anymore; servers configured: []", id);
    }
    std::optional<base::Duration> since = Since(id);
    if (!since || !s.demoted || *since < *s.demoted) return true;
    return s.promoted && *since >= *s.promoted;
  }

  std::unique_ptr<raft::PeerHeartbeats> WatchHeartbeats(const std::string& id) override {
    std::lock_guard l(mu_);
    events_.push_back("watch " + id);
    return std::make_unique<Heartbeats>(*this, id);
  }

 private:
  class Heartbeats final : public raft::PeerHeartbeats {
   public:
    Heartbeats(FakePeers& peers, std::string id) : peers_(peers), id_(std::move(id)) {}
    ~Heartbeats() override {
      std::lock_guard l(peers_.mu_);
      peers_.events_.push_back("unwatch " + id_);
    }
    bool AwaitFailed(base::Duration limit) override {
      return peers_.Await(id_, limit, [&](const PeerScript& s, base::Duration now) -> std::optional<base::Duration> {
        if (!s.away) return std::nullopt;
        if (now < *s.away) return *s.away;
        const base::Duration next = now + 250ms;
        if (s.back && next >= *s.back) return std::nullopt;
        return next;
      });
    }
    bool AwaitResumed(base::Duration limit) override {
      return peers_.Await(id_, limit, [&](const PeerScript& s, base::Duration now) -> std::optional<base::Duration> {
        if (!s.away || !s.back || now > *s.back) return std::nullopt;
        return *s.back;
      });
    }

   private:
    FakePeers& peers_;
    std::string id_;
  };

  std::optional<base::Duration> Since(const std::string& id) {
    auto it = stopped_at_.find(id);
    if (it == stopped_at_.end()) return std::nullopt;
    return clock_.Now() - it->second;
  }

  // Waits for the next sign of `id` that `next` names (as time since the
  // stop) for at most `limit` of virtual time. Before the stop nothing
  // happens.
  template <class Next>
  bool Await(const std::string& id, base::Duration limit, Next next) {
    std::optional<base::Duration> wait;
    {
      std::lock_guard l(mu_);
      if (std::optional<base::Duration> since = Since(id)) {
        if (std::optional<base::Duration> at = next(scripts[id], *since)) wait = *at - *since;
      }
    }
    if (wait && *wait <= limit) {
      clock_.Advance(*wait);
      return true;
    }
    clock_.Advance(limit);
    return false;
  }

  base::FakeClock& clock_;
  std::mutex mu_;
  std::vector<std::string> events_;
  std::map<std::string, base::TimePoint> stopped_at_;
};

// One agent as its host reports it and as the state records it.
struct AgentAt {
  std::string installed = kOld;
  std::string running = kOld;
  uint32_t since = 1;
};

class AgentRestartActorTest : public base_actor::testing::ToolkitTest {
 protected:
  void SetUp() override {
    ToolkitTest::SetUp();
    config_.Set(configuration::AGENT_HOSTNAME, H(kOwn));
    config_.SetIsUnitTest(false);
    Reset();
  }
  // Fresh followers, state, Raft script and actor (the group and the clock
  // stay). The tasks of the actions before have ended: none writes into the
  // next scenario's state.
  void Reset() {
    actor.reset();
    EndActorTasks();
    next_id_ = kDesiredId;
    fixture_ = ClusterFixture();
    fixture_.desired().MerrowVersion = kNew;
    fixture_.desired().MerrowRunningSince = kDesiredSince;
    fixture_.desired().MerrowDownloadLink = kLink;
    peers_ = std::make_shared<FakePeers>(clock_);
    actor = std::make_unique<RollingRestartAgentActor>(2, actor_, peers_);
  }

  // The agent on host n, answering as `at` and recorded so.
  FakeCluster& Agent(int n, AgentAt at = {}) {
    FakeCluster& c = Follower(n);
    c.installed = at.installed;
    c.running = at.running;
    c.since = at.since;
    c.onStop = [this, n] { peers_->Stopped(H(n)); };
    fixture_.Agent(H(n), AgentSpec().Installed(at.installed).Running(at.running).Since(at.since));
    return c;
  }
  // The agents on 127.0.0.2 to 127.0.0.4 at the old version since 1.
  void ThreeAgentsOff() {
    for (int n = 2; n <= 4; ++n) Agent(n);
  }
  // The replicated state from the fixture, then the actor as the walk runs
  // it: nullopt when it finds nothing to do.
  std::optional<base_actor::ActionOutput> Run() {
    Store(fixture_);
    if (!actor->IsActionRequired(State())) return std::nullopt;
    return actor->PerformAction();
  }
  std::vector<uint32_t> Stops(int n) {
    std::lock_guard l(followers_.Cluster(n).mu);
    return followers_.Cluster(n).stops;
  }
  std::vector<std::string> Installs(int n) {
    std::lock_guard l(followers_.Cluster(n).mu);
    std::vector<std::string> out;
    for (const auto& p : followers_.Cluster(n).agentInstalls) out.push_back(p.softwareversion() + " " + p.downloadlink());
    return out;
  }
  int AgentCalls(int n) {
    std::lock_guard l(followers_.Cluster(n).mu);
    return followers_.Cluster(n).agentCalls;
  }

  ClusterFixture fixture_;
  std::shared_ptr<FakePeers> peers_;
  std::unique_ptr<RollingRestartAgentActor> actor;
};


// Every agent behind: the desired version is installed everywhere, the other
// agents restart one at a time, each followed through its four signs, and
// this agent comes last. The unavailable agent (at the desired clock) and
// this one are the two that the check after the others' restarts allows.
TEST_F(AgentRestartActorTest, EveryAgentOffRestartsTheOthersInTurnAndThisAgentLast) {
  ThreeAgentsOff();
  FakeCluster& away = Agent(5, {kNew, kNew, kDesiredId});
  away.agentFailures = -1;
  fixture_.Agent(H(5), AgentSpec().Unavailable().Installed(kNew).Running(kNew).Since(kDesiredId));

  auto out = Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage,
            "Successfully stopped self to move to version 2.0 and running since 5; expecting to fail anytime soon now");
  for (int n = 2; n <= 4; ++n) {
    EXPECT_THAT(Installs(n), ElementsAre(std::string(kNew) + " " + kLink)) << H(n);
    // The desired state's Id, not its MerrowRunningSince.
    EXPECT_THAT(Stops(n), ElementsAre(kDesiredId)) << H(n);
  }
  EXPECT_TRUE(Installs(5).empty());
  EXPECT_TRUE(Stops(5).empty());
  // Each host watched before its stop and no longer once it is done.
  EXPECT_THAT(peers_->Events(), ElementsAre("watch " + H(2), "stop " + H(2), "unwatch " + H(2), "watch " + H(3),
                                            "stop " + H(3), "unwatch " + H(3), "watch " + H(4), "stop " + H(4),
                                            "unwatch " + H(4)));
  EXPECT_TRUE(capture_.Contains("The leader (this node) will have to be restarted: true"));
  EXPECT_TRUE(capture_.Contains("Agent reconnected successfully after 14s"));
  EXPECT_TRUE(capture_.Contains(
      "Successfully restarted agents on hosts [" + H(2) + " " + H(3) + "] to version 2.0 and running since 5"));
  EXPECT_TRUE(capture_.Contains("Waiting a bit for the abort signal to run"));
  // The restarted agents are recorded at the desired version and Id.
  agent_state::AgentInfo two = Internal().MerrowInfoPerIp->at(H(2));
  EXPECT_EQ(two.VersionRunning, kNew);
  EXPECT_EQ(two.RunningSince, kDesiredId);
}

// Which hosts are installed and restarted, by what their agents report.
TEST_F(AgentRestartActorTest, InstallsAndRestartsOnlyWhatIsOff) {
  const AgentAt desired{kNew, kNew, kDesiredId};
  struct Case {
    const char* name;
    std::map<int, AgentAt> agents;  // 127.0.0.2 to 127.0.0.4 (4: this agent)
    std::vector<int> installed, stopped;
    std::string message;  // empty: the restart of this agent
    bool checkedAfterwards;  // the agents were asked again after the others' restarts
  };
  const Case cases[] = {
      {"only installed versions differ",
       {{2, {kOld, kNew, kDesiredId}}, {3, {kOld, kNew, kDesiredId}}, {4, {kOld, kNew, kDesiredId}}},
       {2, 3, 4},
       {},
       "Successfully installed merrow version 2.0 on hosts [127.0.0.2 127.0.0.3 127.0.0.4]; no agent needed a "
       "restart",
       false},
      {"only this agent is off", {{2, desired}, {3, desired}, {4, {}}}, {4}, {4}, "", false},
      {"behind the clock and on the wrong version: restarted once",
       {{2, {kNew, kOld, 1}}, {3, desired}, {4, desired}},
       {},
       {2},
       "Successfully restarted agents on hosts [127.0.0.2] to version 2.0 and running since 5",
       true},
      {"behind the clock only", {{2, desired}, {3, {kNew, kNew, 4}}, {4, desired}}, {}, {3},
       "Successfully restarted agents on hosts [127.0.0.3] to version 2.0 and running since 5", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    for (const auto& [n, at] : c.agents) Agent(n, at);
    auto out = Run();
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
    if (c.message.empty()) {
      EXPECT_THAT(out->UserMessage, HasSubstr("Successfully stopped self"));
    } else {
      EXPECT_EQ(out->UserMessage, c.message);
    }
    for (int n = 2; n <= 4; ++n) {
      const bool installed = std::count(c.installed.begin(), c.installed.end(), n) > 0;
      const bool stopped = std::count(c.stopped.begin(), c.stopped.end(), n) > 0;
      EXPECT_EQ(Installs(n).size(), installed ? 1u : 0u) << H(n);
      EXPECT_EQ(Stops(n).size(), stopped ? 1u : 0u) << H(n);
    }
    EXPECT_EQ(AgentCalls(2), c.checkedAfterwards ? 2 : 1);
  }
}

// The poll shows every agent at the desired state although the stored state
// did not: nothing is installed or restarted.
TEST_F(AgentRestartActorTest, NothingToDoOnceThePollShowsTheAgentsAtTheDesiredState) {
  for (int n = 2; n <= 4; ++n) Agent(n, {kNew, kNew, kDesiredId});
  fixture_.Agent(H(3), AgentSpec().Since(1));  // recorded behind
  auto out = Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage,
            "All merrow installations are at the desired state, so there is no need for any agent restarts");
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(Installs(n).empty());
    EXPECT_TRUE(Stops(n).empty());
  }
}

// Each wait of a restart ends at its limit with its own error; the host after
// it is left alone, this agent too, and the watch ends.
TEST_F(AgentRestartActorTest, EachWaitEndsAtItsLimitAndLeavesTheLaterHostsAlone) {
  struct Case {
    const char* name;
    PeerScript script;
    std::string error;
    base::Duration sinceStop;  // virtual time from the stop to the failure
  };
  const Case cases[] = {
      {"never demoted", {.demoted = std::nullopt}, "waiting for peer to be demoted to non-voter timed out", 15s},
      {"no heartbeat fails", {.away = std::nullopt}, "waiting for peer to miss a heartbeat timed out", 2s + 15s},
      {"never back", {.back = std::nullopt}, "waiting for peer to resume heartbeats timed out", 3s + 30s},
      // Back before the wait for its return begins: that resumption is gone.
      {"back unobserved", {.away = 3s, .back = 2s}, "waiting for peer to resume heartbeats timed out", 3s + 30s},
      {"never promoted", {.promoted = std::nullopt}, "waiting for peer to be promoted to voter timed out", 12s + 30s},
      {"no longer listed", {.listed = false},
       "host '127.0.0.2' is not in cluster's server configuration anymore; servers configured: []", 1s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    ThreeAgentsOff();
    peers_->scripts[H(2)] = c.script;
    const size_t logged = capture_.Lines().size();
    auto out = Run();
    ASSERT_TRUE(out.has_value());
    ASSERT_TRUE(out->DeveloperError);
    EXPECT_EQ(out->DeveloperError->Text(), c.error);
    EXPECT_EQ(peers_->SinceStop(H(2)), c.sinceStop);
    EXPECT_THAT(peers_->Events(), ElementsAre("watch " + H(2), "stop " + H(2), "unwatch " + H(2)));
    EXPECT_TRUE(Stops(3).empty());
    EXPECT_TRUE(Stops(4).empty());
    // The returned text does not name the host; an error line does.
    const std::vector<std::string> lines = capture_.Lines();
    EXPECT_EQ(std::count_if(lines.begin() + logged, lines.end(),
                            [&](const std::string& line) {
                              return line.find("\tERROR\t") != std::string::npos &&
                                     line.find("'" + H(2) + "'") != std::string::npos &&
                                     line.find(c.error) != std::string::npos;
                            }),
              1);
  }
}

// Failures before any wait: the stop request, the install, an agent that is
// not back at the desired state after the others' restarts.
TEST_F(AgentRestartActorTest, FailuresOfTheStopTheInstallAndTheCheckAfterwards) {
  {
    SCOPED_TRACE("stop request fails");
    ThreeAgentsOff();
    followers_.Cluster(2).stopError = "cannot stop now";
    auto out = Run();
    ASSERT_TRUE(out && out->DeveloperError);
    EXPECT_THAT(out->DeveloperError->Text(), HasSubstr("cannot stop now"));
    EXPECT_THAT(peers_->Events(), ElementsAre("watch " + H(2), "unwatch " + H(2)));
    EXPECT_TRUE(Stops(3).empty());
  }
  {
    SCOPED_TRACE("install fails");
    Reset();
    ThreeAgentsOff();
    followers_.Cluster(3).installError = "disk full";
    auto out = Run();
    ASSERT_TRUE(out && out->DeveloperError);
    EXPECT_THAT(out->DeveloperError->Text(), HasSubstr("failed to install new merrow; reason: "));
    EXPECT_THAT(out->DeveloperError->Text(), HasSubstr("disk full"));
    EXPECT_TRUE(peers_->Events().empty());
  }
  {
    SCOPED_TRACE("an agent comes back on the old version");
    Reset();
    ThreeAgentsOff();
    FakeCluster& two = followers_.Cluster(2);
    two.installError = "";
    two.onStop = [this, &two] {
      peers_->Stopped(H(2));
      std::lock_guard l(two.mu);
      two.running = kOld;
    };
    auto out = Run();
    ASSERT_TRUE(out && out->DeveloperError);
    EXPECT_THAT(out->DeveloperError->Text(),
                HasSubstr("the following agents do not have the desired agent version (2.0) installed and/or running"));
    EXPECT_THAT(Stops(3), ElementsAre(kDesiredId));
    EXPECT_TRUE(Stops(4).empty());  // this agent stays
  }
}

// A failed install ends the install fan-out at once while another host's
// install is still under way: that host's task outlives the action, holding
// the toolkit, and records its outcome once its host answers.
TEST_F(AgentRestartActorTest, AFailedInstallLeavesAnotherHostsInstallRunningPastTheAction) {
  ThreeAgentsOff();
  followers_.Cluster(3).installError = "disk full";
  followers_.Cluster(2).holdInstalls = true;
  auto out = Run();
  ASSERT_TRUE(out && out->DeveloperError);
  EXPECT_THAT(out->DeveloperError->Text(), HasSubstr("disk full"));
  actor.reset();
  EXPECT_GT(actor_.use_count(), 1);  // the held host's task

  followers_.Cluster(2).Release();
  ASSERT_TRUE(base_actor::testing::AwaitTasksEnded(actor_));
  EXPECT_EQ(Internal().MerrowInfoPerIp->at(H(2)).VersionInstalled, kNew);
  EXPECT_TRUE(Stops(2).empty());
}

// An unavailable agent behind the clock is left out of the restart with a
// warning: dialling it would fail the action on every walk and keep the
// later actors (a replacement of its host among them) from running. The
// others restart, this agent last.
TEST_F(AgentRestartActorTest, AnUnavailableAgentBehindTheClockIsLeftOut) {
  Agent(2);
  Agent(kOwn);
  Agent(9).agentFailures = -1;  // unavailable to every poll
  auto out = Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_THAT(out->UserMessage, HasSubstr("Successfully stopped self"));
  EXPECT_THAT(Stops(2), ElementsAre(kDesiredId));
  EXPECT_THAT(Stops(kOwn), ElementsAre(kDesiredId));
  EXPECT_TRUE(Stops(9).empty());
  EXPECT_TRUE(capture_.Contains("The following agents were started before 5 but are not available, so they are "
                                "left out of this restart until they are back: [" + H(9) + "]"));
  EXPECT_TRUE(capture_.Contains("Sum of agents that need a restart: [" + H(2) + " " + H(kOwn) + "]"));
  EXPECT_FALSE(Internal().MerrowInfoPerIp->at(H(9)).Available);
}

// An externally managed host whose agent is unavailable stops the action
// before anything is installed or restarted.
TEST_F(AgentRestartActorTest, AnUnavailableExternallyManagedHostStopsEverything) {
  ThreeAgentsOff();
  followers_.Cluster(3).agentFailures = -1;
  fixture_.desired().ExternallyManagedNodes->push_back(
      agent_state::VireloNode{0, H(3), 3306, agent_state::VireloNodeType::MYSQLD, 1});
  auto out = Run();
  ASSERT_TRUE(out && out->DeveloperError);
  EXPECT_THAT(out->DeveloperError->Text(),
              HasSubstr("the following externally managed hosts are not available: map[" + H(3) + ":"));
  for (int n = 2; n <= 4; ++n) {
    EXPECT_TRUE(Installs(n).empty());
    EXPECT_TRUE(Stops(n).empty());
  }
}

// In a unit-test program a restart is its stop request alone: nothing is
// watched, and this agent's own restart ends without the pause.
TEST_F(AgentRestartActorTest, InAUnitTestProgramARestartIsItsStopRequest) {
  config_.SetIsUnitTest(true);
  ThreeAgentsOff();
  auto out = Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_THAT(out->UserMessage, HasSubstr("Successfully stopped self"));
  EXPECT_THAT(peers_->Events(), ElementsAre("stop " + H(2), "stop " + H(3), "stop " + H(4)));
  EXPECT_EQ(sleeper_.total(), base::Duration::zero());
  EXPECT_FALSE(capture_.Contains("Waiting a bit for the abort signal"));
}

// In a state-transformation test the agents are taken to report the desired
// state: nobody is asked, installed or stopped.
TEST_F(AgentRestartActorTest, InAStateTransformationTestNoAgentIsAsked) {
  config_.Set(configuration::STATE_TRANSFORMATION_TEST, true);
  ThreeAgentsOff();
  auto out = Run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(out->DeveloperError) << out->DeveloperError->Text();
  EXPECT_EQ(out->UserMessage,
            "All merrow installations are at the desired state, so there is no need for any agent restarts");
  for (int n = 2; n <= 4; ++n) {
    EXPECT_EQ(AgentCalls(n), 0);
    EXPECT_TRUE(Stops(n).empty());
  }
  EXPECT_TRUE(peers_->Events().empty());
}

// Nothing to do: the decision says so on the stored state.
TEST_F(AgentRestartActorTest, NoActionWhileEveryAgentIsAtTheDesiredState) {
  for (int n = 2; n <= 4; ++n) Agent(n, {kNew, kNew, kDesiredId});
  EXPECT_FALSE(Run().has_value());
}

}  // namespace
}  // namespace merrow::reconciliation_actions::agent_restart_test
