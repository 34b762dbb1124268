// The slot restart: which management server it asks, and its runs against
// fake followers on loopback addresses (127.0.0.2 and up, on the port of the
// one-agent group that holds the replicated state). Pauses and waits run in
// virtual time.
#include <gtest/gtest.h>

#include <functional>

#include "agent_state/testing/cluster_fixture.h"
#include "base/format.h"
#include "config_virelo/ini_file.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/testing/node_model.h"
#include "leader_actions/base_actor/testing/toolkit_fixture.h"

namespace merrow::base_actor {
namespace {

using agent_state::VireloSlotStatus;
using agent_state::testing::AgentSpec;
using agent_state::testing::At;
using agent_state::testing::ClusterFixture;

constexpr VireloSlotStatus kStopped = VireloSlotStatus::NOT_CONNECTED;

config_virelo::SlotPtr SlotOf(const ClusterFixture& f, int64_t nodeId) {
  return config_virelo::GetAllSlots(f.state().InternalState->ConfigIni).FilterByNodeId(nodeId).front();
}

TEST(ChooseRestartClient, TakesOnlyAStartedManagementServerOtherThanTheSlotItself) {
  const std::string a = "10.0.0.1", b = "10.0.0.2", data = "10.0.0.11";
  using Ips = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(ClusterFixture&)> mgmds;
    int64_t restarted;
    Ips pingable, usable;
    std::optional<std::string> client;
  };
  const Case cases[] = {
      {"one management server restarting itself",
       [&](ClusterFixture& f) { f.Mgmd(65, At(a).Started()); },
       65, {a}, {}, std::nullopt},
      {"two started, the first restarting: the second",
       [&](ClusterFixture& f) { f.Mgmd(65, At(a).Started()).Mgmd(66, At(b).Started()); },
       65, {a, b}, {b}, b},
      {"two started, a data node restarting: the first",
       [&](ClusterFixture& f) { f.Mgmd(65, At(a).Started()).Mgmd(66, At(b).Started()); },
       1, {a, b}, {a, b}, a},
      {"the first stopped: the started second, listed first",
       [&](ClusterFixture& f) { f.Mgmd(65, At(a).Status(kStopped)).Mgmd(66, At(b).Started()); },
       1, {b, a}, {b, a}, b},
      // After a full stop the other management server is pingable but
      // stopped: it cannot report anything, so the restart goes without one.
      {"after a full stop, the first restarting",
       [&](ClusterFixture& f) { f.Mgmd(65, At(a).Status(kStopped)).Mgmd(66, At(b).Status(kStopped)); },
       65, {a, b}, {b}, std::nullopt},
      {"after a full stop, a data node restarting",
       [&](ClusterFixture& f) { f.Mgmd(65, At(a).Status(kStopped)).Mgmd(66, At(b)); },
       1, {a, b}, {a, b}, std::nullopt},
      {"a started one whose agent is unavailable is not asked",
       [&](ClusterFixture& f) {
         f.Mgmd(65, At(a).Started()).Mgmd(66, At(b).Status(kStopped)).Agent(a, AgentSpec().Unavailable());
       },
       1, {b}, {b}, std::nullopt},
      {"no management server at all", [&](ClusterFixture&) {}, 1, {}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    ClusterFixture f;
    f.Agent(a).Agent(b).Agent(data);
    c.mgmds(f);
    f.Ndbd(1, At(data).Started().Group(0));
    const RestartClient got = ChooseRestartClient(f.internal(), *SlotOf(f, c.restarted));
    EXPECT_EQ(got.pingable, c.pingable) << c.name;
    EXPECT_EQ(got.usable, c.usable) << c.name;
    EXPECT_EQ(got.client, c.client) << c.name;
  }
}

using Calls = std::vector<std::string>;

// Hosts of the restart tests: management servers on 2 and 3, data nodes on 4
// and 5, a MySQL server on 6, API nodes on 7.
const std::string kMgmA = "127.0.0.2", kMgmB = "127.0.0.3", kData1 = "127.0.0.4", kData2 = "127.0.0.5",
                  kSql = "127.0.0.6", kApi = "127.0.0.7";

class RestartSlotTest : public testing::ToolkitTest {
 protected:
  // Starts a follower on every host, stores `f` with an available agent on
  // each, and lets every management server answer from the node model.
  void Run(ClusterFixture& f) {
    for (const std::string& h : {kMgmA, kMgmB, kData1, kData2, kSql, kApi}) f.Agent(h);
    model_.AddSlots(f.internal());
    for (int n = 2; n <= 7; ++n) {
      Follower(n);
      model_.Serve(n);
    }
    Store(f);
  }
  // "<host> <Service>.Start initial" for every start of a management server
  // or data node that asked for an initial start (its file system wiped).
  std::vector<std::string> InitialStarts() {
    std::vector<std::string> out;
    for (int n = 2; n <= 7; ++n) {
      for (const auto& s : Mgmd(n).starts) {
        if (s.initial()) out.push_back(Host(n) + " Mgmd.Start initial");
      }
      for (const auto& s : Ndbd(n).starts) {
        if (s.initial()) out.push_back(Host(n) + " Ndbd.Start initial");
      }
    }
    return out;
  }

  testing::NodeModel model_{followers_};
};

// A data node whose node-group partner is still in its start phases (a start
// a former leader began) is stopped only once the partner has started: the
// group is never without a started node, and the restart goes through even
// in test mode, where a group down fails it.
TEST_F(RestartSlotTest, DataNodeWaitsForItsPartnerStillStarting) {
  ClusterFixture f;
  f.Mgmd(65, At(kMgmA).Started());
  f.Ndbd(1, At(kData1).Started().Group(0)).Ndbd(2, At(kData2).Status(VireloSlotStatus::STARTING).Group(0));
  Run(f);
  model_.StartingFor(2, 2);
  config_.SetIsUnitTest(true);

  base::Status st = actor_->RestartSlot(*Slot(1));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  const std::string ask = kMgmA + " Mgmd.GetNodeStatus";
  EXPECT_EQ(followers_.Calls(), (Calls{ask, ask, ask, kData1 + " Ndbd.Stop", ask, kData1 + " Ndbd.Start", ask}));
  EXPECT_EQ(Live(2)->Status, VireloSlotStatus::STARTED);
  EXPECT_EQ(Live(1)->Status, VireloSlotStatus::STARTED);
}

// One row per way a restart can go: the follower calls in order, the time
// paused, and the outcome.
struct PathCase {
  const char* name;
  std::function<void(ClusterFixture&)> cluster;
  int64_t restarted;
  bool testMode;
  bool detached;
  Calls calls;
  base::Duration paused;
  std::string error;   // empty: success
  std::string logged;  // "<LEVEL>\t<text>": a line at that level holds the text
};

void PrintTo(const PathCase& c, std::ostream* os) { *os << c.name; }

class RestartSlotPathTest : public RestartSlotTest, public ::testing::WithParamInterface<PathCase> {
 protected:
  bool Logged(const std::string& levelAndText) {
    const size_t tab = levelAndText.find('\t');
    const std::string level = "\t" + levelAndText.substr(0, tab + 1);
    const std::string text = levelAndText.substr(tab + 1);
    for (const std::string& line : capture_.Lines()) {
      if (line.find(level) != std::string::npos && line.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_P(RestartSlotPathTest, Runs) {
  const PathCase& c = GetParam();
  ClusterFixture f;
  c.cluster(f);
  Run(f);
  config_.SetIsUnitTest(c.testMode).Set(configuration::DETACHED_FROM_VIRELO, c.detached);

  base::Status st = actor_->RestartSlot(*Slot(c.restarted));
  if (c.error.empty()) {
    EXPECT_TRUE(st.ok()) << st.error().Text();
  } else {
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
  EXPECT_EQ(followers_.Calls(), c.calls);
  // A restart keeps the node's file system, whichever way it goes.
  EXPECT_EQ(InitialStarts(), std::vector<std::string>{});
  EXPECT_EQ(sleeper_.total(), c.paused);
  if (!c.logged.empty()) {
    EXPECT_TRUE(Logged(c.logged)) << c.logged;
  }
}

using namespace std::chrono_literals;

// Two started management servers, a node group of two started data nodes,
// one MySQL server host with two slots, one API slot.
void Whole(ClusterFixture& f) {
  f.Mgmd(65, At(kMgmA).Started()).Mgmd(66, At(kMgmB).Started());
  f.Ndbd(1, At(kData1).Started().Group(0)).Ndbd(2, At(kData2).Started().Group(0));
  f.Mysqld(67, At(kSql).Started()).Mysqld(68, At(kSql).Started()).Api(195, At(kApi));
}
void OneMgmd(ClusterFixture& f) { f.Mgmd(65, At(kMgmA).Started()).Ndbd(1, At(kData1).Started().Group(0)); }
// The node group's other data node is already stopped.
void PartnerStopped(ClusterFixture& f) {
  f.Mgmd(65, At(kMgmA).Started());
  f.Ndbd(1, At(kData1).Started().Group(0)).Ndbd(2, At(kData2).Status(kStopped).Group(0));
}

const std::string kGroupDown =
    "We navigated into a state during the rolling restart where an entire node group is down.";
const Calls kMgmdAlone = {kMgmA + " Mgmd.Stop", kMgmA + " Mgmd.Start", kMgmA + " Mgmd.GetNodeStatus"};
const Calls kData1ViaA = {kData1 + " Ndbd.Stop", kMgmA + " Mgmd.GetNodeStatus", kData1 + " Ndbd.Start",
                          kMgmA + " Mgmd.GetNodeStatus"};

INSTANTIATE_TEST_SUITE_P(
    Cases, RestartSlotPathTest,
    ::testing::Values(
        PathCase{"OneMgmdRestartingItself", OneMgmd, 65, false, false, kMgmdAlone, 90s, "",
                 "WARN\tStopping slot <MGMd slot>"},
        PathCase{"OneMgmdRestartingItselfDetached", OneMgmd, 65, false, true, kMgmdAlone, 0s, "", ""},
        PathCase{"FirstOfTwoMgmdsAsksTheSecond", Whole, 65, false, false,
                 {kMgmA + " Mgmd.Stop", kMgmB + " Mgmd.GetNodeStatus", kMgmA + " Mgmd.Start",
                  kMgmB + " Mgmd.GetNodeStatus"},
                 0s, "", "INFO\tUsing MGM client '" + kMgmB + "' during restart"},
        PathCase{"DataNodeWithPartnerRunning", Whole, 1, true, false, kData1ViaA, 0s, "", ""},
        // The node group was down before the stop: not checked again.
        PathCase{"StoppedDataNodeWithPartnerStopped",
                 [](ClusterFixture& f) {
                   f.Mgmd(65, At(kMgmA).Started());
                   f.Ndbd(1, At(kData1).Status(kStopped).Group(0)).Ndbd(2, At(kData2).Status(kStopped).Group(0));
                 },
                 1, true, false, kData1ViaA, 0s, "", "WARN\tIs any node group down: true"},
        PathCase{"LastDataNodeOfItsGroupInTestModeIsNotStarted", PartnerStopped, 1, true, false,
                 {kData1 + " Ndbd.Stop", kMgmA + " Mgmd.GetNodeStatus"}, 0s, kGroupDown, ""},
        PathCase{"LastDataNodeOfItsGroupOutsideTestModeIsStarted", PartnerStopped, 1, false, false, kData1ViaA, 0s,
                 "", "ERROR\t" + kGroupDown},
        PathCase{"LastMySQLServerOnlyWarns", Whole, 67, true, false,
                 {kSql + " Mysqld.DeregisterMySQLdConsul", kSql + " Mysqld.Stop", kMgmA + " Mgmd.GetNodeStatus",
                  kSql + " Mysqld.Start", kSql + " Mysqld.CheckStatus"},
                 0s, "", "WARN\tWe navigated into a state during the rolling restart where all MySQLds are down."},
        PathCase{"ApiSlotMakesNoCall", Whole, 195, false, false, {}, 0s, "", ""},
        // After a full stop the other management server is stopped as well:
        // the restart goes without one and asks the restarted server itself.
        PathCase{"FirstMgmdAfterAFullStop",
                 [](ClusterFixture& f) {
                   f.Mgmd(65, At(kMgmA).Status(kStopped)).Mgmd(66, At(kMgmB).Status(kStopped));
                   f.Ndbd(1, At(kData1).Status(kStopped).Group(0));
                 },
                 65, false, false, kMgmdAlone, 90s, "", ""},
        // A MySQL server is started only through its readiness wait after a
        // confirmed stop: without a started management server it is let be.
        PathCase{"MySQLServerWithoutStartedMgmdIsNotTouched",
                 [](ClusterFixture& f) { f.Mgmd(65, At(kMgmA).Status(kStopped)).Mysqld(67, At(kSql).Started()); },
                 67, false, false, {}, 0s,
                 "cannot restart mysqld slot with node id 67 at ip " + kSql +
                     ": there is no started MGMd to check its stop and start with",
                 ""},
        PathCase{"DataNodeWithoutPingableMgmdFailsAfterThePauses",
                 [](ClusterFixture& f) {
                   f.Ndbd(1, At(kData1).Started().Group(0)).Ndbd(2, At(kData2).Started().Group(0));
                 },
                 1, false, false, {kData1 + " Ndbd.Stop", kData1 + " Ndbd.Start"}, 90s,
                 "cannot check whether ndb_ndbd slot with node id 1 at ip " + kData1 +
                     " has started: there is no pingable MGMd",
                 ""},
        PathCase{"ApiSlotWithoutPingableMgmdSucceedsAfterThePauses",
                 [](ClusterFixture& f) { f.Ndbd(1, At(kData1).Started().Group(0)).Api(195, At(kApi)); }, 195, false,
                 false, {}, 90s, "", ""}),
    [](const ::testing::TestParamInfo<PathCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace merrow::base_actor
