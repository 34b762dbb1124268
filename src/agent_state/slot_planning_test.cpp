#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "agent_state/testing/maximal_state.h"
#include "base/logger.h"

namespace merrow::agent_state::slot_planning_test {
namespace {

using config_virelo::SlotChange;
using config_virelo::SlotChanges;
using testing::At;
using testing::ClusterFixture;
using testing::kZoneA;
using testing::MaximalPublicState;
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

// A plan as text: per change its node id, then ">ip" for a new host and
// "+" or "-" for an activation or a deactivation.
std::string Compact(const SlotChanges& changes) {
  std::string out;
  for (const auto& c : changes) {
    if (!out.empty()) out += ' ';
    out += std::to_string(c.NodeId.value_or(-1));
    if (c.ChangeIpTo) out += ">" + *c.ChangeIpTo;
    if (c.ChangeNodeActiveTo) out += *c.ChangeNodeActiveTo == 1 ? "+" : "-";
  }
  return out;
}

// The maximal cluster (hosts vm-000 to vm-199 on 10.0.0.0 to 10.0.0.199;
// data nodes 1 to 64 on hosts 2 to 65, four per node group; spare data-node
// hosts from 142) with one data node of every node group not connected.
PublicState MaximalWithStoppedDataNodes() {
  PublicState s = MaximalPublicState();
  for (int64_t id = 1; id <= 64; id += 4) (*s.InternalState->SlotLiveInfoPerNodeId)[id].Status = VireloSlotStatus::NOT_CONNECTED;
  return s;
}

TEST(SlotPlanningTest, PlansOfWholeClusters) {
  // The small running cluster with a new host in zone A and the agent of
  // `goneIp` unavailable.
  auto replacing = [](const char* alias, const char* ip, VireloInstallation installation, const char* goneIp) {
    return [=] {
      auto f = ClusterFixture::Running();
      f.Host(alias, ip, installation, kZoneA);
      f.Agent(goneIp, testing::AgentSpec().Unavailable());
      return f.Build();
    };
  };
  struct Case {
    const char* name;
    std::function<PublicState()> make;
    bool temporaryNdbds;
    const char* changes;
    const char* status;
  };
  const Case cases[] = {
      {"stopped data nodes move to spare hosts", MaximalWithStoppedDataNodes, false,
       "1>10.0.0.144 9>10.0.0.147 13>10.0.0.150 21>10.0.0.153 25>10.0.0.156 33>10.0.0.159 37>10.0.0.162 45>10.0.0.165 "
       "49>10.0.0.168 57>10.0.0.171 61>10.0.0.174",
       "ok"},
      {"data-node hosts without agent",
       [] {
         PublicState s = MaximalWithStoppedDataNodes();
         for (int h = 2; h < 66; h += 5) (*s.InternalState->MerrowInfoPerIp)["10.0.0." + std::to_string(h)].Available = false;
         return s;
       },
       false,
       "1>10.0.0.144 6>10.0.0.10 9>10.0.0.147 11>10.0.0.150 16>10.0.0.153 21>10.0.0.156 25>10.0.0.159 26>10.0.0.162 "
       "31>10.0.0.26 36>10.0.0.165 37>10.0.0.168 41>10.0.0.171 45>10.0.0.38 46>10.0.0.174 49>10.0.0.46 51>10.0.0.177 "
       "56>10.0.0.180 57>10.0.0.183 61>10.0.0.186",
       "the required slot changes are navigating towards blocking ips; blockingMgmdIps: map[]; blockingNdbdIps: "
       "map[10.0.0.10:true 10.0.0.26:true 10.0.0.38:true 10.0.0.46:true]"},
      {"fewer replicas, MySQL servers and API hosts",
       [] {
         PublicState s = MaximalWithStoppedDataNodes();
         s.DesiredState->ActiveReplicationFactor = 3;
         s.DesiredState->NumManagedMysqldVms = 50;
         s.DesiredState->NumManagedApiVms = 10;
         return s;
       },
       false,
       "1- 5- 9- 13- 17- 21- 25- 29- 33- 37- 41- 45- 49- 53- 57- 61- 167- 168- 169- 170- 171- 172- 173- 174- 175- "
       "176- 177- 178- 179- 180- 181- 182- 183- 184- 185- 186- 187- 188- 189- 190- 191- 192- 193- 194- 240- 241- 242- "
       "243- 244- 245- 246- 247- 248- 249-",
       "ok"},
      {"temporary data nodes without spare slots", MaximalWithStoppedDataNodes, true, "",
       "no suitable Virelo slots found for VM: {10.0.0.10 11860 ndb_ndbd 1}"},
      {"all-in-one host",
       [] {
         auto f = ClusterFixture::Running();
         f.desired().IsAllInOneManagedVM = true;
         return f.Build();
       },
       false, "1- 2- 3>10.0.0.1+ 67- 68- 69- 70- 71>10.0.0.1+ 72>10.0.0.1+ 195- 196- 197- 198-", "ok"},
      {"MySQL server to a new host", replacing("mysqld-2", "10.0.0.23", VireloInstallation::MYSQLD, "10.0.0.21"), false, "67- 68- 71>10.0.0.23+ 72>10.0.0.23+", "ok"},
      {"management server to a new host", replacing("mgmd-1", "10.0.0.2", VireloInstallation::NDB_MGM, "10.0.0.1"),
       false, "65- 66>10.0.0.2+", "ok"},
      {"no host in the zone a data node needs",
       replacing("ndbd-2", "10.0.0.13", VireloInstallation::NDB_NDBD, "10.0.0.12"), false, "",
       "cannot plan the slot changes; reason: cannot place ndb_ndbd node number 1; no suitable managed vm is available "
       "in availability zone 'eu-north-1b'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PublicState s = c.make();
    auto plan = s.GenerateApplyableSlotChanges(c.temporaryNdbds, false);
    EXPECT_EQ(Compact(plan.Changes), c.changes);
    EXPECT_EQ(plan.Status.ok() ? "ok" : plan.Status.error().Text(), c.status);

    // With debug logging placement lists and logs its candidates; the plan is the same.
    base::LogCapture cap;
    s.Log = cap.logger();
    s.InternalState->Log = cap.logger();
    auto logged = s.GenerateApplyableSlotChanges(c.temporaryNdbds, false);
    EXPECT_EQ(logged.Changes, plan.Changes);
    EXPECT_TRUE(cap.Contains("vmsSuitableSpecs"));
  }
}

}  // namespace
}  // namespace merrow::agent_state::slot_planning_test
