/*
 * Checks what an internal state answers when asked which hosts, slots and agents can be used, are
 * running or need work. The first two tests query the per-IP agent table and the per-node live
 * table directly; the others build a cluster through a fixture, whose chained calls add slots,
 * hosts, agents and live statuses, and query the resulting state. Many answers join these sources,
 * so a slot can drop out because one of them lacks it. Later fixture calls change what the next
 * queries see, so the order of steps within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"

namespace merrow::agent_state::internal_state_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using testing::AgentSpec;
using testing::At;
using testing::ClusterFixture;
using testing::SlotSpec;
using testing::VireloInstallation;

constexpr auto STARTED = VireloSlotStatus::STARTED;
constexpr auto STARTING = VireloSlotStatus::STARTING;
constexpr auto NOT_FOUND = VireloSlotStatus::NOT_FOUND;
constexpr auto NOT_CONNECTED = VireloSlotStatus::NOT_CONNECTED;

// Keeps list order and repeated aliases, so ElementsAre on the result checks the order of the
// hosts as well.
std::vector<std::string> Aliases(const Vms& vms) {
  std::vector<std::string> out;
  for (const auto& vm : vms) out.push_back(vm.VmAlias);
  return out;
}

TEST(MerrowInfoPerIpTest, Queries) {
  MerrowInfoPerIp m{{"10.0.0.1", {true, "1.0", "1.0", 3}},
                    {"10.0.0.2", {false, "1.1", "1.0", 0}},
                    {"10.0.0.3", {true, "1.1", "1.1", 4294967295u}}};
  EXPECT_THAT(m.GetIps(), ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.3"));
  EXPECT_EQ(m.Values(), m.GetIps());
  EXPECT_THAT(m.GetAllAvailableIps(), ElementsAre("10.0.0.1", "10.0.0.3"));
  EXPECT_THAT(m.GetAllAvailableIpsMap(), ElementsAre("10.0.0.1", "10.0.0.3"));
  EXPECT_THAT(m.GetAllUnavailableIps(), ElementsAre("10.0.0.2"));
  EXPECT_THAT(m.FilterAvailability(false).GetIps(), ElementsAre("10.0.0.2"));
  EXPECT_THAT(m.FilterIps({"10.0.0.3", "10.9.9.9"}).GetIps(), ElementsAre("10.0.0.3"));
  EXPECT_THAT(m.ExcludeInstalledVersion("1.1").GetIps(), ElementsAre("10.0.0.1"));
  EXPECT_THAT(m.ExcludeRunningVersion("1.0").GetIps(), ElementsAre("10.0.0.3"));
  // Unsigned comparison: nothing runs since before 0; the largest clock is late for nobody.
  EXPECT_THAT(m.GetIpsStartedBefore(0), IsEmpty());
  EXPECT_THAT(m.GetIpsStartedBefore(4), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_THAT(m.GetIpsStartedBefore(4294967295u), ElementsAre("10.0.0.1", "10.0.0.2"));
  EXPECT_EQ(m.size(), 3u);  // unchanged
}

TEST(SlotLiveInfoTest, ConnectedDisconnectedAndRunning) {
  VireloSlotLiveInfoPerNodeId live{{1, {STARTING, ""}}, {2, {NOT_FOUND, ""}}, {3, {NOT_CONNECTED, ""}},
                                   {65, {STARTED, ""}}, {67, {STARTED, ""}}};
  EXPECT_THAT(live.GetConnectedSlotIds(), ElementsAre(65, 67));
  EXPECT_THAT(live.GetDisconnectedSlotIds(), ElementsAre(2, 3));  // STARTING is neither

  struct Case {
    VireloSlotLiveInfoPerNodeId live;
    bool running;
  };
  // The cases pin the range of node ids that count: 1 and 64 do, 0 and 65 do not. Starting is not
  // enough either, so slot 0 started next to slot 64 in STARTING still gives false, as does an
  // empty table.
  const Case cases[] = {
      {{{64, {STARTED, ""}}}, true},
      {{{1, {STARTED, ""}}}, true},
      {{{65, {STARTED, ""}}, {66, {STARTED, ""}}, {67, {STARTED, ""}}, {195, {STARTED, ""}}}, false},
      {{{0, {STARTED, ""}}, {64, {STARTING, ""}}}, false},
      {{}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.live.IsVireloRunning(), c.running) << base::Sprintf("%v", c.live);

  InternalState is;  // no map at all
  EXPECT_FALSE(is.IsVireloRunning());
  is.SlotLiveInfoPerNodeId = cases[0].live;
  EXPECT_TRUE(is.IsVireloRunning());
}

TEST(InternalStateTest, PingableMgmdsAndStartedMysqlds) {
  ClusterFixture f;
  f.Mgmd(65, At("10.0.0.1"))
      .Mgmd(66, At("10.0.0.2").Started())
      .Agent("10.0.0.1")
      .Agent("10.0.0.2");
  const InternalState& is = f.internal();
  EXPECT_THAT(is.GetPingableMgmdIps(false), ElementsAre("10.0.0.2", "10.0.0.1"));
  EXPECT_THAT(is.GetPingableMgmdIps(true), ElementsAre("10.0.0.2"));

  // One host per slot, so one host may come twice; inactive slots and slots
  // of unavailable or unknown agents are left out.
  ClusterFixture g;
  g.Mgmd(65, At("10.0.0.1").Status(NOT_CONNECTED))
      .Mgmd(66, At("10.0.0.1").Started())
      .Mgmd(67, At("10.0.0.3").Started().Inactive())
      .Mgmd(68, At("10.0.0.4").Started())
      .Mgmd(69, At("10.0.0.5").Started())
      .Agent("10.0.0.1")
      .Agent("10.0.0.3")
      .Agent("10.0.0.4", AgentSpec().Unavailable());
  EXPECT_THAT(g.internal().GetPingableMgmdIps(false), ElementsAre("10.0.0.1", "10.0.0.1"));

  ClusterFixture m;
  m.Mysqld(67, At("10.0.0.21").Started())
      .Mysqld(68, At("10.0.0.21").Started())
      .Mysqld(69, At("10.0.0.22"))                 // no live information
      .Mysqld(70, At("10.0.0.23").Started())       // agent unavailable
      .Mysqld(71, At("10.0.0.24").Started().Inactive())
      .Mysqld(72, At("10.0.0.25").Status(STARTING))
      .Mysqld(73, At("10.0.0.20").Started())
      .Agent("10.0.0.20")
      .Agent("10.0.0.21")
      .Agent("10.0.0.22")
      .Agent("10.0.0.23", AgentSpec().Unavailable())
      .Agent("10.0.0.24")
      .Agent("10.0.0.25");
  EXPECT_THAT(m.internal().GetStartedMysqldIps(), ElementsAre("10.0.0.21", "10.0.0.20"));
}

TEST(InternalStateTest, ErrorStateOfManagementServers) {
  base::LogCapture cap;
  ClusterFixture f(cap.logger());
  EXPECT_FALSE(f.internal().AreInErrorState());  // no configuration

  f.Mgmd(65, At("10.0.0.1").Started()).Mgmd(66, At("10.0.0.1").Inactive()).Agent("10.0.0.1", AgentSpec().Unavailable());
  // The started status of slot 65 does not help, because its agent is unavailable; slot 66 is
  // inactive and on the same host.
  EXPECT_TRUE(f.internal().AreInErrorState());
  EXPECT_TRUE(cap.Contains(
      "ERROR\tagent_state/state.cpp:") && cap.Contains("We currently have no active MGMd slots with a host that is "
                                                        "available, whether the slot is running or not."));

  f.Agent("10.0.0.1");  // available, slot not running: not an error
  f.Live(65, NOT_FOUND);
  EXPECT_FALSE(f.internal().AreInErrorState());
}

TEST(InternalStateTest, UseableManagedVmsKeepStoredOrder) {
  ClusterFixture f;
  f.Host("z-host", "10.0.0.9", VireloInstallation::NDB_NDBD, testing::kZoneA)
      .ManagedVm("no-ip", std::nullopt, VireloInstallation::NDB_NDBD, testing::kZoneA)
      .Host("a-host", "10.0.0.10", VireloInstallation::NDB_NDBD, testing::kZoneB)
      .ManagedVm("down", "10.0.0.5", VireloInstallation::MYSQLD, testing::kZoneB)
      .ManagedVm("unknown-agent", "10.0.0.6", VireloInstallation::MYSQLD, testing::kZoneB)
      .Host("m-host", "10.0.0.1", VireloInstallation::NDB_MGM, testing::kZoneA)
      .ManagedVm("m-twin", "10.0.0.1", VireloInstallation::NDB_MGM, testing::kZoneB)
      .Agent("10.0.0.5", AgentSpec().Unavailable());
  EXPECT_THAT(Aliases(f.internal().GetUseableManagedVms()), ElementsAre("z-host", "a-host", "m-host", "m-twin"));
  EXPECT_THAT(Aliases(InternalState{}.GetUseableManagedVms()), IsEmpty());
}

TEST(InternalStateTest, ConnectedSlotIdsPerVmAlias) {
  ClusterFixture f;
  f.Host("mgm", "10.0.0.1", VireloInstallation::NDB_MGM, testing::kZoneA)
      .Host("ndbd", "10.0.0.11", VireloInstallation::NDB_NDBD, testing::kZoneA)
      .Host("api", "10.0.0.31", VireloInstallation::NDB_API, testing::kZoneA)
      .ManagedVm("api-down", "10.0.0.32", VireloInstallation::NDB_API, testing::kZoneA)
      .Mgmd(65, At("10.0.0.1").Started())
      .Mgmd(66, At("10.0.0.1").Inactive())
      .Ndbd(1, At("10.0.0.11").Started().Group(0))
      .Ndbd(2, At("10.0.0.77").Started().Group(0))  // host not managed
      .Ndbd(3, SlotSpec().Started().Group(0))       // no host
      .Api(195, At("10.0.0.31").Status(NOT_CONNECTED))
      .Api(196, At("10.0.0.31").Started())
      .Api(197, At("10.0.0.31").Inactive())
      .Api(198, At("10.0.0.32").Started())          // agent unknown: host not usable
      .Live(100, STARTED);                          // no slot with that id
  const InternalState& is = f.internal();

  using Map = std::map<VmAlias, std::vector<int64_t>>;
  // Slot 66 is inactive, slot 2 sits on an unmanaged address, slot 3 has no address, the host of
  // 198 has no agent entry and id 100 has no slot, so none of them shows up. With true, 195 joins
  // behind the connected 196, while the inactive 197 stays out.
  EXPECT_EQ(is.GetConnectedSlotIdsPerVmAlias(false), (Map{{"mgm", {65}}, {"ndbd", {1}}, {"api", {196}}}));
  // API slots count whatever their status, and once.
  EXPECT_EQ(is.GetConnectedSlotIdsPerVmAlias(true), (Map{{"mgm", {65}}, {"ndbd", {1}}, {"api", {196, 195}}}));
  // The hosts come in stored order, not in the alias order of the map above, which would put api
  // first.
  EXPECT_THAT(Aliases(is.GetManagedVmsInUse()), ElementsAre("mgm", "ndbd", "api"));

  EXPECT_TRUE(InternalState{}.GetConnectedSlotIdsPerVmAlias(true).empty());
}

TEST(InternalStateTest, ReplicasPerZoneAndNodeGroups) {
  auto running = ClusterFixture::Running();
  using ZoneCounts = std::map<std::string, std::map<int64_t, int64_t>>;
  EXPECT_EQ(running.internal().GetNumActiveReplicasPerGroupPerAz(),
            (ZoneCounts{{testing::kZoneA, {{0, 1}}}, {testing::kZoneB, {{0, 1}}}}));
  EXPECT_EQ(running.internal().GetActiveReplicationPerNodeGroup(), (std::map<int64_t, int64_t>{{0, 2}}));
  EXPECT_FALSE(running.internal().IsAnyNodeGroupDown());

  // Two node groups; group 1's only started data node is inactive.
  ClusterFixture f;
  // n2 has no zone: its data node counts for its node group but cannot appear in the count per
  // zone.
  f.Host("n1", "10.0.0.11", VireloInstallation::NDB_NDBD, testing::kZoneA)
      .Host("n2", "10.0.0.12", VireloInstallation::NDB_NDBD, std::nullopt)  // no zone
      .Host("n3", "10.0.0.13", VireloInstallation::NDB_NDBD, testing::kZoneB)
      .Host("n4", "10.0.0.14", VireloInstallation::NDB_NDBD, testing::kZoneB)
      .Ndbd(1, At("10.0.0.11").Started().Group(0))
      .Ndbd(2, At("10.0.0.12").Started().Group(0))
      .Ndbd(3, At("10.0.0.13").Started().Group(1).Inactive())
      .Ndbd(4, At("10.0.0.14").Status(NOT_CONNECTED).Group(1))
      .Ndbd(5, At("10.0.0.14").Started());  // no node group
  const InternalState& is = f.internal();
  // Group 1 is missing from the result rather than present with 0: slot 3 is inactive and slot 4
  // not connected. Slot 5 is started but adds nothing, having no node group.
  EXPECT_EQ(is.GetActiveReplicationPerNodeGroup(), (std::map<int64_t, int64_t>{{0, 2}}));
  EXPECT_TRUE(is.IsAnyNodeGroupDown());
  // Started data nodes on usable hosts with a zone, active or not.
  EXPECT_EQ(is.GetNumActiveReplicasPerGroupPerAz(),
            (ZoneCounts{{testing::kZoneA, {{0, 1}}}, {testing::kZoneB, {{1, 1}}}}));

  // One active started node is enough for a group to be up: slot 4 now brings group 1 to 1.
  f.Live(4, STARTED);
  EXPECT_FALSE(f.internal().IsAnyNodeGroupDown());

  InternalState none;
  EXPECT_TRUE(none.GetNumActiveReplicasPerGroupPerAz().empty());
  EXPECT_TRUE(none.GetActiveReplicationPerNodeGroup().empty());
  EXPECT_FALSE(none.IsAnyNodeGroupDown());
}

TEST(InternalStateTest, AllMysqldsDown) {
  base::LogCapture cap;
  ClusterFixture f(cap.logger());
  EXPECT_TRUE(f.internal().AreAllMysqldsDown());  // no configuration
  // Three ways not to count as up: slot 67 is not connected, slot 68 is started but inactive, and
  // slot 69 has no live status.
  f.Mysqld(67, At("10.0.0.21").Status(NOT_CONNECTED)).Mysqld(68, At("10.0.0.21").Started().Inactive()).Mysqld(69, At("10.0.0.22"));
  EXPECT_TRUE(f.internal().AreAllMysqldsDown());
  f.Mysqld(70, At("10.0.0.22").Started()).Mysqld(71, At("10.0.0.22").Started());
  EXPECT_FALSE(f.internal().AreAllMysqldsDown());
  EXPECT_TRUE(cap.Contains("DEBUG\t"));
  // The check stops at the first started slot: 70 is logged, while 71, also started, is not
  // mentioned.
  EXPECT_TRUE(cap.Contains("Slot 70 is still in state 'started'"));
  EXPECT_FALSE(cap.Contains("Slot 71"));
}

TEST(InternalStateTest, ConsulRegistrations) {
  ClusterFixture f;
  f.Mysqld(67, At("10.0.0.21"))
      .Mysqld(68, At("10.0.0.22"))
      .Mysqld(69, At("10.0.0.23"))
      .Mysqld(70, At("10.0.0.24").Inactive())
      .Mysqld(71, SlotSpec())
      .Agent("10.0.0.21")
      .Agent("10.0.0.22")
      .Agent("10.0.0.23", AgentSpec().Unavailable())
      .Agent("10.0.0.24")
      .Agent("10.0.0.25")
      .Agent("10.0.0.26", AgentSpec().Unavailable());
  auto& consul = *f.internal().MySQLdConsulStatusPerIp;
  consul = {{"10.0.0.21", ConsulStatus::DEREGISTERED}, {"10.0.0.22", ConsulStatus::REGISTERED},
            {"10.0.0.23", ConsulStatus::DEREGISTERED}, {"10.0.0.24", ConsulStatus::REGISTERED},
            {"10.0.0.25", ConsulStatus::DEREGISTERED}, {"10.0.0.26", ConsulStatus::REGISTERED}};
  const InternalState& is = f.internal();
  // 24 hosts only an inactive slot; 26's agent is unavailable.
  EXPECT_THAT(is.GetMySQLdIpsToDeregisterConsul(), ElementsAre("10.0.0.24"));
  // 23's agent is unavailable; 22 is registered.
  EXPECT_THAT(is.GetMySQLdIpsToReregisterConsul(), ElementsAre("10.0.0.21"));

  // Without a configuration every registered host with an available agent goes.
  InternalState noIni = is;
  noIni.ConfigIni.reset();
  EXPECT_THAT(noIni.GetMySQLdIpsToDeregisterConsul(), UnorderedElementsAre("10.0.0.22", "10.0.0.24"));
  EXPECT_THAT(noIni.GetMySQLdIpsToReregisterConsul(), IsEmpty());
}

TEST(InternalStateTest, NodesOfTheConfiguration) {
  auto running = ClusterFixture::Running();
  const VireloNodes nodes = running.internal().GetVireloNodesFromIni();
  EXPECT_EQ(nodes.FilterMgmds().size(), 1u);
  EXPECT_EQ(nodes.FilterNdbds().size(), 2u);
  EXPECT_EQ(nodes.FilterMysqlds().GetTotalNumberOfSlots(2, 4), 4);
  EXPECT_EQ(nodes.FilterApis().GetTotalNumberOfSlots(2, 4), 4);
  EXPECT_TRUE(InternalState{}.GetVireloNodesFromIni().empty());
}

}  // namespace
}  // namespace merrow::agent_state::internal_state_test
