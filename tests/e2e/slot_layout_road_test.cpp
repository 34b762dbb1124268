// The slot layout road: a running cluster of three simulated hosts (the
// management server and a MySQL server on host 0, a data node on hosts 1 and
// 2) with a spare agent on a fourth host in its own namespace. The desired
// state first moves the data node of host 2 to the spare host, then asks for
// one more MySQL server on host 1. The hosts run the simulated programs
// through supervisorctl, so the processes show where each node runs.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include "base/format.h"
#include "road.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using agent_state::VireloNode;
using agent_state::VireloNodeType;
using agent_state::VireloSlotStatus;
using config_virelo::SlotPtr;

constexpr auto kFormLimit = 120s;
constexpr auto kStartLimit = 300s;
constexpr auto kChangeLimit = 300s;

// One node section of a config.ini as written on a host.
struct IniNode {
  std::string section, host;
  bool active = true;
};

// The node sections of the config.ini at `path`, by node id.
std::map<int, IniNode> ReadIniNodes(const std::string& path) {
  std::ifstream in(path);
  std::map<int, IniNode> out;
  std::string line, section;
  IniNode node;
  int id = -1;
  auto flush = [&] {
    if (id >= 0) out[id] = node;
    id = -1;
    node = IniNode{};
  };
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[') {
      flush();
      section = line.substr(1, line.find(']') - 1);
      node.section = section;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    std::transform(key.begin(), key.end(), key.begin(), ::tolower);
    if (key == "nodeid") id = std::stoi(value);
    if (key == "hostname") node.host = value;
    if (key == "nodeactive") node.active = value != "0";
  }
  flush();
  return out;
}

// The active slots of `type` in the heartbeat's configuration.
// The last start or stop of a node's process in the cluster's record:
// "start@<host>", "stop@<host>" or "" when none.
std::string LastRun(const std::vector<SimEvent>& history, const char* type, int64_t nodeId) {
  std::string last;
  for (const SimEvent& e : history) {
    if (e.type == type && e.node == std::to_string(nodeId) && (e.event == "start" || e.event == "stop")) {
      last = e.event + "@" + e.host;
    }
  }
  return last;
}

// Prints how long each step took.
class StepClock {
 public:
  void Done(const char* step) {
    const auto now = std::chrono::steady_clock::now();
    std::printf("step %s took %.1f s\n", step, std::chrono::duration<double>(now - last_).count());
    std::fflush(stdout);
    last_ = now;
  }

 private:
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

TEST(SlotLayoutRoadTest, DataNodeMovesToASpareHostAndAnIdleMysqlSlotIsActivated) {
  StepClock clock;
  if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why;
  RoadOptions options;
  options.hosts = 4;
  auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  DatabaseRoad& road = **made;
  SimulatedHosts& hosts = road.hosts();
  std::string why;
  ASSERT_TRUE(road.WaitForGroup(kFormLimit, &why)) << why << road.Tails();
  clock.Done("the agents form a group");

  // Three hosts in use; host 3's agent is spare.
  agent_state::DesiredState desired = road.DesiredState(1, true);
  auto& nodes = *desired.ExternallyManagedNodes;
  nodes.erase(std::remove_if(nodes.begin(), nodes.end(), [&](const VireloNode& n) { return n.Ip == hosts.Address(3); }),
              nodes.end());
  desired.ActiveReplicationFactor = 2;
  road.Desire(desired);
  auto running = road.WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kStartLimit);
  ASSERT_TRUE(running.ok()) << running.error().Text() << road.Tails();
  clock.Done("the cluster starts");
  const std::vector<SlotPtr> dataBefore = ActiveSlotsOf(*running, VireloNodeType::NDB_NDBD);
  ASSERT_EQ(dataBefore.size(), 2u);
  SlotPtr moving;
  for (const SlotPtr& s : dataBefore) {
    if (s->GetHostname() == hosts.Address(2)) moving = s;
  }
  ASSERT_TRUE(moving) << "no data node on host 2";

  // The data node of host 2 moves to host 3.
  desired.Id = 2;
  for (VireloNode& n : nodes) {
    if (n.Ip == hosts.Address(2) && n.VireloType == VireloNodeType::NDB_NDBD) n.Ip = hosts.Address(3);
  }
  road.Desire(desired);
  auto moved = road.WaitFor(2, ReconciliationState::AT_DESIRED_STATE, kChangeLimit);
  ASSERT_TRUE(moved.ok()) << moved.error().Text() << road.Tails();
  clock.Done("a data node moves to the spare host");
  const std::vector<SlotPtr> dataAfter = ActiveSlotsOf(*moved, VireloNodeType::NDB_NDBD);
  ASSERT_EQ(dataAfter.size(), 2u);
  SlotPtr arrived;
  for (const SlotPtr& s : dataAfter) {
    EXPECT_NE(s->GetHostname(), hosts.Address(2));
    if (s->GetHostname() == hosts.Address(3)) arrived = s;
  }
  ASSERT_TRUE(arrived) << "no active data node on host 3 in the stored configuration";
  EXPECT_EQ(LiveStatusOf(*moved, arrived->GetNodeId()), VireloSlotStatus::STARTED);
  EXPECT_EQ(LiveStatusOf(*moved, moving->GetNodeId()), VireloSlotStatus::NOT_CONNECTED);

  // The management-server host holds the configuration with the data node
  // on host 3, and its management client shows it running there.
  const std::map<int, IniNode> ini = ReadIniNodes(hosts.ConfigIniPath(0));
  const int arrivedId = static_cast<int>(arrived->GetNodeId()), movingId = static_cast<int>(moving->GetNodeId());
  ASSERT_TRUE(ini.count(arrivedId)) << "config.ini has no node " << arrivedId;
  EXPECT_EQ(ini.at(arrivedId).host, hosts.Address(3));
  EXPECT_TRUE(ini.at(arrivedId).active);
  ASSERT_TRUE(ini.count(movingId));
  EXPECT_FALSE(ini.at(movingId).active);
  auto show = hosts.MgmClient(0, "show");
  ASSERT_TRUE(show.ok()) << show.error().Text();
  EXPECT_NE(show->find(base::Sprintf("id=%d\t@%s", arrivedId, hosts.Address(3))), std::string::npos) << *show;
  EXPECT_NE(show->find(base::Sprintf("id=%d (not connected, node is deactivated)", movingId)), std::string::npos)
      << *show;
  // Host 2's data-node process is gone; host 3's runs.
  const std::vector<SimEvent> history = hosts.History();
  EXPECT_EQ(LastRun(history, "ndbd", movingId), "stop@" + hosts.Address(2)) << hosts.Tails();
  EXPECT_EQ(LastRun(history, "ndbd", arrivedId), "start@" + hosts.Address(3)) << hosts.Tails();

  // One more MySQL server, on host 1: an idle MySQL-server slot is given
  // host 1 and activated, and the server starts there.
  desired.Id = 3;
  nodes.push_back(VireloNode{0, hosts.Address(1), 3306, VireloNodeType::MYSQLD, 1});
  road.Desire(desired);
  auto more = road.WaitFor(3, ReconciliationState::AT_DESIRED_STATE, kChangeLimit);
  ASSERT_TRUE(more.ok()) << more.error().Text() << road.Tails();
  clock.Done("one more MySQL server");
  SlotPtr mysqld;
  for (const SlotPtr& s : ActiveSlotsOf(*more, VireloNodeType::MYSQLD)) {
    if (s->GetHostname() == hosts.Address(1)) mysqld = s;
  }
  ASSERT_TRUE(mysqld) << "no active MySQL-server slot on host 1";
  EXPECT_EQ(LiveStatusOf(*more, mysqld->GetNodeId()), VireloSlotStatus::STARTED);
  EXPECT_EQ(ActiveSlotsOf(*more, VireloNodeType::MYSQLD).size(), 2u);
  const std::map<int, IniNode> ini3 = ReadIniNodes(hosts.ConfigIniPath(0));
  ASSERT_TRUE(ini3.count(static_cast<int>(mysqld->GetNodeId())));
  EXPECT_EQ(ini3.at(static_cast<int>(mysqld->GetNodeId())).host, hosts.Address(1));
  EXPECT_EQ(LastRun(hosts.History(), "api", mysqld->GetNodeId()), "start@" + hosts.Address(1)) << hosts.Tails();
}

}  // namespace
}  // namespace merrow::e2e
