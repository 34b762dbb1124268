// The road of the database from nothing to running and back to stopped:
// three real agents on simulated database hosts (the database version
// already installed, every node externally managed) are handed a desired
// state that wants the database running, then one that wants it stopped,
// then one that wants it running again.
// Once in the container test mode, where the hosts run the simulated
// programs through supervisorctl, and once detached, where they only record
// the commands. Each mode's road shares one group of agents for every step.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <unistd.h>

#include "base/format.h"

#include "record_checks.h"
#include "road.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using agent_state::VireloSlotStatus;

constexpr auto kFormLimit = 120s;
// The initial start: management server, data nodes, the MySQL server's
// start with its readiness polls, the slot states; the stop adds its fixed
// pauses (35 s and 90 s) outside the detached mode.
constexpr auto kStartLimit = 300s;
constexpr auto kStopLimit = 360s;
// Back from a full stop: the management server has nobody to confirm its
// stop and start (two 45 s pauses outside the detached mode), the others are
// confirmed by it.
constexpr auto kAgainLimit = 360s;

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

class DatabaseRoadTest : public ::testing::TestWithParam<bool> {
 protected:
  bool detached() const { return GetParam(); }
};

TEST_P(DatabaseRoadTest, StartsTheClusterStopsItAndStartsItAgain) {
  if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why;
  RoadOptions options;
  options.detached = detached();
  auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  DatabaseRoad& road = **made;
  std::string why;
  ASSERT_TRUE(road.WaitForGroup(kFormLimit, &why)) << why << road.Tails();

  // Running: every active slot but the API slots has started, and the
  // management host holds the configuration.
  road.Desire(road.DesiredState(1, true));
  auto running = road.WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kStartLimit);
  ASSERT_TRUE(running.ok()) << running.error().Text() << road.Tails();
  ASSERT_TRUE(running->InternalState && running->InternalState->ConfigIni);
  const auto& ini = *running->InternalState->ConfigIni;
  const auto& live = running->InternalState->SlotLiveInfoPerNodeId.value_or(agent_state::VireloSlotLiveInfoPerNodeId{});
  std::set<int64_t> active;
  for (const auto& slot : config_virelo::GetAllSlots(&ini)) {
    if (slot->GetNodeActive() != 1 || slot->GetVireloType() == config_virelo::VireloNodeType::NDB_API) continue;
    active.insert(slot->GetNodeId());
    auto it = live.find(slot->GetNodeId());
    ASSERT_NE(it, live.end()) << "no live information for slot " << slot->GetNodeId();
    EXPECT_EQ(it->second.Status, VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
    if (!detached()) {
      EXPECT_EQ(it->second.RunningVireloVersion, options.version) << "slot " << slot->GetNodeId();
    }
  }
  // One management server, one MySQL server, a data node per other host.
  EXPECT_EQ(active.size(), static_cast<size_t>(road.hosts().size() + 1));
  EXPECT_TRUE(Exists(road.hosts().ConfigIniPath(0)));
  if (!detached()) {
    auto show = road.hosts().MgmClient(0, "show");
    ASSERT_TRUE(show.ok()) << show.error().Text();
    for (int64_t id : active) {
      EXPECT_NE(show->find(base::Sprintf("id=%d\t@", static_cast<int>(id))), std::string::npos) << *show;
    }
  }

  // Stopped: every slot not connected.
  road.Desire(road.DesiredState(2, false));
  auto stopped = road.WaitFor(2, ReconciliationState::AT_DESIRED_STATE, kStopLimit);
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text() << road.Tails();
  ASSERT_TRUE(stopped->InternalState && stopped->InternalState->SlotLiveInfoPerNodeId);
  EXPECT_FALSE(stopped->InternalState->SlotLiveInfoPerNodeId->empty());
  for (const auto& [id, info] : *stopped->InternalState->SlotLiveInfoPerNodeId) {
    EXPECT_EQ(info.Status, VireloSlotStatus::NOT_CONNECTED) << "slot " << id;
    EXPECT_EQ(info.RunningVireloVersion, "") << "slot " << id;
  }
  if (!detached()) {
    // No simulated process runs any more, and each ran once.
    std::map<std::string, int> starts, stops;
    for (const SimEvent& e : road.hosts().History()) {
      if (e.event == "start") ++starts[e.type + ":" + e.node];
      if (e.event == "stop") ++stops[e.type + ":" + e.node];
    }
    EXPECT_EQ(starts, stops) << road.hosts().Tails();
    for (int64_t id : active) {
      const char* type = id < 65 ? "ndbd" : id < 67 ? "mgm" : "api";
      EXPECT_EQ(starts[base::Sprintf("%s:%d", type, static_cast<int>(id))], 1) << "slot " << id << road.hosts().Tails();
    }
  }

  // Running again: with a configuration stored the initial start stands
  // aside, and the restarts of the disconnected slots bring every slot back.
  const int64_t again_at = NowMs();
  road.Desire(road.DesiredState(3, true));
  auto again = road.WaitFor(3, ReconciliationState::AT_DESIRED_STATE, kAgainLimit);
  ASSERT_TRUE(again.ok()) << again.error().Text() << road.Tails();
  ASSERT_TRUE(again->InternalState && again->InternalState->SlotLiveInfoPerNodeId);
  for (int64_t id : active) {
    auto it = again->InternalState->SlotLiveInfoPerNodeId->find(id);
    ASSERT_NE(it, again->InternalState->SlotLiveInfoPerNodeId->end()) << "slot " << id;
    EXPECT_EQ(it->second.Status, VireloSlotStatus::STARTED) << "slot " << id;
  }
  if (!detached()) {
    // Each slot started once more, none of them as an initial start, the
    // management server before the data nodes.
    std::map<std::string, int> restarts;
    int64_t mgm_back = -1, first_data_node_back = -1;
    for (const NodeRun& r : NodeRuns(road.hosts().History())) {
      if (r.start_ms < again_at) continue;
      ++restarts[base::Sprintf("%s:%d", r.type, r.node)];
      EXPECT_FALSE(r.initial) << r.type << " " << r.node << road.hosts().Tails();
      EXPECT_EQ(r.end_ms, -1) << r.type << " " << r.node << road.hosts().Tails();
      if (r.type == "mgm") mgm_back = r.start_ms;
      if (r.type == "ndbd" && first_data_node_back < 0) first_data_node_back = r.start_ms;
    }
    for (int64_t id : active) {
      const char* type = id < 65 ? "ndbd" : id < 67 ? "mgm" : "api";
      EXPECT_EQ(restarts[base::Sprintf("%s:%d", type, static_cast<int>(id))], 1) << "slot " << id
                                                                                 << road.hosts().Tails();
    }
    EXPECT_LT(mgm_back, first_data_node_back) << road.hosts().Tails();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, DatabaseRoadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Detached") : std::string("Supervised");
                         });

}  // namespace
}  // namespace merrow::e2e
