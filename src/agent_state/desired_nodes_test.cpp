/*
 * Checks which hosts desired-node placement picks, in what order, and when it fails. A test shapes
 * the desired state and the hosts through a cluster fixture, asks its public state for nodes, and
 * compares the list or the error text. Whole-cluster calls start from an empty set of allocated
 * hosts, while per-type calls use a set owned by the test, which carries allocations from one call
 * to the next. Which selection path runs, the listing one or Candidates, depends on whether the
 * logger has debug enabled.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"

namespace merrow::agent_state::desired_nodes_test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::At;
using testing::ClusterFixture;
using testing::kZoneA;
using testing::kZoneB;
using testing::VireloInstallation;

constexpr auto MGM = VireloNodeType::NDB_MGM;
constexpr auto NDBD = VireloNodeType::NDB_NDBD;
constexpr auto MYSQLD = VireloNodeType::MYSQLD;
constexpr auto API = VireloNodeType::NDB_API;

// Placement fills in only address, port, type and slot count, so the leading field is 0 in the
// expected nodes.
VireloNode Node(std::string ip, VireloNodeType type, uint16_t port, int8_t slots) {
  return VireloNode{0, std::move(ip), port, type, slots};
}

// A desired state asking for managed management servers only.
ClusterFixture MgmdsOnly(int64_t mgmds = 1) {
  ClusterFixture f;
  auto& d = f.desired();
  d.NumManagedMgmdVms = mgmds;
  // The number of managed data nodes follows from the replication factor, so 0 here asks for none.
  // Whole-cluster generation stops at the first type it cannot place; with the other counts at
  // zero, a single management host is enough for it to succeed.
  d.ActiveReplicationFactor = 0;
  d.NumManagedMysqldVms = 0;
  d.NumManagedApiVms = 0;
  return f;
}

TEST(DesiredNodesTest, RunningClusterPlacesOneNodePerHost) {
  auto f = ClusterFixture::Running();
  f.desired().ExternallyManagedNodes = VireloNodes{Node("10.1.0.1", API, 0, 3)};
  auto nodes = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Text();
  EXPECT_THAT(*nodes, ElementsAre(Node("10.1.0.1", API, 0, 3),  // external nodes first, as given
                                  Node("10.0.0.1", MGM, 1186, 1), Node("10.0.0.11", NDBD, 11860, 1),
                                  Node("10.0.0.12", NDBD, 11860, 1), Node("10.0.0.21", MYSQLD, 3306, 2),
                                  Node("10.0.0.22", MYSQLD, 3306, 2), Node("10.0.0.31", API, 0, 4)));
}

// The data node and the MySQLd are copies of the first placed management node with port, type and
// slot count replaced. They need no placement of their own, so they appear although the
// replication factor and the MySQLd count are 0.
TEST(DesiredNodesTest, AllInOnePutsDataNodeAndMysqldOnTheManagementHost) {
  auto f = MgmdsOnly();
  auto& d = f.desired();
  d.IsAllInOneManagedVM = true;
  d.NumManagedApiVms = 1;  // no API node is placed on an all-in-one host
  d.ExternallyManagedNodes = VireloNodes{Node("10.1.0.1", API, 0, 2)};
  f.Host("aio", "10.0.0.1", VireloInstallation::ALL_IN_ONE, kZoneA);
  auto nodes = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Text();
  EXPECT_THAT(*nodes, ElementsAre(Node("10.1.0.1", API, 0, 2), Node("10.0.0.1", MGM, 1186, 1),
                                  Node("10.0.0.1", NDBD, 11860, 1), Node("10.0.0.1", MYSQLD, 3306, 2)));
}

// A management count of 0 is not an error in itself: placement returns an empty list. The
// all-in-one branch must reject that list before it copies the first element.
TEST(DesiredNodesTest, AllInOneWithoutManagedManagementServerIsAnError) {
  auto f = MgmdsOnly(0);
  f.desired().IsAllInOneManagedVM = true;
  auto nodes = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_FALSE(nodes.ok());
  EXPECT_THAT(nodes.error().Text(), HasSubstr("no management server is placed on a managed vm"));
}

TEST(DesiredNodesTest, OfflineReconfigurationIgnoresTheHostType) {
  auto f = MgmdsOnly();
  f.Host("old", "10.0.0.1", VireloInstallation::NDB_MGM, kZoneA);
  // Makes the host type the one mismatch. Zone, region, storage and port are compared in both
  // modes, so they have to fit for the second call to succeed.
  f.internal().ManagedVms->at(0).VmType = "t2.small";
  auto strict = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_FALSE(strict.ok());
  EXPECT_EQ(strict.error().Text(),
            "cannot place ndb_mgm node number 0; no suitable managed vm is available in availability zone "
            "'eu-north-1a'");

  // The failed call leaves nothing allocated, since each whole-cluster call has its own set; the
  // same host can be picked now.
  f.desired().AllowOfflineReconfiguration = true;
  auto offline = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_TRUE(offline.ok());
  EXPECT_THAT(*offline, ElementsAre(Node("10.0.0.1", MGM, 1186, 1)));
}

TEST(DesiredNodesTest, AHostCarriesAtMostOnePlacedNode) {
  auto f = MgmdsOnly();
  auto& d = f.desired();
  d.ActiveReplicationFactor = 1;  // one data node too, on a host that would fit it
  // Type and block storage are made equal so that the allocation alone keeps the data node off
  // this host.
  d.VmTypeNdbds = d.VmTypeMgmds;
  d.BlockStorageGiBPerNdbdVm = d.BlockStorageGiBPerMgmdVm;
  f.Host("both", "10.0.0.1", VireloInstallation::ALL_IN_ONE, kZoneA);
  std::set<VmAlias> allocated;
  auto mgmds = f.state().GenerateDesiredVireloNodesPerType(MGM, allocated, false, false);
  ASSERT_TRUE(mgmds.ok());
  EXPECT_EQ(allocated, std::set<VmAlias>{"both"});
  // Passes the set that already holds "both", so the only fitting host counts as taken.
  auto ndbds = f.state().GenerateDesiredVireloNodesPerType(NDBD, allocated, false, false);
  ASSERT_FALSE(ndbds.ok());
  EXPECT_THAT(ndbds.error().Text(), HasSubstr("cannot place ndb_ndbd node number 0"));
  // Without the management server the host is free for the data node.
  std::set<VmAlias> fresh;
  auto alone = f.state().GenerateDesiredVireloNodesPerType(NDBD, fresh, false, false);
  ASSERT_TRUE(alone.ok());
  EXPECT_THAT(*alone, ElementsAre(Node("10.0.0.1", NDBD, 11860, 1)));
}

// Host "busy" must run exactly one type: a host running two or more types is accepted for any
// type. It is listed before "idle", so in the MySQLd case plain list order would pick it.
TEST(DesiredNodesTest, UsedHostsAreChosenOnlyWhenTheyRunThisType) {
  struct Case {
    const char* name;
    VireloNodeType runs;  // the one node type running on host "busy"
    const char* chosenIp;
  };
  for (const Case& c : {Case{"runs another type: never chosen", MYSQLD, "10.0.0.2"},
                        Case{"runs this type: chosen before idle hosts", MGM, "10.0.0.1"}}) {
    SCOPED_TRACE(c.name);
    auto f = MgmdsOnly();
    f.Host("busy", "10.0.0.1", VireloInstallation::ALL_IN_ONE, kZoneA)
        .Host("idle", "10.0.0.2", VireloInstallation::ALL_IN_ONE, kZoneA);
    // Started matters: placement looks at started slots, and a host without any counts as idle.
    if (c.runs == MYSQLD) f.Mysqld(67, At("10.0.0.1").Started());
    else f.Mgmd(65, At("10.0.0.1").Started());
    auto nodes = f.state().GenerateDesiredVireloNodes(false, false);
    ASSERT_TRUE(nodes.ok());
    EXPECT_THAT(*nodes, ElementsAre(Node(c.chosenIp, MGM, 1186, 1)));
  }
  // With only the busy host of another type, nothing can be placed.
  auto f = MgmdsOnly();
  f.Host("busy", "10.0.0.1", VireloInstallation::ALL_IN_ONE, kZoneA).Mysqld(67, At("10.0.0.1").Started());
  EXPECT_FALSE(f.state().GenerateDesiredVireloNodes(false, false).ok());
}

TEST(DesiredNodesTest, UsedDataNodeHostOfAFullNodeGroupIsSkipped) {
  // Replication 1, two node groups. n0 and n1 both run a started data node of
  // group 0; once n0 carries the first node, group 0 is full, so the second
  // node goes to the idle n2 rather than to the used n1.
  auto f = ClusterFixture();
  auto& d = f.desired();
  // Whole-cluster generation is used here, so the other counts are zeroed to leave only data nodes
  // in the result.
  d.NumManagedMgmdVms = 0;
  d.NumManagedMysqldVms = 0;
  d.NumManagedApiVms = 0;
  d.ActiveReplicationFactor = 1;
  d.NumNodeGroups = 2;
  d.AvailabilityZones = std::vector<std::string>{kZoneA};
  f.Host("n0", "10.0.0.11", VireloInstallation::NDB_NDBD, kZoneA)
      .Host("n1", "10.0.0.12", VireloInstallation::NDB_NDBD, kZoneA)
      .Host("n2", "10.0.0.13", VireloInstallation::NDB_NDBD, kZoneA)
      .Ndbd(1, At("10.0.0.11").Started().Group(0))
      .Ndbd(2, At("10.0.0.12").Started().Group(0));
  auto nodes = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_TRUE(nodes.ok()) << nodes.error().Text();
  EXPECT_THAT(*nodes, ElementsAre(Node("10.0.0.11", NDBD, 11860, 1), Node("10.0.0.13", NDBD, 11860, 1)));

  // An external data node on n1's address already fills group 0: n0 is
  // skipped from the start as well.
  d.ExternallyManagedNodes = VireloNodes{Node("10.0.0.12", NDBD, 11860, 0)};
  d.ActiveReplicationFactor = 1;
  d.NumNodeGroups = 2;  // one managed data node left to place
  auto withExternal = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_TRUE(withExternal.ok()) << withExternal.error().Text();
  EXPECT_THAT(*withExternal, ElementsAre(Node("10.0.0.12", NDBD, 11860, 0), Node("10.0.0.13", NDBD, 11860, 1)));
}

// Replicas on all-in-one hosts are tallied apart and added only if the previous node went to such
// a host. In the first case aio takes node 0, so for node 1 group 0 holds 1 of 1 and n1 is
// skipped. In the second, aio is allocated beforehand but no node precedes node 0, so the tally is
// ignored and n1 qualifies.
TEST(DesiredNodesTest, AnAllInOneHostCountsItsNodeGroupsOnlyRightAfterCarryingADataNode) {
  // Replication 1, two node groups. "aio" and "n1" each run a started data
  // node of group 0; "n2" is idle.
  struct Case {
    const char* name;
    std::set<VmAlias> allocatedBefore;
    std::vector<VireloNode> want;
  };
  const Case cases[] = {
      {"aio carried the previous data node: its group 0 counts, so n1 is skipped",
       {},
       {Node("10.0.0.1", NDBD, 11860, 1), Node("10.0.0.13", NDBD, 11860, 1)}},
      {"aio was taken before (by another type): its group 0 does not count",
       {"aio"},
       {Node("10.0.0.12", NDBD, 11860, 1), Node("10.0.0.13", NDBD, 11860, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ClusterFixture();
    auto& d = f.desired();
    d.ActiveReplicationFactor = 1;
    d.NumNodeGroups = 2;
    d.AvailabilityZones = std::vector<std::string>{kZoneA};
    d.VmTypeNdbds = d.VmTypeMgmds;  // the all-in-one host fits a data node
    d.BlockStorageGiBPerNdbdVm = d.BlockStorageGiBPerMgmdVm;
    f.Host("aio", "10.0.0.1", VireloInstallation::ALL_IN_ONE, kZoneA)
        .Host("n1", "10.0.0.12", VireloInstallation::NDB_NDBD, kZoneA)
        .Host("n2", "10.0.0.13", VireloInstallation::NDB_NDBD, kZoneA)
        .Ndbd(1, At("10.0.0.1").Started().Group(0))
        .Ndbd(2, At("10.0.0.12").Started().Group(0));
    // A copy, because placement inserts each chosen alias into the set.
    std::set<VmAlias> allocated = c.allocatedBefore;
    auto nodes = f.state().GenerateDesiredVireloNodesPerType(NDBD, allocated, false, false);
    ASSERT_TRUE(nodes.ok()) << nodes.error().Text();
    EXPECT_EQ(*nodes, c.want);
  }
}

// Types other than data nodes take zone i modulo the number of zones, so an empty list has to be
// refused before the division. The fitting host does not help, as the zone is settled before hosts
// are searched.
TEST(DesiredNodesTest, NoZonesForRoundRobinPlacementIsAnError) {
  auto f = MgmdsOnly();
  f.desired().AvailabilityZones.reset();
  f.Host("m", "10.0.0.1", VireloInstallation::NDB_MGM, kZoneA);
  auto nodes = f.state().GenerateDesiredVireloNodes(false, false);
  ASSERT_FALSE(nodes.ok());
  EXPECT_EQ(nodes.error().Text(),
            "cannot place ndb_mgm node number 0 on a managed vm; the desired state has no availability zones");

  // Data nodes take their zone from the (empty) spread: no fault, no host.
  auto g = ClusterFixture();
  g.desired().AvailabilityZones.reset();
  std::set<VmAlias> allocated;
  // The temporary flag adds one data node per node group to the count; a count below one would
  // return an empty list as success. With no zone owing a replica the required zone is "", and
  // hosts without a zone are not candidates.
  EXPECT_FALSE(g.state().GenerateDesiredVireloNodesPerType(NDBD, allocated, true, false).ok());
}

TEST(DesiredNodesTest, ZeroCountPlacesNothingAndMissingStatesFail) {
  auto f = MgmdsOnly(0);
  std::set<VmAlias> allocated;
  // A zero count returns before zones or hosts are read, so the fixture needs no host.
  auto nodes = f.state().GenerateDesiredVireloNodesPerType(MGM, allocated, false, false);
  ASSERT_TRUE(nodes.ok());
  EXPECT_TRUE(nodes->empty());

  // A default PublicState has neither internal nor desired state, and generation checks for both
  // before reading either.
  PublicState empty;
  EXPECT_FALSE(empty.GenerateDesiredVireloNodes(false, false).ok());
}

}  // namespace
}  // namespace merrow::agent_state::desired_nodes_test
