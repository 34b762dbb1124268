/*
 * Builds small clusters in a fixture, breaks them in chosen ways, and checks both the verdict of
 * the desired-state checks and the warnings they log. A test sets the desired and internal halves,
 * asks a check through f.state(), then reads the log capture, either as whole lines with Contains
 * or as bare messages through Messages. The capture has to exist before the fixture that logs into
 * it, and the cluster has to be changed before the check is asked. The first two tests cover the
 * combined verdict, and the later ones take groups of checks one at a time, mostly as tables of
 * cases with a fresh fixture per row.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"

namespace merrow::agent_state::at_desired_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::AgentSpec;
using testing::At;
using testing::ClusterFixture;
using testing::DockerBackup;
using testing::kZoneA;
using testing::kZoneB;
using testing::VireloInstallation;

// The messages of the captured lines at `level` ("WARN", "INFO", ...), in order.
std::vector<std::string> Messages(const base::LogCapture& cap, const std::string& level) {
  // A line is read as four tab-separated fields, with the level second and the message fourth. For
  // t, WARN, src and msg joined by tabs, the tabs are at 1, 6 and 10, so the level is the 4
  // characters from 2 and the message starts at 11. Tabs inside the message survive, because the
  // search stops at the third one.
  std::vector<std::string> out;
  for (const auto& line : cap.Lines()) {
    auto first = line.find('\t');
    auto second = line.find('\t', first + 1);
    auto third = line.find('\t', second + 1);
    // The level is compared as a whole field, so a message that merely mentions WARN is not picked
    // up. If a matching line had no third tab, npos + 1 would wrap to 0 and the whole line would
    // be returned.
    if (line.substr(first + 1, second - first - 1) == level) out.push_back(line.substr(third + 1));
  }
  return out;
}

// First the unbroken cluster has to pass without one warning, which makes it a valid base for the
// next test. Then each half is removed in turn: a missing half decides the answer by itself, and
// the individual checks are not reached.
TEST(AtDesiredTest, RunningClusterIsAtDesiredAndMissingStatesDecideAlone) {
  base::LogCapture cap;
  auto f = ClusterFixture::Running(cap.logger());
  EXPECT_TRUE(f.state().AreAtDesiredState());
  EXPECT_TRUE(cap.Contains("We are at the desired state"));
  EXPECT_TRUE(Messages(cap, "WARN").empty()) << ::testing::PrintToString(cap.Lines());

  struct Case {
    // The flags internal and desired say which half is kept, and holds is the expected verdict. A
    // missing desired state holds whatever the internal one is; a missing internal state fails
    // when a desired one exists.
    bool internal, desired, holds;
    const char* log;
  };
  const Case cases[] = {
      {false, false, true, "Both desired and internal state are nil, so we are at the desired state"},
      {false, true, false,
       "The internal state is at nil, but the desired state is not, so we are at NOT the desired state"},
      {true, false, true, "The desired state is at nil, which is unreachable, so we are at the desired state"},
  };
  for (const auto& c : cases) {
    base::LogCapture cap2;
    // Build() yields a PublicState that this row may cut down freely. The capture is declared
    // before it and so is destroyed after it, which keeps the log target alive for as long as s
    // can use it.
    PublicState s = ClusterFixture::Running(cap2.logger()).Build();
    if (!c.internal) s.InternalState.reset();
    if (!c.desired) s.DesiredState.reset();
    EXPECT_EQ(s.AreAtDesiredState(), c.holds) << c.log;
    // ElementsAre asks for exactly one INFO message, so an extra line or a changed word in the
    // check's log text fails the row.
    EXPECT_THAT(Messages(cap2, "INFO"), ElementsAre(c.log));
    EXPECT_TRUE(Messages(cap2, "WARN").empty()) << c.log;  // no check ran
  }
}

// A running cluster broken in 21 ways, one for each check.
TEST(AtDesiredTest, EveryFailedCheckIsLoggedInOrder) {
  // The numbers in the comments below are 1-based positions in the names array further down. A new
  // check, or a changed order of checks, needs a breakage here and a name at the same position
  // there.
  base::LogCapture cap(base::LogLevel::Warn);
  auto f = ClusterFixture::Running(cap.logger());
  auto& d = f.desired();
  auto& is = f.internal();
  // 1-3: an external host without agent information.
  d.ExternallyManagedNodes = VireloNodes{VireloNode{0, "10.0.0.99", 3306, VireloNodeType::MYSQLD, 0}};
  // 4-6: a spare managed host that nothing needs or uses.
  f.Host("spare", "10.0.0.50", VireloInstallation::NDB_API, kZoneA);
  // 7: the management host has the wrong type.
  (*is.ManagedVms)[0].VmType = "tiny";
  // 8, 9, 16: no data node runs.
  f.Live(1, VireloSlotStatus::NOT_CONNECTED).Live(2, VireloSlotStatus::NOT_CONNECTED);
  // 10, 11: restart and upgrade wanted.
  d.VireloRunningSince = 5;
  d.VireloVersion = "8.0.36";
  // 12, 13: memory setting and connect string.
  d.TotalMemoryConfig = "32G";
  (*is.NdbdStatePerNodeId)[1].VireloState.MgmConnectionString = "10.0.0.9:1186";
  // 14, 15: backups.
  d.OnDemandBackups = Backups{DockerBackup(1)};
  // Nothing is recorded as restored while a restore is wanted, so the two sides differ by presence
  // alone, before any Id could be compared.
  d.RestoreFromBackup = DockerBackup(2);
  // 17, 20: benchmarking granted but never configured.
  d.GrantUserPrivilegesApiBenchmarking = true;
  is.BenchConfigPerIp.reset();
  // 18, 19: post-init never ran; a MySQL host left Consul.
  d.BrimlakeNodeIp = "10.1.0.1";
  // Post-init and Consul registration are both conditional: the last test gets no post-init hosts
  // without BrimlakeNodeIp and a passing Consul check without SearchDomain. Both values are set
  // here so that checks 18 and 19 can fail.
  d.SearchDomain = "example.internal";
  is.PostInitPerIp.reset();
  (*is.MySQLdConsulStatusPerIp)["10.0.0.21"] = ConsulStatus::DEREGISTERED;
  // 21: a host that is gone.
  (*is.ApiStatePerIp)["10.0.0.77"] = ApiState{};

  // The combined verdict has to run every check even after the first has failed, otherwise the
  // list after the summary would be shorter than 21. This differs from the rolling restart
  // decision, which stops early.
  EXPECT_FALSE(f.state().AreAtDesiredState());
  auto warnings = Messages(cap, "WARN");
  // The summary line splits the warnings: what the checks logged themselves stands before it, and
  // one line per failed check stands after it.
  auto start = std::find(warnings.begin(), warnings.end(), "We are NOT at the desired state");
  // This has to be a fatal assertion, because start + 1 below is not valid when the summary was
  // not found and start equals end().
  ASSERT_NE(start, warnings.end());
  std::vector<std::string> tail(start + 1, warnings.end());
  const char* names[] = {
      "IsInstalledAgentVersionAtDesired", "IsRunningAgentVersionAtDesired", "IsAgentRunningSinceAtDesired",
      "VireloNodesAtDesired", "ManagedVmsAtDesired", "AreManagedVmsBeingUsed", "AreManagedVmsRunningCorrectNodeTypes",
      "AreReplicasDistributedAcrossAzs", "AreSlotConnectionsAtDesired", "VireloRunningSinceAtDesired",
      "VireloVersionAtDesired", "MgmdsConfigurationsAtDesired", "NdbdsConfigurationsAtDesired", "BackupsAtDesired",
      "RestoreFromBackupAtDesired", "IsVireloRunningAtDesired", "IsUserPrivilegesAtDesired", "isPostInitAtDesired",
      "isMySQLConsulRegistrationAtDesired", "AreConfiguredBenchFilesAtDesired", "IsStateCleanedUp"};
  // Stopping here on a wrong count keeps names[i] within the array in the loop, and prints the
  // list that was logged instead.
  ASSERT_EQ(tail.size(), std::size(names)) << ::testing::PrintToString(tail);
  for (size_t i = 0; i < tail.size(); ++i) {
    EXPECT_EQ(tail[i], std::string("agent_state.PublicState.") + names[i] + " is NOT at the desired state");
  }
  // The checks' own warnings come before the summary.
  EXPECT_THAT(std::vector<std::string>(warnings.begin(), start),
              ::testing::Contains("Hosts to remove from API state: [10.0.0.77]"));
}

// Each agent check is tried alone on a cluster with one host, and the restart decision has to
// follow from the three results. After the table, a host that fails all three checks shows the log
// text and the early stop.
TEST(AtDesiredTest, AgentChecks) {
  struct Case {
    const char* name;
    AgentSpec agent;
    bool withAgent;
    bool installed, running, since;
  };
  // A host without agent information fails all three checks, while an agent marked unavailable
  // passes them whatever it reports. The time check is a lower bound: with 7 desired, 7 holds and
  // 6 fails.
  const Case cases[] = {
      {"at desired", AgentSpec().Since(7), true, true, true, true},
      {"no agent information", AgentSpec(), false, false, false, false},
      {"unavailable with any versions", AgentSpec().Unavailable().Installed("0.1").Running("0.1").Since(0), true,
       true, true, true},
      {"other installed version", AgentSpec().Installed("0.9").Since(7), true, false, true, true},
      {"other running version", AgentSpec().Running("0.9").Since(7), true, true, false, true},
      {"running since one lower", AgentSpec().Since(6), true, true, true, false},
      // 2^31 is above 7 as an unsigned 32-bit number (negative as a signed one).
      {"running since 2^31", AgentSpec().Since(0x80000000u), true, true, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap;
    ClusterFixture f(cap.logger());
    f.desired().MerrowRunningSince = 7;
    f.ManagedVm("api-0", std::string("10.0.0.31"), VireloInstallation::NDB_API, kZoneA);
    // The agent entry is added only on request, so that the second row has a managed host with no
    // agent information at all.
    if (c.withAgent) f.Agent("10.0.0.31", c.agent);
    EXPECT_EQ(f.state().IsInstalledAgentVersionAtDesired(), c.installed);
    EXPECT_EQ(f.state().IsRunningAgentVersionAtDesired(), c.running);
    EXPECT_EQ(f.state().IsAgentRunningSinceAtDesired(), c.since);
    // One failed check is enough to require a restart. For the row with another installed version
    // this gives !(false && true && true), which is true.
    EXPECT_EQ(f.state().IsAgentRollingRestartRequired(), !(c.installed && c.running && c.since));
  }

  base::LogCapture cap;
  ClusterFixture f(cap.logger());
  f.desired().MerrowRunningSince = 7;
  // All three values are wrong at once, so any of the three checks could log a warning. That is
  // what makes the missing messages below proof of an early stop.
  f.Host("api-0", "10.0.0.31", VireloInstallation::NDB_API, kZoneA)
      .Agent("10.0.0.31", AgentSpec().Installed("0.9").Running("0.9").Since(1));
  EXPECT_FALSE(f.state().IsInstalledAgentVersionAtDesired());
  EXPECT_TRUE(cap.Contains("Agents [10.0.0.31] do not have desired version '1.0' installed"));
  // The restart decision stops at the first failing check.
  base::LogCapture cap2;
  // A new capture replaces the first one because the direct call above has already logged the
  // version warning there, and that line would satisfy the search without the restart decision
  // having run.
  f.state().Log = cap2.logger();
  EXPECT_TRUE(f.state().IsAgentRollingRestartRequired());
  EXPECT_TRUE(cap2.Contains("do not have desired version"));
  EXPECT_FALSE(cap2.Contains("are not running desired version"));
  EXPECT_FALSE(cap2.Contains("are not running since desired time"));
}

// Covers the checks on start time and Virelo version per slot: which slots count, which are passed
// over silently, and which are passed over with a warning.
TEST(AtDesiredTest, SlotChecksSkipWhatTheyCannotPlace) {
  // Live information and running-since values without config.ini: no slots,
  // nothing to count, nothing to fault on.
  {
    ClusterFixture f;
    f.Live(1, VireloSlotStatus::STARTED, "7.0");
    Created(f.internal().VireloRunningSincePerSlot)[1] = 0;
    // The value 9 is above the 0 recorded for slot 1, and that slot also reports version 7.0. Both
    // checks would therefore fail if live information alone were enough to make a slot count.
    f.desired().VireloRunningSince = 9;
    EXPECT_TRUE(f.state().VireloRunningSinceAtDesired());
    EXPECT_TRUE(f.state().VireloVersionAtDesired());
    f.desired().VireloRunning = true;
    EXPECT_FALSE(f.state().MgmdsConfigurationsAtDesired());  // none while running is wanted
    EXPECT_FALSE(f.state().NdbdsConfigurationsAtDesired());
    f.desired().VireloRunning = false;
    EXPECT_TRUE(f.state().MgmdsConfigurationsAtDesired());
    EXPECT_TRUE(f.state().NdbdsConfigurationsAtDesired());
    EXPECT_TRUE(f.state().GenerateApplyableSlotChanges(false, false).Changes.empty());
  }
  struct Case {
    const char* name;
    // A plain function pointer accepts only lambdas without captures, so a row can change the
    // cluster through its argument and nothing else.
    void (*change)(ClusterFixture&);
    bool sinceHolds, versionHolds, mgmdVersionHolds;
    const char* warning;
  };
  // All rows start from the same three slots: 65 (management server) since 9, 67 (MySQL server)
  // since 3 and 195 (API) since 9. With 4 desired, only slot 67 is too old, and with 3 it just
  // holds. A wrong version on 65 fails both version checks, on 67 only the general one, and on 195
  // neither.
  const Case cases[] = {
      {"at desired", [](ClusterFixture&) {}, true, true, true, nullptr},
      {"running since exactly the desired value", [](ClusterFixture& f) { f.desired().VireloRunningSince = 3; },
       true, true, true, nullptr},
      {"running since one lower", [](ClusterFixture& f) { f.desired().VireloRunningSince = 4; }, false, true, true,
       "some slots are not running since the desired specified time 4; slot ids: [67]"},
      {"slot without host",
       [](ClusterFixture& f) {
         f.desired().VireloRunningSince = 4;
         // Slot 67 is still too old, since 3 is below 4, but without a host name there is no
         // address to restart it at. The check then logs a warning and still holds, so this row
         // expects a warning together with true.
         f.ini().MysqldSlots[0].HostName.reset();
       },
       true, true, true,
       "the mysqld slot 67 is running since 3, whilst it should have started after 4; ignoring it since we don't "
       "have it's ip, so we cannot restart it"},
      {"database not desired to run", [](ClusterFixture& f) {
         f.desired().VireloRunningSince = 4;
         f.desired().VireloRunning = false;
       },
       true, true, true, nullptr},
      {"management server on another version", [](ClusterFixture& f) { f.Live(65, VireloSlotStatus::STARTED, "8.0.1"); },
       true, false, false,
       "the following mgmd slots are connected, but running the wrong Virelo version: map[65:8.0.1]; desired "
       "version is '8.0.35'"},
      {"API slot on another version counts not", [](ClusterFixture& f) {
         f.Live(195, VireloSlotStatus::STARTED, "8.0.1");
       },
       true, true, true, nullptr},
      {"stopped slot on another version counts not", [](ClusterFixture& f) {
         f.Live(67, VireloSlotStatus::NOT_CONNECTED, "8.0.1");
       },
       true, true, true, nullptr},
      {"MySQL server on another version", [](ClusterFixture& f) { f.Live(67, VireloSlotStatus::STARTED, "8.0.1"); },
       true, false, true,
       "the following slots are connected, but running the wrong Virelo version: map[67:8.0.1]; desired version is "
       "'8.0.35'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap;
    ClusterFixture f(cap.logger());
    f.Mgmd(65, At("10.0.0.1").Started().RunningSince(9))
        .Mysqld(67, At("10.0.0.21").Started().RunningSince(3))
        .Api(195, At("10.0.0.31").Started().RunningSince(9));
    // The change has to come after the slots are added: rows index MysqldSlots[0] and replace the
    // live status that Started() gave.
    c.change(f);
    EXPECT_EQ(f.state().VireloRunningSinceAtDesired(), c.sinceHolds);
    EXPECT_EQ(f.state().VireloVersionAtDesired(), c.versionHolds);
    EXPECT_EQ(f.state().MgmdsVireloVersionAtDesired(), c.mgmdVersionHolds);
    if (c.warning != nullptr) {
      // The capture collects the warnings of all three checks called above, so the expected text
      // may be one of several.
      EXPECT_THAT(Messages(cap, "WARN"), ::testing::Contains(c.warning));
    } else {
      EXPECT_TRUE(Messages(cap, "WARN").empty()) << ::testing::PrintToString(cap.Lines());
    }
  }
  // Only the listed types count.
  ClusterFixture f;
  // The one slot is a MySQL server started at 3 with 4 desired. It goes unnoticed when only
  // management servers are asked for, and fails the check when its own type is listed.
  f.Mysqld(67, At("10.0.0.21").Started().RunningSince(3));
  f.desired().VireloRunningSince = 4;
  EXPECT_TRUE(f.state().VireloRunningSinceAtDesiredForTypes({VireloNodeType::NDB_MGM}));
  EXPECT_FALSE(f.state().VireloRunningSinceAtDesiredForTypes({VireloNodeType::MYSQLD}));
}

// Compares what a data node reports about its configuration with what config.ini now implies, for
// the connect string and the memory setting.
TEST(AtDesiredTest, NdbdConfigurations) {
  struct Case {
    const char* name;
    const char* connect;
    std::optional<std::string> nodeMemory, iniMemory;
    bool holds;
    const char* warning;
  };
  const Case cases[] = {
      {"same", "10.0.0.1:1186", "8G", "8G", true, nullptr},
      {"commas at both ends ignored", ",10.0.0.1:1186,", std::nullopt, std::nullopt, true, nullptr},
      {"other connect string", "10.0.0.2:1186", "8G", "8G", false,
       "nodeId 1 runs with mgmConnectionString '10.0.0.2:1186'; current mgmConnectionString: '10.0.0.1:1186'"},
      {"memory set on one side only", "10.0.0.1:1186", std::nullopt, "8G", false,
       "Node Id 1 is using a different TotalMemoryConfig than is set"},
      {"other memory", "10.0.0.1:1186", "4G", "8G", false, "Node Id 1 is using TotalMemoryConfig '4G' instead of '8G'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::LogCapture cap;
    ClusterFixture f(cap.logger());
    // Node 1 is the one under test. Node 2 is in the configuration but inactive, and node 9, given
    // a state below, has no slot at all; the rows that expect true show that neither is compared.
    f.Mgmd(65, At("10.0.0.1").Port(1186)).Ndbd(1, At("10.0.0.11")).Ndbd(2, At("10.0.0.12").Inactive());
    f.ini().NdbdSlotsDefault.TotalMemoryConfig = c.iniMemory;
    NdbdState st;
    st.VireloState.MgmConnectionString = c.connect;
    st.NdbdDefault.TotalMemoryConfig = c.nodeMemory;
    (*f.internal().NdbdStatePerNodeId)[1] = st;
    // Inactive and unknown node ids are not examined.
    (*f.internal().NdbdStatePerNodeId)[2] = NdbdState{};
    (*f.internal().NdbdStatePerNodeId)[9] = NdbdState{};
    EXPECT_EQ(f.state().NdbdsConfigurationsAtDesired(), c.holds);
    if (c.warning != nullptr) {
      EXPECT_TRUE(cap.Contains(c.warning)) << ::testing::PrintToString(cap.Lines());
    }
  }
}

TEST(AtDesiredTest, ReplicaSpreadAcrossZones) {
  // Two node groups, two replicas, zones A and B, one external data node
  // taking replica 1 of group 1: A holds one replica of each group, B one of
  // group 0.
  auto make = [](base::LoggerPtr log, int64_t bGroup) {
    // The lambda builds the same four-node layout each time and varies only the node group of the
    // data node in zone B.
    ClusterFixture f(std::move(log));
    auto& d = f.desired();
    // Two groups with two replicas make four data nodes. Three are the managed hosts below, and
    // the external node accounts for the fourth, so zone B is expected to hold one replica fewer
    // than zone A.
    d.NumNodeGroups = 2;
    d.ActiveReplicationFactor = 2;
    d.MaxReplicationFactor = 2;
    d.ExternallyManagedNodes = VireloNodes{VireloNode{0, "10.0.9.1", 11860, VireloNodeType::NDB_NDBD, 0}};
    f.Host("a0", "10.0.1.1", VireloInstallation::NDB_NDBD, kZoneA)
        .Host("a1", "10.0.1.2", VireloInstallation::NDB_NDBD, kZoneA)
        .Host("b0", "10.0.2.1", VireloInstallation::NDB_NDBD, kZoneB);
    f.Ndbd(1, At("10.0.1.1").Started().Group(0))
        .Ndbd(2, At("10.0.1.2").Started().Group(1))
        .Ndbd(3, At("10.0.2.1").Started().Group(bGroup));
    return f;
  };
  {
    base::LogCapture cap;
    auto f = make(cap.logger(), 0);
    EXPECT_TRUE(f.state().AreReplicasDistributedAcrossAzs());
    EXPECT_TRUE(Messages(cap, "WARN").empty());
  }
  {
    base::LogCapture cap;
    // Zone B now counts 0 and 1 for groups 0 and 1, where 1 and 0 were expected. A swap between
    // groups is accepted, and leaves two warnings although the verdict is true.
    auto f = make(cap.logger(), 1);  // B holds group 1 instead: same counts, other order
    EXPECT_TRUE(f.state().AreReplicasDistributedAcrossAzs());
    auto w = Messages(cap, "WARN");
    ASSERT_EQ(w.size(), 2u) << ::testing::PrintToString(w);
    EXPECT_THAT(w[0], HasSubstr("diff between replicas per group per az:\n"));
    EXPECT_EQ(w[1], "generally every AZ has the same number of replicas per node group; just in a different order");
  }
  {
    base::LogCapture cap;
    auto f = make(cap.logger(), 0);
    // A data node that is not connected does not count as a replica. Zone B drops to 0 and 0,
    // which no reordering can match with the expected 1 and 0, so the check fails.
    f.Live(3, VireloSlotStatus::NOT_CONNECTED);  // zone B empty
    EXPECT_FALSE(f.state().AreReplicasDistributedAcrossAzs());
    EXPECT_TRUE(cap.Contains("diff between flattened replicas per group per az:\n"));
    // With the database not wanted running, the same uneven spread is accepted.
    f.desired().VireloRunning = false;
    EXPECT_TRUE(f.state().AreReplicasDistributedAcrossAzs());
  }
}

// Looks at the node types that run on a managed host and at whether the machine is sized for them.
TEST(AtDesiredTest, ManagedHostNodeTypes) {
  struct Case {
    const char* name;
    void (*change)(ClusterFixture&);
    bool holds;
  };
  const Case cases[] = {
      {"one type, right size", [](ClusterFixture&) {}, true},
      {"wrong VM type", [](ClusterFixture& f) { (*f.internal().ManagedVms)[0].VmType = "tiny"; }, false},
      {"wrong ephemeral storage for data nodes",
       [](ClusterFixture& f) { (*f.internal().ManagedVms)[0].EphemeralStorageGiB = 1; }, false},
      {"two types on one host", [](ClusterFixture& f) { f.Mysqld(67, At("10.0.0.11").Started()); }, false},
      {"two types on the all-in-one host",
       [](ClusterFixture& f) {
         // A MySQL server joins the data node at 10.0.0.11. The row before has the same mix and
         // fails; here the all-in-one flag allows it.
         f.Mysqld(67, At("10.0.0.11").Started());
         f.desired().IsAllInOneManagedVM = true;
         // Sized for both kinds.
         f.desired().VmTypeMysqlds = f.desired().VmTypeNdbds;
         // The host was created as a data node machine, so the MySQL sizes are set equal to the
         // data node sizes. Otherwise the host could not meet both requirements.
         f.desired().BlockStorageGiBPerMysqldVm = f.desired().BlockStorageGiBPerNdbdVm;
       },
       true},
      {"stopped slots are not examined",
       [](ClusterFixture& f) {
         (*f.internal().ManagedVms)[0].VmType = "tiny";
         // Slot 1 is the only slot on this host. Once it is stopped, no running type is left to
         // compare with the wrong VM type.
         f.Live(1, VireloSlotStatus::NOT_CONNECTED);
       },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture f;
    // This single host is ManagedVms[0], the entry the rows above modify, so it has to be added
    // before the change is applied.
    f.Host("ndbd-0", "10.0.0.11", VireloInstallation::NDB_NDBD, kZoneA).Ndbd(1, At("10.0.0.11").Started().Group(0));
    c.change(f);
    EXPECT_EQ(f.state().AreManagedVmsRunningCorrectNodeTypes(), c.holds);
  }
}

// Three comparisons with different strictness: on-demand backups as a whole but in any order, the
// restored backup by Id, and bench files by their address lists in any order.
TEST(AtDesiredTest, BackupsRestoreAndBenchFiles) {
  {
    ClusterFixture f;
    f.internal().OnDemandBackups.reset();
    f.desired().OnDemandBackups = Backups{};
    EXPECT_TRUE(f.state().BackupsAtDesired());  // absent equals empty
    f.internal().OnDemandBackups = Backups{DockerBackup(2), DockerBackup(1)};
    f.desired().OnDemandBackups = Backups{DockerBackup(1), DockerBackup(2)};
    EXPECT_TRUE(f.state().BackupsAtDesired());
    // Backup 2 keeps its id and differs only in the second argument. The check has to notice this,
    // unlike the restore check below.
    f.desired().OnDemandBackups = Backups{DockerBackup(1), DockerBackup(2, "other")};
    EXPECT_FALSE(f.state().BackupsAtDesired());
  }
  {
    struct Case {
      // The optional ids stand for the restored and the wanted backup, where no value leaves the
      // field unset. Two unset sides agree, and one unset side fails with a message that names
      // which one it is.
      std::optional<uint32_t> in, des;
      bool holds;
      const char* warning;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, true, nullptr},
        {std::nullopt, 1, false, "in.RestoredFromBackup == nil && des.RestoreFromBackup != nil"},
        {1, std::nullopt, false, "in.RestoredFromBackup != nil && des.RestoreFromBackup == nil"},
        {1, 1, true, nullptr},
        {1, 2, false, "in.RestoredFromBackup.Id != des.RestoreFromBackup.Id"},
    };
    for (const auto& c : cases) {
      base::LogCapture cap;
      ClusterFixture f(cap.logger());
      if (c.in) f.internal().RestoredFromBackup = DockerBackup(*c.in, "a");
      if (c.des) f.desired().RestoreFromBackup = DockerBackup(*c.des, "b");  // compared by Id only
      EXPECT_EQ(f.state().RestoreFromBackupAtDesired(), c.holds);
      if (c.warning != nullptr) {
        EXPECT_TRUE(cap.Contains(c.warning));
      }
    }
  }
  {
    base::LogCapture cap;
    auto f = ClusterFixture::Running(cap.logger());
    f.desired().GrantUserPrivilegesApiBenchmarking = true;
    f.internal().UserPrivilegesApiBenchmarkingGranted = true;
    // Stored out of order but holding what is required; kept as stored.
    BenchConfig bc{std::vector<std::string>{"10.0.0.22", "10.0.0.21"}, std::vector<std::string>{"10.0.0.1:1186"}};
    Created(f.internal().BenchConfigPerIp)["10.0.0.31"] = bc;
    // The stored order .22, .21 has to match the required .21, .22. The comparison must not sort
    // the stored list in place, which the next expectation verifies by reading it back.
    EXPECT_TRUE(f.state().AreConfiguredBenchFilesAtDesired());
    EXPECT_EQ(*(*f.internal().BenchConfigPerIp)["10.0.0.31"].MySQLdIPs,
              (std::vector<std::string>{"10.0.0.22", "10.0.0.21"}));
    (*f.internal().BenchConfigPerIp)["10.0.0.31"].MySQLdIPs = std::vector<std::string>{"10.0.0.21"};
    EXPECT_FALSE(f.state().AreConfiguredBenchFilesAtDesired());
    EXPECT_TRUE(cap.Contains("Configured MySQLd IPs are not equal for API IP 10.0.0.31; configured: [10.0.0.21], "
                             "required: [10.0.0.21 10.0.0.22]"));
  }
}

// One cluster is changed step by step, so each expectation depends on the edits above it and the
// blocks cannot be reordered freely.
TEST(AtDesiredTest, PostInitConsulAndCleanUp) {
  base::LogCapture cap;
  auto f = ClusterFixture::Running(cap.logger());
  auto& is = f.internal();
  EXPECT_TRUE(f.state().GetIpsToRunPostInit().empty());  // no BrimlakeNodeIp
  f.desired().BrimlakeNodeIp = "10.1.0.1";
  f.desired().SearchDomain = "example.internal";
  // Of the six hosts involved, .1 is left out because post-init is recorded as done there, and .12
  // because its agent is made unavailable below. A recorded false (.11) and no record at all (.21,
  // .22, .31) both mean that it still has to run.
  is.PostInitPerIp = PostInitPerIp{{"10.0.0.1", true}, {"10.0.0.11", false}};
  f.Agent("10.0.0.12", AgentSpec().Unavailable());
  auto ips = f.state().GetIpsToRunPostInit();
  // Sorting keeps the test independent of the order in which the hosts are returned.
  std::sort(ips.begin(), ips.end());
  EXPECT_THAT(ips, ElementsAre("10.0.0.11", "10.0.0.21", "10.0.0.22", "10.0.0.31"));

  EXPECT_TRUE(f.state().isMySQLConsulRegistrationAtDesired());
  (*is.MySQLdConsulStatusPerIp)["10.0.0.22"] = ConsulStatus::DEREGISTERED;
  EXPECT_FALSE(f.state().isMySQLConsulRegistrationAtDesired());
  EXPECT_TRUE(cap.Contains("The following MySQLd IPs need to re-register with Consul [10.0.0.22]"));
  (*is.MySQLdConsulStatusPerIp)["10.0.0.22"] = ConsulStatus::REGISTERED;
  (*is.MySQLdConsulStatusPerIp)["10.0.0.1"] = ConsulStatus::REGISTERED;  // no MySQL server there
  // Registration is checked in both directions: .22 is registered again, but .1 is registered
  // without running a MySQL server and so has to be removed.
  EXPECT_FALSE(f.state().isMySQLConsulRegistrationAtDesired());
  EXPECT_TRUE(cap.Contains("The following MySQLd IPs need to de-register with Consul [10.0.0.1]"));
  // Without a search domain the Consul check holds, even though the stray entry for .1 is still
  // there.
  f.desired().SearchDomain.clear();
  EXPECT_TRUE(f.state().isMySQLConsulRegistrationAtDesired());

  // Clean-up: only the API state holds a host that is gone.
  is.PostInitPerIp.reset();
  is.MySQLdConsulStatusPerIp.reset();
  EXPECT_TRUE(f.state().IsStateCleanedUp());
  (*is.ApiStatePerIp)["10.0.0.77"] = ApiState{};
  // The new capture leaves out the Consul warnings logged earlier, so that ElementsAre can demand
  // the clean-up warning and no other.
  base::LogCapture cap2(base::LogLevel::Warn);
  f.state().Log = cap2.logger();
  EXPECT_FALSE(f.state().IsStateCleanedUp());
  EXPECT_THAT(Messages(cap2, "WARN"), ElementsAre("Hosts to remove from API state: [10.0.0.77]"));
  // The argument lists the addresses to keep. Of the recorded API hosts, .31 is on it and .77 is
  // not, so just .77 is returned.
  EXPECT_THAT(f.state().HostsToRemoveFromApiState({"10.0.0.31"}), ElementsAre("10.0.0.77"));
}

}  // namespace
}  // namespace merrow::agent_state::at_desired_test
