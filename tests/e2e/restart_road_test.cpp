// Restarts on a running cluster: three real agents on simulated database
// hosts (the hosts running their programs), the cluster started from a
// desired state that wants it running. Then a data node is killed on its
// host and must be started again by the next walk, with its node group
// never down; then the desired database version is raised, and the new
// version, served by the management-service double as a tarball, must be
// installed on every host and reach every node: the management server
// first, then the data nodes one at a time (never a whole node group down),
// then the two MySQL servers one at a time, as the simulated hosts' record
// shows.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <thread>

#include "base/format.h"
#include "config_virelo/ini_file.h"
#include "testing/temp_dir.h"

#include "record_checks.h"
#include "road.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using agent_state::VireloSlotStatus;

constexpr auto kFormLimit = 120s;
constexpr auto kStartLimit = 300s;
// The next observation (every 8 s) sees the killed node; its restart is
// confirmed by the management server.
constexpr auto kRestartLimit = 120s;
// Installation on every host, the management servers' restart with its two
// 10 s pauses, the rolling restart's 10 s pause, two data nodes and the
// MySQL server with its readiness polls.
constexpr auto kBumpLimit = 300s;

constexpr char kNewVersion[] = "21.04.10";

// The runs of `type` that started at or after `t`, in order.
std::vector<NodeRun> StartedSince(const std::vector<NodeRun>& runs, const std::string& type, int64_t t) {
  std::vector<NodeRun> out;
  for (const NodeRun& r : runs) {
    if (r.type == type && r.start_ms >= t) out.push_back(r);
  }
  return out;
}

// The runs of `type` that ended at or after `t`, in the order of their ends.
std::vector<NodeRun> EndedSince(const std::vector<NodeRun>& runs, const std::string& type, int64_t t) {
  std::vector<NodeRun> out;
  for (const NodeRun& r : runs) {
    if (r.type == type && r.end_ms >= t) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const NodeRun& a, const NodeRun& b) { return a.end_ms < b.end_ms; });
  return out;
}

std::string Describe(const std::vector<NodeRun>& runs) {
  std::string out;
  for (const NodeRun& r : runs) {
    out += base::Sprintf("\n  %s %d on %s (%s): %d .. %d%s", r.type, r.node, r.host, r.version, r.start_ms, r.end_ms,
                         r.killed ? " killed" : "");
  }
  return out;
}

// The road's desired state with a second MySQL server, on host 1: with a
// single one, a rolling restart would take the SQL service down and asks for
// a temporary MySQL host first.
agent_state::DesiredState WithTwoMysqlServers(DatabaseRoad& road, agent_state::LogicalClock id) {
  agent_state::DesiredState d = road.DesiredState(id, true);
  d.ExternallyManagedNodes->push_back(
      agent_state::VireloNode{0, road.hosts().Address(1), 3306, agent_state::VireloNodeType::MYSQLD, 1});
  return d;
}

// Fails when, at some moment after `from_ms`, more than one run of `runs`
// had ended and not yet been followed by the next run of its node.
void ExpectOneAtATime(const std::vector<NodeRun>& runs, const std::string& type, int64_t from_ms,
                      const std::string& record) {
  std::vector<NodeRun> ended = EndedSince(runs, type, from_ms);
  std::vector<NodeRun> started = StartedSince(runs, type, from_ms);
  for (size_t k = 0; k < ended.size(); ++k) {
    auto next = std::find_if(started.begin(), started.end(), [&](const NodeRun& r) {
      return r.node == ended[k].node && r.start_ms >= ended[k].end_ms;
    });
    ASSERT_NE(next, started.end()) << type << " " << ended[k].node << " did not come back" << record;
    if (k + 1 < ended.size()) {
      EXPECT_LT(next->start_ms, ended[k + 1].end_ms)
          << type << " " << ended[k + 1].node << " stopped before " << ended[k].node << " was back" << record;
    }
  }
}

TEST(RestartRoadTest, KilledDataNodeComesBackAndANewVersionRollsThrough) {
  if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why;
  RoadOptions options;
  options.detached = false;
  auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  DatabaseRoad& road = **made;
  SimulatedHosts& hosts = road.hosts();
  std::string why;
  ASSERT_TRUE(road.WaitForGroup(kFormLimit, &why)) << why << road.Tails();

  road.Desire(WithTwoMysqlServers(road, 1));
  auto running = road.WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kStartLimit);
  ASSERT_TRUE(running.ok()) << running.error().Text() << road.Tails();
  ASSERT_TRUE(running->InternalState && running->InternalState->ConfigIni);
  const std::map<int64_t, int64_t> groups = ActiveNodeGroups(*running->InternalState->ConfigIni);
  ASSERT_EQ(groups.size(), 2u) << "one data node on each host but the first";

  // ---- A data node killed on host 1 is started again by the next walk.
  const int64_t killed_at = NowMs();
  ASSERT_TRUE(hosts.Kill(1, "ndbmtd").ok()) << hosts.Tails();
  std::optional<NodeRun> again;
  for (auto until = std::chrono::steady_clock::now() + kRestartLimit;
       !again && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(500ms)) {
    for (const NodeRun& r : StartedSince(NodeRuns(hosts.History()), "ndbd", killed_at)) {
      if (r.host == hosts.Address(1)) again = r;
    }
  }
  ASSERT_TRUE(again) << "the killed data node was not started again" << road.Tails();
  EXPECT_FALSE(again->initial) << "a restart is never an initial start";
  auto back = road.WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kRestartLimit, road.HeartbeatCount());
  ASSERT_TRUE(back.ok()) << back.error().Text() << road.Tails();
  ASSERT_TRUE(back->InternalState && back->InternalState->SlotLiveInfoPerNodeId);
  {
    const auto& live = *back->InternalState->SlotLiveInfoPerNodeId;
    auto it = live.find(again->node);
    ASSERT_NE(it, live.end());
    EXPECT_EQ(it->second.Status, VireloSlotStatus::STARTED);
    const std::vector<SimEvent> history = hosts.History();
    const std::vector<NodeRun> runs = NodeRuns(history);
    if (base::Status st = NodeGroupsNeverDown(history, groups, killed_at); !st.ok()) {
      ADD_FAILURE() << st.error().Text() << Describe(runs);
    }
    // Only the killed node was touched.
    const auto ended = EndedSince(runs, "ndbd", killed_at);
    ASSERT_EQ(ended.size(), 1u) << Describe(runs);
    EXPECT_TRUE(ended[0].killed);
    EXPECT_EQ(ended[0].node, again->node);
    EXPECT_TRUE(EndedSince(runs, "mgm", killed_at).empty()) << Describe(runs);
    EXPECT_TRUE(EndedSince(runs, "api", killed_at).empty()) << Describe(runs);
  }

  // ---- A new database version, served by the double, rolls through.
  merrow::testing::TempDir files;
  const std::string tarball = files.path() + "/virelo.tar.gz";
  if (base::Status st = hosts.MakeTarball(kNewVersion, tarball); !st.ok()) FAIL() << st.error().Text();
  const std::string url_path = base::Sprintf("/downloads/virelo-%s.tar.gz", kNewVersion);
  road.management().ServeFile(url_path, tarball);
  agent_state::DesiredState bump = WithTwoMysqlServers(road, 2);
  bump.VireloVersion = kNewVersion;
  bump.VireloDownloadLink = road.management().FileUrl(url_path);
  const int64_t bumped_at = NowMs();
  road.Desire(bump);
  auto upgraded = road.WaitFor(2, ReconciliationState::AT_DESIRED_STATE, kBumpLimit);
  ASSERT_TRUE(upgraded.ok()) << upgraded.error().Text() << road.Tails();

  // Every host has the new version installed, and every started slot runs it.
  for (int i = 0; i < hosts.size(); ++i) {
    std::error_code ec;
    const auto target = std::filesystem::read_symlink(hosts.BrimDir(i) + "/mysql", ec);
    EXPECT_EQ(target.filename().string(), std::string("mysql-") + kNewVersion) << "host " << i << ": " << ec.message();
  }
  ASSERT_TRUE(upgraded->InternalState && upgraded->InternalState->SlotLiveInfoPerNodeId);
  for (const auto& [id, info] : *upgraded->InternalState->SlotLiveInfoPerNodeId) {
    if (info.Status == VireloSlotStatus::STARTED) {
      EXPECT_EQ(info.RunningVireloVersion, kNewVersion) << "slot " << id;
    }
  }

  const std::vector<SimEvent> history = hosts.History();
  const std::vector<NodeRun> runs = NodeRuns(history);
  const std::string record = Describe(runs) + hosts.Tails();
  // Each node (one management server, two data nodes, two MySQL servers'
  // connections) restarted once, onto the new version, and runs it now.
  for (const auto& [type, nodes] : std::map<std::string, size_t>{{"mgm", 1}, {"ndbd", 2}, {"api", 2}}) {
    const auto ended = EndedSince(runs, type, bumped_at);
    const auto started = StartedSince(runs, type, bumped_at);
    EXPECT_EQ(ended.size(), nodes) << type << record;
    EXPECT_EQ(started.size(), nodes) << type << record;
    for (const NodeRun& r : started) {
      EXPECT_EQ(r.version, kNewVersion) << type << " " << r.node << record;
      EXPECT_EQ(r.end_ms, -1) << type << " " << r.node << record;
    }
  }
  const auto mgm_started = StartedSince(runs, "mgm", bumped_at);
  const auto ndbd_ended = EndedSince(runs, "ndbd", bumped_at);
  const auto ndbd_started = StartedSince(runs, "ndbd", bumped_at);
  const auto api_ended = EndedSince(runs, "api", bumped_at);
  ASSERT_FALSE(mgm_started.empty() || ndbd_ended.empty() || ndbd_started.empty() || api_ended.empty()) << record;
  // The management server first.
  EXPECT_LT(mgm_started.back().start_ms, ndbd_ended.front().end_ms) << record;
  // The data nodes one at a time: each back before the next one stops.
  ExpectOneAtATime(runs, "ndbd", bumped_at, record);
  if (base::Status st = NodeGroupsNeverDown(history, groups, bumped_at); !st.ok()) {
    ADD_FAILURE() << st.error().Text() << record;
  }
  // Then the MySQL servers, with their cluster connections, one at a time.
  const int64_t last_data_node_back =
      std::max_element(ndbd_started.begin(), ndbd_started.end(), [](const NodeRun& a, const NodeRun& b) {
        return a.start_ms < b.start_ms;
      })->start_ms;
  EXPECT_GT(api_ended.front().end_ms, last_data_node_back) << record;
  ExpectOneAtATime(runs, "api", bumped_at, record);
}

}  // namespace
}  // namespace merrow::e2e
