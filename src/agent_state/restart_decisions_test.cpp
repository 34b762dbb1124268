/*
 * Checks the yes-or-no decisions a cluster state makes about restarts: whether a rolling restart
 * is required, and whether temporary data nodes, hosts or MySQL servers are needed to get through
 * one. Each block starts from the running cluster of the fixture, which matches its desired state,
 * then edits the desired state, config.ini slots, hosts or live status, and asks the state for its
 * decision. Where the reason matters as well as the answer, a log capture is handed to the fixture
 * before the question is asked, and the expected message is looked up in it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent_state/state.h"
#include "agent_state/testing/cluster_fixture.h"
#include "base/logger.h"

namespace merrow::agent_state::restart_decisions_test {
namespace {

using testing::ClusterFixture;
using testing::kZoneA;
using testing::VireloInstallation;

TEST(RestartDecisionsTest, RollingRestart) {
  struct Case {
    const char* name;
    void (*change)(ClusterFixture&);
    bool required;
  };
  const Case cases[] = {
      {"at desired", [](ClusterFixture&) {}, false},
      {"restart wanted", [](ClusterFixture& f) { f.desired().VireloRunningSince = 2; }, true},
      {"upgrade wanted", [](ClusterFixture& f) { f.desired().VireloVersion = "8.0.36"; }, true},
      {"memory setting", [](ClusterFixture& f) { f.desired().TotalMemoryConfig = "16G"; }, true},
      {"data node on an old connect string",
       [](ClusterFixture& f) { (*f.internal().NdbdStatePerNodeId)[1].VireloState.MgmConnectionString = "x:1"; },
       true},
      {"management servers on another port", [](ClusterFixture& f) { f.desired().DefaultMgmdPort = 1187; }, true},
      {"database not running, anything wanted",
       [](ClusterFixture& f) {
         // A desired clock of 2 and port 1187 each give true in the rows above. With both data
         // nodes down the same two differences must give false.
         f.Live(1, VireloSlotStatus::NOT_CONNECTED).Live(2, VireloSlotStatus::NOT_CONNECTED);
         f.desired().VireloRunningSince = 2;
         f.desired().DefaultMgmdPort = 1187;
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = ClusterFixture::Running();
    c.change(f);
    // The whole state is encoded before and after the call, so a decision that writes to any
    // encoded field fails here even when its answer is right.
    const std::string before = *EncodePublicState(f.state());
    EXPECT_EQ(f.state().IsRollingRestartRequired(), c.required);
    EXPECT_EQ(*EncodePublicState(f.state()), before);  // the management check works on a copy
  }

  base::LogCapture cap;
  auto f = ClusterFixture::Running(cap.logger());
  f.desired().DefaultMgmdPort = 1187;
  EXPECT_FALSE(f.state().AreMgmdNodesAtDesired());
  // The management host no longer fits (its open port), so a new one stands in.
  EXPECT_TRUE(cap.Contains("Desired MGMd {managed-ip-00000 1187 ndb_mgm 1} is not in current MGMd: "
                           "[{10.0.0.1 1186 ndb_mgm 1}]"));
}

// One node group; data node 1 started on ndbd-0 (zone A), data node 2 not
// connected; a restart is wanted.
ClusterFixture OneReplicaLeft(base::LoggerPtr log, int64_t activeReplicationFactor) {
  auto f = ClusterFixture::Running(std::move(log));
  f.desired().ActiveReplicationFactor = activeReplicationFactor;
  f.desired().VireloRunningSince = 2;
  // Node group 0 is left with data node 1 as its only started replica, so restarting that node
  // would take the whole group down.
  f.Live(2, VireloSlotStatus::NOT_CONNECTED);
  return f;
}

TEST(RestartDecisionsTest, TemporaryDataNodes) {
  {
    base::LogCapture cap;
    auto f = OneReplicaLeft(cap.logger(), 1);
    EXPECT_TRUE(f.state().AreTemporaryNdbdsRequired());
    EXPECT_TRUE(cap.Contains("We are risking ndbd downtime. Ndbd slot 1 of node group 0 is running on managed VM "
                             "'ndbd-0', which will NOT be replaced."));
    // The extra data node needs a host to run on, so the answer for hosts follows the one for data
    // nodes.
    EXPECT_TRUE(f.state().AreTemporaryVmsRequired());
  }
  {
    auto f = OneReplicaLeft(nullptr, 1);
    f.desired().VmTypeNdbds = "bigger";  // the host is replaced anyway
    EXPECT_FALSE(f.state().AreTemporaryNdbdsRequired());
  }
  {
    auto f = OneReplicaLeft(nullptr, 1);
    f.desired().VireloRunningSince = 1;  // no restart
    EXPECT_FALSE(f.state().AreTemporaryNdbdsRequired());
  }
  {
    base::LogCapture cap;
    auto f = OneReplicaLeft(cap.logger(), 2);
    EXPECT_FALSE(f.state().AreTemporaryNdbdsRequired());
    // With a factor of 2 the answer is false although one replica is down. The two absent messages
    // pin that neither verdict about the node groups is logged either.
    EXPECT_FALSE(cap.Contains("node groups might be at risk"));
    EXPECT_FALSE(cap.Contains("none of the ndbd slots are risking"));
  }
  {
    // The data node on an external host stays.
    base::LogCapture cap;
    auto f = OneReplicaLeft(cap.logger(), 1);
    // The index relies on the order in which the fixture adds its hosts. The external node below
    // reuses the IP of the erased host, so slot 1 still has a host, now an unmanaged one.
    f.internal().ManagedVms->erase(f.internal().ManagedVms->begin() + 1);  // ndbd-0
    f.desired().ExternallyManagedNodes = VireloNodes{VireloNode{0, "10.0.0.11", 11860, VireloNodeType::NDB_NDBD, 0}};
    EXPECT_TRUE(f.state().AreTemporaryNdbdsRequired());
    EXPECT_TRUE(cap.Contains("is running on externally managed VM '10.0.0.11'"));
  }
}

TEST(RestartDecisionsTest, TemporaryMysqlServer) {
  // One MySQL-server host (mysqld-0) with two slots, a restart wanted.
  auto make = [](base::LoggerPtr log) {
    auto f = ClusterFixture::Running(std::move(log));
    f.desired().NumManagedMysqldVms = 1;
    f.desired().VireloRunningSince = 2;
    f.ini().MysqldSlots[2].SetNodeActive(0);
    f.ini().MysqldSlots[3].SetNodeActive(0);
    return f;
  };
  {
    base::LogCapture cap;
    auto f = make(cap.logger());
    EXPECT_TRUE(f.state().AreTemporaryMysqldsRequired());
    EXPECT_TRUE(cap.Contains("The managed vm with IP '10.0.0.21' will NOT be replaced; we are risking downtime"));
  }
  {
    auto f = make(nullptr);
    // A different VM type means the host gets replaced, so no temporary server is needed.
    f.desired().VmTypeMysqlds = "bigger";
    EXPECT_FALSE(f.state().AreTemporaryMysqldsRequired());
  }
  {
    auto f = make(nullptr);
    f.desired().NumManagedMysqldVms = 2;
    EXPECT_FALSE(f.state().AreTemporaryMysqldsRequired());
  }
  {
    // Two MySQL servers in the config.ini.
    auto f = ClusterFixture::Running();
    // Slots 2 and 3 stay active here, unlike in the helper above, so a second server covers the
    // restart even though only one host is desired.
    f.desired().NumManagedMysqldVms = 1;
    f.desired().VireloRunningSince = 2;
    EXPECT_FALSE(f.state().AreTemporaryMysqldsRequired());
  }
  {
    // Not running: false whatever is wanted.
    auto f = make(nullptr);
    f.Live(1, VireloSlotStatus::NOT_CONNECTED).Live(2, VireloSlotStatus::NOT_CONNECTED);
    EXPECT_FALSE(f.state().AreTemporaryMysqldsRequired());
    EXPECT_FALSE(f.state().AreTemporaryNdbdsRequired());
  }
}

}  // namespace
}  // namespace merrow::agent_state::restart_decisions_test
