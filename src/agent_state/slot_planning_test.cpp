#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"

namespace merrow::agent_state::slot_planning_test {
namespace {

using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using testing::At;
using testing::ClusterFixture;
using testing::kZoneA;
using testing::VireloInstallation;

SlotChange Change(int64_t nodeId, std::optional<std::string> ip, std::optional<int64_t> active) {
  return SlotChange{nodeId, std::move(ip), active};
}

VireloNode Ndbd(std::string ip) { return VireloNode{0, std::move(ip), 11860, VireloNodeType::NDB_NDBD, 0}; }

TEST(SlotPlanningTest, MatchingFileGivesNoChanges) {
  auto f = ClusterFixture::Running();
  const std::string before = *EncodePublicState(f.state());
  auto plan = f.state().GenerateApplyableSlotChanges(false, false);
  EXPECT_TRUE(plan.Status.ok()) << plan.Status.error().Text();
  EXPECT_TRUE(plan.Changes.empty()) << plan.Changes.size();
  EXPECT_EQ(*EncodePublicState(f.state()), before);

  ClusterFixture empty;  // no config.ini
  auto none = empty.state().GenerateApplyableSlotChanges(false, false);
  EXPECT_TRUE(none.Status.ok());
  EXPECT_TRUE(none.Changes.empty());
}

TEST(SlotPlanningTest, UntakenSlotsAreDeactivatedAndInactiveOnesDropped) {
  // One MySQL-server host fewer: the slots of mysqld-1 are given up; the
  // spare slots 71 to 74 are inactive already and stay out of the plan.
  auto f = ClusterFixture::Running();
  f.desired().NumManagedMysqldVms = 1;
  auto plan = f.state().GenerateApplyableSlotChanges(false, false);
  ASSERT_TRUE(plan.Status.ok()) << plan.Status.error().Text();
  EXPECT_EQ(plan.Changes, (SlotChanges{Change(69, std::nullopt, 0), Change(70, std::nullopt, 0)}));
}

TEST(SlotPlanningTest, MysqlServerFillsAcrossStages) {
  // Three slots per MySQL-server host: each keeps its two slots (stage 1)
  // and activates one spare slot without host (stage 2).
  base::LogCapture cap;
  auto f = ClusterFixture::Running(cap.logger());
  f.desired().NumMysqldSlotsPerVm = 3;
  auto plan = f.state().GenerateApplyableSlotChanges(false, false);
  ASSERT_TRUE(plan.Status.ok()) << plan.Status.error().Text();
  EXPECT_EQ(plan.Changes, (SlotChanges{Change(71, "10.0.0.21", 1), Change(72, "10.0.0.22", 1)}));
  EXPECT_TRUE(cap.Contains("Assigned node ids to requestNode by leaving slots unchanged"));
  EXPECT_TRUE(cap.Contains("Assigned node ids to requestNode by activating slots"));

  // The inactive slot on the node's own host is taken before the others.
  auto g = ClusterFixture::Running();
  g.desired().NumMysqldSlotsPerVm = 3;
  g.ini().MysqldSlots[6].SetHostname("10.0.0.22");  // slot 73
  auto plan2 = g.state().GenerateApplyableSlotChanges(false, false);
  ASSERT_TRUE(plan2.Status.ok()) << plan2.Status.error().Text();
  EXPECT_EQ(plan2.Changes, (SlotChanges{Change(71, "10.0.0.21", 1), Change(73, std::nullopt, 1)}));
}

TEST(SlotPlanningTest, NodeGroupCapAndTemporaryDataNodes) {
  // One node group, ActiveReplicationFactor 1, data node 2 not connected.
  auto make = [](LogicalClock runningSince) {
    auto f = ClusterFixture::Running();
    f.desired().ActiveReplicationFactor = 1;
    f.desired().VireloRunningSince = runningSince;
    f.Live(2, VireloSlotStatus::NOT_CONNECTED);
    return f;
  };
  const VireloNodes both{Ndbd("10.0.0.11"), Ndbd("10.0.0.12")};
  {
    auto f = make(1);  // no restart wanted: one replica per group
    auto r = f.state().reassignNodeIdsToVireloNodes(both);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "no suitable Virelo slots found for VM: {10.0.0.12 11860 ndb_ndbd 0}");
  }
  {
    auto f = make(2);  // a restart that would take the group down: one temporary replica more
    ASSERT_TRUE(f.state().AreTemporaryNdbdsRequired());
    auto r = f.state().reassignNodeIdsToVireloNodes(both);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->at(1).Ip, "10.0.0.11");
    EXPECT_EQ(r->at(2).Ip, "10.0.0.12");
  }
}

TEST(SlotPlanningTest, ZoneQuotaBindsManagedHostsOnly) {
  // Two replicas over zones A and B: zone A may hold one replica of group 0.
  auto f = ClusterFixture::Running();
  f.Host("ndbd-2", "10.0.0.13", VireloInstallation::NDB_NDBD, kZoneA);
  {
    auto r = f.state().reassignNodeIdsToVireloNodes({Ndbd("10.0.0.11"), Ndbd("10.0.0.13")});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text(), "no suitable Virelo slots found for VM: {10.0.0.13 11860 ndb_ndbd 0}");
  }
  {
    // A host that is not managed is bound by the replication factor alone.
    auto r = f.state().reassignNodeIdsToVireloNodes({Ndbd("10.0.0.11"), Ndbd("10.0.0.99")});
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->at(1).Ip, "10.0.0.11");
    EXPECT_EQ(r->size(), 2u);
  }
}

TEST(SlotPlanningTest, PlanningErrors) {
  auto f = ClusterFixture::Running();
  auto r = f.state().reassignNodeIdsToVireloNodes({VireloNode{0, "10.0.0.11", 2202, VireloNodeType::NDB_NDBD, 0}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Text(), "no Virelo slots found with same node type & port as node: {10.0.0.11 2202 ndb_ndbd 0}");

  // Desired nodes that cannot be placed are an error of the plan, not a fault.
  f.desired().AvailabilityZones.reset();
  f.desired().NumManagedApiVms = 3;
  auto plan = f.state().GenerateApplyableSlotChanges(false, false);
  EXPECT_FALSE(plan.Status.ok());
  EXPECT_TRUE(plan.Changes.empty());
}

TEST(SlotPlanningTest, SafetyCheckFailureComesWithThePlan) {
  // The only MySQL server moves to a new external host, with no spare slot
  // to start it there before the old one stops.
  auto f = ClusterFixture::Running();
  f.desired().NumManagedMysqldVms = 0;
  f.desired().ExternallyManagedNodes = VireloNodes{VireloNode{0, "10.0.0.40", 3306, VireloNodeType::MYSQLD, 0}};
  f.ini().MysqldSlots.resize(2);  // 67 and 68 on 10.0.0.21
  auto plan = f.state().GenerateApplyableSlotChanges(false, false);
  ASSERT_FALSE(plan.Status.ok());
  EXPECT_THAT(plan.Status.error().Text(), ::testing::HasSubstr("the slot changes require mysqlds to go down"));
  EXPECT_EQ(plan.Changes, (SlotChanges{Change(67, "10.0.0.40", std::nullopt), Change(68, "10.0.0.40", std::nullopt)}));
}

}  // namespace
}  // namespace merrow::agent_state::slot_planning_test
