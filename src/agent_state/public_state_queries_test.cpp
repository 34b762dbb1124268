/*
 * Checks the queries about hosts and slots and the at-desired checks, mostly by starting from a
 * small or a running fixture and changing one thing. Two tests run tables whose cases carry a
 * function that edits the fixture, so each case gets a fresh one. Where several checks run one
 * after another inside a method, captured log text shows which of them gave the answer.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"

namespace merrow::agent_state::public_state_queries_test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::AgentSpec;
using testing::At;
using testing::ClusterFixture;
using testing::kZoneA;
using testing::SlotSpec;
using testing::VireloInstallation;

constexpr auto NOT_CONNECTED = VireloSlotStatus::NOT_CONNECTED;

VireloNode Node(std::string ip, VireloNodeType type, uint16_t port = 1) {
  return VireloNode{0, std::move(ip), port, type, 0};
}

TEST(PublicStateQueriesTest, AllAvailableAndUnusedIps) {
  ClusterFixture f;
  f.Host("a", "10.0.0.1", VireloInstallation::NDB_MGM, kZoneA)
      .ManagedVm("no-ip", std::nullopt, VireloInstallation::NDB_API, kZoneA)
      .ManagedVm("down", std::string("10.0.0.2"), VireloInstallation::MYSQLD, kZoneA);
  // Covers an external node without an IP, an IP listed twice, and one that is also a managed
  // host.
  f.desired().ExternallyManagedNodes =
      VireloNodes{Node("10.0.0.9", VireloNodeType::MYSQLD), Node("", VireloNodeType::MYSQLD),
                  Node("10.0.0.9", VireloNodeType::NDB_API, 0), Node("10.0.0.1", VireloNodeType::NDB_NDBD)};
  EXPECT_THAT(f.state().AllAvailableIps(), ElementsAre("10.0.0.1", "10.0.0.2", "10.0.0.9", "10.0.0.1"));
  EXPECT_EQ(f.state().UnusedVmIps(), f.state().AllAvailableIps());  // no config.ini

  f.Mgmd(65, At("10.0.0.1")).Mysqld(67, At("10.0.0.2").Inactive());
  EXPECT_THAT(f.state().UnusedVmIps(), ElementsAre("10.0.0.2", "10.0.0.9"));
}

TEST(PublicStateQueriesTest, SlotsToFix) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*add)(ClusterFixture&);
    std::vector<int64_t> toFix;
  };
  const Case cases[] = {
      {"active data node, not connected, available host",
       [](ClusterFixture& f) { f.Ndbd(1, At("10.0.0.11").Status(NOT_CONNECTED)).Agent("10.0.0.11"); }, {1}},
      {"host unavailable",
       [](ClusterFixture& f) {
         f.Ndbd(1, At("10.0.0.11").Status(NOT_CONNECTED)).Agent("10.0.0.11", AgentSpec().Unavailable());
       },
       {}},
      {"no host name", [](ClusterFixture& f) { f.Ndbd(1, SlotSpec().Status(NOT_CONNECTED)); }, {}},
      {"API slot", [](ClusterFixture& f) { f.Api(195, At("10.0.0.31").Status(NOT_CONNECTED)).Agent("10.0.0.31"); },
       {}},
      {"inactive slot",
       [](ClusterFixture& f) { f.Ndbd(1, At("10.0.0.11").Inactive().Status(NOT_CONNECTED)).Agent("10.0.0.11"); },
       {}},
      {"started or without live information",
       [](ClusterFixture& f) { f.Ndbd(1, At("10.0.0.11").Started()).Ndbd(2, At("10.0.0.11")).Agent("10.0.0.11"); },
       {}},
      {"live information of a node id without slot",
       [](ClusterFixture& f) {
         // Node 9 has live information but no slot and must be passed over without stopping the
         // walk: 67, which comes after it, is still reported. Its status STARTING counts as not
         // running.
         f.Mgmd(65, At("10.0.0.1").Status(VireloSlotStatus::NOT_FOUND))
             .Live(9, NOT_CONNECTED)
             .Mysqld(67, At("10.0.0.1").Status(VireloSlotStatus::STARTING))
             .Agent("10.0.0.1");
       },
       {65, 67}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ClusterFixture f;
    c.add(f);
    EXPECT_EQ(f.state().GetSlotsToFix().GetNodeIds(), c.toFix);
    // Ties the two methods together: the connections are at desired exactly when there is no slot
    // to fix.
    EXPECT_EQ(f.state().AreSlotConnectionsAtDesired(), c.toFix.empty());
  }

  ClusterFixture f;
  f.Ndbd(1, At("10.0.0.11").Status(NOT_CONNECTED)).Agent("10.0.0.11");
  // The same setup as the first case, which reports slot 1, so only this flag can empty the
  // result.
  f.desired().VireloRunning = false;
  EXPECT_THAT(f.state().GetSlotsToFix(), IsEmpty());
  ClusterFixture noIni;
  // Live information alone creates no slot, so the state still has no config.ini and nothing is to
  // be restarted.
  noIni.Live(1, NOT_CONNECTED);
  EXPECT_THAT(noIni.state().GetSlotsToFix(), IsEmpty());
}

TEST(PublicStateQueriesTest, ManagedVmsAtDesired) {
  struct Case {
    const char* name;
    bool offline;
    void (*change)(ClusterFixture&);
    bool holds;
  };
  // Index 2 is ndbd-1 in the running fixture's host order. Its type no longer matches the desired
  // one, so the delta removes it and requests one host in its place.
  auto retype = [](ClusterFixture& f) { f.internal().ManagedVms->at(2).VmType = "r5.xlarge"; };  // ndbd-1
  const Case cases[] = {
      {"nothing to change", false, [](ClusterFixture&) {}, true},
      {"host of the old type, no offline reconfiguration", false, retype, false},
      {"host differs in type only: like-for-like exchange", true, retype, true},
      {"new host also differs in block storage", true,
       [](ClusterFixture& f) {
         f.internal().ManagedVms->at(2).VmType = "r5.xlarge";
         f.internal().ManagedVms->at(2).BlockStorageGiB = 100;
       },
       false},
      {"two to request, one to remove", true,
       [](ClusterFixture& f) {
         f.internal().ManagedVms->at(2).VmType = "r5.xlarge";
         // The delta now adds two hosts, the replacement and a second API host, and removes one.
         // The unequal sizes fail the check before any host is compared.
         f.desired().NumManagedApiVms = 2;
       },
       false},
      {"the delta fails (no zones)", true, [](ClusterFixture& f) { f.desired().AvailabilityZones.reset(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the fixture so that it is destroyed after it; the fixture's logger writes
    // into it.
    base::LogCapture cap;
    auto f = ClusterFixture::Running(cap.logger());
    f.desired().AllowOfflineReconfiguration = c.offline;
    c.change(f);
    EXPECT_EQ(f.state().ManagedVmsAtDesired(), c.holds);
    // Only the offline cases are checked for a warning: without offline reconfiguration the check
    // returns its answer without logging one.
    if (!c.holds && c.offline) {
      EXPECT_TRUE(cap.Contains("WARN")) << "a failing check says why";
    }
  }
}

TEST(PublicStateQueriesTest, ManagedVmsBeingUsed) {
  auto f = ClusterFixture::Running();
  EXPECT_TRUE(f.state().AreManagedVmsBeingUsed());

  // Replaces the agent entry of api-0. Its slot no longer counts as connected, which leaves five
  // of the six managed hosts in use.
  f.Agent("10.0.0.31", AgentSpec().Unavailable());  // api-0 carries no connected slot now
  EXPECT_FALSE(f.state().AreManagedVmsBeingUsed());
  // The idle host is still there, but it no longer matters once Virelo is not meant to run.
  f.desired().VireloRunning = false;
  EXPECT_TRUE(f.state().AreManagedVmsBeingUsed());

  auto g = ClusterFixture::Running();
  // Six hosts in use out of seven.
  g.Host("spare", "10.0.0.40", VireloInstallation::NDB_API, kZoneA);  // usable but idle
  EXPECT_FALSE(g.state().AreManagedVmsBeingUsed());
}

TEST(PublicStateQueriesTest, VireloNodesAtDesired) {
  auto f = ClusterFixture::Running();
  EXPECT_TRUE(f.state().VireloNodesAtDesired());

  // Without a config.ini the nodes of the one that would be created count.
  auto fresh = ClusterFixture::Running();
  fresh.internal().ConfigIni.reset();
  EXPECT_TRUE(fresh.state().VireloNodesAtDesired());

  base::LogCapture cap;
  auto moved = ClusterFixture::Running(cap.logger());
  // The set of hosts is unchanged, so the host check passes and the comparison of nodes has to
  // find the difference. The log text below confirms that it got that far.
  moved.ini().MysqldSlots[2].HostName = "10.0.0.21";  // slot 69 moved to the first MySQL host
  EXPECT_FALSE(moved.state().VireloNodesAtDesired());
  EXPECT_TRUE(cap.Contains("diff between nodes:"));

  // A host to request: the managed-host check fails first.
  auto more = ClusterFixture::Running();
  // The new API host makes the delta non-empty, which answers the question before any nodes are
  // generated.
  more.desired().NumManagedApiVms = 2;
  EXPECT_FALSE(more.state().VireloNodesAtDesired());
}

TEST(PublicStateQueriesTest, VireloNodesAtDesiredCountsAFailedFirstConfigIniAsNotAtDesired) {
  // No managed host requested and no management node anywhere: the managed
  // hosts are at desired, but no first config.ini can be made.
  base::LogCapture cap;
  ClusterFixture f(cap.logger());
  auto& d = f.desired();
  d.NumManagedMgmdVms = 0;
  d.NumManagedMysqldVms = 0;
  d.NumManagedApiVms = 0;
  d.ActiveReplicationFactor = 1;
  d.NumNodeGroups = 1;
  d.MaxReplicationFactor = 1;
  // One replica in one group needs one data node, and this external one fills it, so no managed
  // host is requested.
  d.ExternallyManagedNodes = VireloNodes{Node("10.9.0.1", VireloNodeType::NDB_NDBD, 11860)};
  // Asserted first, so that the false below can come only from a step after the host check.
  ASSERT_TRUE(f.state().ManagedVmsAtDesired());
  EXPECT_FALSE(f.state().VireloNodesAtDesired());
  EXPECT_TRUE(cap.Contains("the desired nodes hold no management node"));
}

TEST(PublicStateQueriesTest, MissingStatesGiveEmptyResults) {
  // Neither the internal nor the desired state is set. Lists come out empty and the checks give
  // false.
  PublicState s;
  EXPECT_THAT(s.AllAvailableIps(), IsEmpty());
  EXPECT_THAT(s.UnusedVmIps(), IsEmpty());
  EXPECT_THAT(s.GetSlotsToFix(), IsEmpty());
  EXPECT_FALSE(s.ManagedVmsAtDesired());
  EXPECT_FALSE(s.VireloNodesAtDesired());
  EXPECT_FALSE(s.AreManagedVmsBeingUsed());
  EXPECT_FALSE(s.GetManagedVmDelta(false, false).ok());
  EXPECT_FALSE(s.CreateInitialInifile().ok());
  // Unlike the delta and the first config.ini, which report an error, this succeeds: with no state
  // there is nothing to swap and nothing to undo.
  auto undo = s.addPotentialManagedVms(false, false);
  EXPECT_TRUE(undo.ok());
}

}  // namespace
}  // namespace merrow::agent_state::public_state_queries_test
