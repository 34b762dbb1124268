// The whole road of one deployment: real agents on simulated database hosts
// (three, and a spare fourth that the deployment takes as a managed host from
// step 2 to step 6) taken through the deployment's life as its users drive
// it through the management service, with the faults real deployments meet
// on the way.
// Every step hands the leader a new desired state, waits until a heartbeat
// shows it AT_DESIRED_STATE and checks what the step must leave behind.
//
// The steps run in the order written, on one road. Each step begins where
// the step before it ended: on the live road when that step ran in this
// process, or else from the state it stored (the simulated hosts' and the
// agents' directories, the Raft stores among them), so that a single step
// can be run on its own:
//
//   MERROW_ROAD_STORE=/tmp/road e2e_whole_road_test                # every step, keeping each state
//   MERROW_ROAD_STORE=/tmp/road e2e_whole_road_test --gtest_filter='*Stopped*'
//
// Without MERROW_ROAD_STORE the states go to a temporary directory. Each
// step has its mode (see Steps()): the hosts running their programs, where
// the hosts' record of which processes ran when shows what the step must
// show, or detached from the database (the hosts only record commands, the
// leader's waits are faked) where the leader's logic is the point. The
// agents get more than one reconciliation attempt per desired state.
//
// Every step prints how long it took; the road prints the list at its end.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "record_checks.h"
#include "road.h"
#include "testing/temp_dir.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using agent_state::VireloSlotStatus;

constexpr auto kFormLimit = 120s;
constexpr auto kStepLimit = 300s;

// The steps in road order; each begins from the state of the one before.
// A step runs detached from the database where the leader's logic is the
// point, and with the hosts running their programs where the hosts' record
// of which processes ran when is; a road whose mode changes between two
// steps is resumed in the new mode from the state the first one stored.
struct Step {
  const char* name;
  bool detached;
};
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"1-the-cluster-starts", false},
      {"2-a-fourth-host", false},
      {"3-a-new-database-version", false},
      {"6-the-fourth-host-gone", true},
      {"7-the-database-stopped", true},
      {"power-loss", true},
  };
  return steps;
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string Json(const agent_state::InternalState& s) {
  base::json::Writer w;
  s.WriteJson(w);
  return w.Take();
}

// The hosts of the deployment a heartbeat shows: its managed hosts'
// addresses and its desired state's externally managed hosts.
std::set<std::string> DeploymentHosts(const agent_state::PublicState& state) {
  std::set<std::string> out;
  if (state.InternalState && state.InternalState->ManagedVms) {
    for (const std::string& ip : state.InternalState->ManagedVms->GetIps()) out.insert(ip);
  }
  if (state.DesiredState && state.DesiredState->ExternallyManagedNodes) {
    for (const std::string& ip : state.DesiredState->ExternallyManagedNodes->GetUniqueIps(true)) out.insert(ip);
  }
  return out;
}

// The active slots of `type` in a heartbeat's configuration.
std::vector<config_virelo::SlotPtr> ActiveSlotsOf(const agent_state::PublicState& state,
                                                  config_virelo::VireloNodeType type) {
  std::vector<config_virelo::SlotPtr> out;
  if (!state.InternalState || !state.InternalState->ConfigIni) return out;
  for (const config_virelo::SlotPtr& slot : config_virelo::GetAllSlots(&*state.InternalState->ConfigIni)) {
    if (slot->GetVireloType() == type && slot->GetNodeActive() == 1) out.push_back(slot);
  }
  return out;
}

VireloSlotStatus LiveStatusOf(const agent_state::PublicState& state, int64_t nodeId) {
  const auto& live = state.InternalState->SlotLiveInfoPerNodeId;
  if (!live || !live->count(nodeId)) return VireloSlotStatus{};
  return live->at(nodeId).Status;
}

// The per-host maps of an internal state that hold `ip`, by name.
std::vector<std::string> MapsHolding(const agent_state::InternalState& is, const std::string& ip) {
  std::vector<std::string> out;
  auto look = [&](const char* name, const auto& map) {
    if (map && map->count(ip)) out.push_back(name);
  };
  look("VireloVersionInstalledPerIp", is.VireloVersionInstalledPerIp);
  look("MerrowInfoPerIp", is.MerrowInfoPerIp);
  look("BenchConfigPerIp", is.BenchConfigPerIp);
  look("ApiStatePerIp", is.ApiStatePerIp);
  look("PostInitPerIp", is.PostInitPerIp);
  look("MySQLdConsulStatusPerIp", is.MySQLdConsulStatusPerIp);
  return out;
}

class WholeRoadTest : public ::testing::Test {
 protected:
  struct Shared {
    std::unique_ptr<merrow::testing::TempDir> temp;  // the store without MERROW_ROAD_STORE
    std::string store;
    std::unique_ptr<DatabaseRoad> road;
    std::string finished;  // the last step that finished on the live road
    std::vector<std::pair<std::string, double>> seconds;
  };
  static inline Shared* shared_ = nullptr;

  static void SetUpTestSuite() {
    shared_ = new Shared();
    const char* store = std::getenv("MERROW_ROAD_STORE");
    if (store != nullptr && *store != '\0') {
      shared_->store = store;
    } else {
      shared_->temp = std::make_unique<merrow::testing::TempDir>();
      shared_->store = shared_->temp->path();
    }
  }

  static void TearDownTestSuite() {
    if (!shared_) return;
    if (!shared_->seconds.empty()) {
      std::printf("[ road     ] step durations:\n");
      double total = 0;
      for (const auto& [step, s] : shared_->seconds) {
        std::printf("[ road     ]   %-28s %6.1f s\n", step.c_str(), s);
        total += s;
      }
      std::printf("[ road     ]   %-28s %6.1f s\n", "all", total);
    }
    shared_->road.reset();
    delete shared_;
    shared_ = nullptr;
  }

  static std::string StoredState(const std::string& step) { return shared_->store + "/after-" + step; }

  DatabaseRoad& road() { return *shared_->road; }
  // One spare host from the start: the managed host of steps 2 to 6. (A
  // stored road keeps the spare count it was made with.)
  static RoadOptions Options(bool detached) {
    RoadOptions options;
    options.detached = detached;
    options.spare_hosts = 1;
    return options;
  }

  // Puts the road where `step` begins; false (with the test failed or
  // skipped) when it cannot be.
  bool Begin(const std::string& step) {
    step_ = step;
    started_ = std::chrono::steady_clock::now();
    std::printf("[ road     ] step %s begins\n", step.c_str());
    std::fflush(stdout);
    const auto& steps = Steps();
    auto at = std::find_if(steps.begin(), steps.end(), [&](const Step& s) { return s.name == step; });
    if (at == steps.end()) {
      ADD_FAILURE() << "no step " << step << " on the road";
      return false;
    }
    detached_ = at->detached;
    if (at == steps.begin()) {
      shared_->road.reset();
      shared_->finished.clear();
      auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, Options(detached_));
      if (!made.ok()) {
        ADD_FAILURE() << "the road cannot be set up: " << made.error().Text();
        return false;
      }
      shared_->road = std::move(*made);
      return Formed();
    }
    const std::string before = (at - 1)->name;
    if (shared_->road && shared_->finished == before && road().options().detached == detached_) return true;
    if (shared_->road && shared_->finished != before) {
      ADD_FAILURE() << "step " << before << " did not finish, so " << step << " cannot begin";
      return false;
    }
    if (access((StoredState(before) + "/road.conf").c_str(), R_OK) != 0) {
      skipped_ = "no stored state after step " + before + " in " + shared_->store +
                 ": run that step first with MERROW_ROAD_STORE set";
      return false;
    }
    if (!Resume(StoredState(before))) return false;
    return Formed() && Heartbeating();
  }

  // Waits for the first heartbeat of a resumed road's leader, which carries
  // the stored desired state.
  bool Heartbeating() {
    const auto until = std::chrono::steady_clock::now() + kFormLimit;
    while (std::chrono::steady_clock::now() < until) {
      auto last = road().LastHeartbeat();
      if (last && last->DesiredState) return true;
      std::this_thread::sleep_for(500ms);
    }
    ADD_FAILURE() << "the resumed road's leader posts no heartbeat with a desired state" << road().Tails();
    return false;
  }

  // The road from a stored state, started in place of the live one.
  bool Resume(const std::string& dir) {
    shared_->road.reset();
    auto made = DatabaseRoad::Resume(MERROW_AGENT_PROGRAM, dir, Options(detached_));
    if (!made.ok()) {
      ADD_FAILURE() << "the stored road in " << dir << " cannot be resumed: " << made.error().Text();
      return false;
    }
    shared_->road = std::move(*made);
    return true;
  }

  bool Formed() {
    std::string why;
    if (!road().WaitForGroup(kFormLimit, &why)) {
      ADD_FAILURE() << why << road().Tails();
      return false;
    }
    return true;
  }

  // The step finished: its state stored, its time recorded and printed.
  void End() {
    if (::testing::Test::HasFailure()) return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
    auto saved = road().Save(StoredState(step_));
    ASSERT_TRUE(saved.ok()) << saved.error().Text();
    shared_->finished = step_;
    shared_->seconds.emplace_back(step_, seconds);
    std::printf("[ road     ] step %s took %.1f s\n", step_.c_str(), seconds);
    std::fflush(stdout);
  }

  // The desired state the road has now (the newest heartbeat's), with the
  // next Id and `change` applied.
  agent_state::DesiredState Next(const std::function<void(agent_state::DesiredState&)>& change) {
    auto last = road().LastHeartbeat();
    agent_state::DesiredState d = last && last->DesiredState ? *last->DesiredState : road().DesiredState(0, true);
    d.Id += 1;
    change(d);
    return d;
  }

  // Offers `d` and waits until the leader reports it reached.
  base::Result<agent_state::PublicState> Reach(const agent_state::DesiredState& d) {
    road().Desire(d);
    return road().WaitFor(d.Id, ReconciliationState::AT_DESIRED_STATE, kStepLimit);
  }

  std::string step_;
  bool detached_ = true;  // the step's mode
  std::string skipped_;
  std::chrono::steady_clock::time_point started_;
};

#define BEGIN_STEP(name)                                                      \
  do {                                                                        \
    if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why; \
    if (!Begin(name)) {                                                       \
      if (!skipped_.empty()) GTEST_SKIP() << skipped_;                        \
      return;                                                                 \
    }                                                                         \
  } while (0)

// Three hosts and a first desired state: the cluster starts from nothing.
// A management server and a MySQL server on host 0, a data node on each
// other host and a second MySQL server on host 1, so that a rolling restart
// keeps the SQL service up. Every active slot but the API slots has
// started (and runs the installed version), each host has that version
// installed and its agent answers, and the management host holds the
// configuration.
TEST_F(WholeRoadTest, Step1TheClusterStartsFromNothing) {
  BEGIN_STEP("1-the-cluster-starts");
  agent_state::DesiredState first = road().DesiredState(1, true);
  first.ExternallyManagedNodes->push_back(
      agent_state::VireloNode{0, road().hosts().Address(1), 3306, agent_state::VireloNodeType::MYSQLD, 1});
  auto reached = Reach(first);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  ASSERT_TRUE(reached->InternalState && reached->InternalState->ConfigIni);
  const auto& is = *reached->InternalState;
  const auto live = is.SlotLiveInfoPerNodeId.value_or(agent_state::VireloSlotLiveInfoPerNodeId{});
  std::set<int64_t> active;
  for (const auto& slot : config_virelo::GetAllSlots(&*is.ConfigIni)) {
    if (slot->GetNodeActive() != 1 || slot->GetVireloType() == config_virelo::VireloNodeType::NDB_API) continue;
    active.insert(slot->GetNodeId());
    auto it = live.find(slot->GetNodeId());
    ASSERT_NE(it, live.end()) << "no live information for slot " << slot->GetNodeId();
    EXPECT_EQ(it->second.Status, VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
    if (!detached_) {
      EXPECT_EQ(it->second.RunningVireloVersion, road().options().version) << "slot " << slot->GetNodeId();
    }
  }
  EXPECT_EQ(active.size(), static_cast<size_t>(road().options().hosts + 2));
  // The spare host waits outside the deployment.
  std::set<std::string> road_hosts;
  for (int i = 0; i < road().options().hosts; ++i) road_hosts.insert(road().hosts().Address(i));
  EXPECT_EQ(DeploymentHosts(*reached), road_hosts);
  for (const std::string& host : road_hosts) {
    ASSERT_TRUE(is.MerrowInfoPerIp && is.MerrowInfoPerIp->count(host)) << host;
    EXPECT_TRUE(is.MerrowInfoPerIp->at(host).Available) << host;
    ASSERT_TRUE(is.VireloVersionInstalledPerIp && is.VireloVersionInstalledPerIp->count(host)) << host;
    EXPECT_EQ(is.VireloVersionInstalledPerIp->at(host), road().options().version) << host;
  }
  EXPECT_EQ(access(road().hosts().ConfigIniPath(0).c_str(), F_OK), 0);
  End();
}

// The host whose MySQL server moves to the managed host in step 2 and back
// in step 6.
constexpr int kMovedFrom = 1;
// The managed host the leader asks for in step 2, as the double reports it.
constexpr char kManagedVmType[] = "c6i.xlarge";

// A fourth host is wanted: host 1's MySQL server is no longer an externally
// managed node, and one managed MySQL-server host is asked for, in a
// deployment that now names a head node for post-init. The leader asks the
// double for the host and gets the spare's address, waits for its agent,
// installs the database version from the double's tarball, runs post-init
// on it, and moves the MySQL server onto it: a MySQL-server slot active and
// started there (the hosts' record shows its process running there), none
// left on host 1.
TEST_F(WholeRoadTest, Step2AFourthHostIsRequestedInstalledAndTakesASlot) {
  BEGIN_STEP("2-a-fourth-host");
  ASSERT_GT(road().options().spare_hosts, 0) << "the stored road has no spare host";
  const std::string spare = road().hosts().Address(road().options().hosts);
  const std::string from = road().hosts().Address(kMovedFrom);
  const size_t posts_before = road().management().BodiesTo("desired_vms").size();
  const int64_t desired_at = NowMs();
  const agent_state::DesiredState grow = Next([&](agent_state::DesiredState& d) {
    auto& nodes = *d.ExternallyManagedNodes;
    nodes.erase(std::remove_if(nodes.begin(), nodes.end(),
                               [&](const agent_state::VireloNode& n) {
                                 return n.Ip == from && n.VireloType == agent_state::VireloNodeType::MYSQLD;
                               }),
                nodes.end());
    // The new host downloads the installed version from this road's double
    // (a resumed road's double listens on a new port).
    d.VireloDownloadLink = road().TarballUrl();
    d.NumManagedMysqldVms = 1;
    d.VmTypeMysqlds = kManagedVmType;
    d.BlockStorageGiBPerMysqldVm = 50;
    d.Region = "eu-north-1";
    d.AvailabilityZones = std::vector<std::string>{"eu-north-1a"};
    // The head node is only named to the hosts (the container test mode
    // writes the join script without running it): the bridge's address.
    d.BrimlakeNodeIp = road().network().BridgeAddress();
    d.SearchDomain = "brim.test";
  });
  auto reached = Reach(grow);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  ASSERT_TRUE(reached->InternalState && reached->InternalState->ConfigIni);
  const agent_state::InternalState& is = *reached->InternalState;

  // Requested: one host asked for, reported with the spare's address.
  const std::vector<std::string> posts = road().management().BodiesTo("desired_vms");
  EXPECT_GT(posts.size(), posts_before) << "no list of hosts was posted";
  ASSERT_TRUE(is.ManagedVms);
  ASSERT_EQ(is.ManagedVms->size(), 1u);
  EXPECT_EQ(is.ManagedVms->front().Ip.value_or(""), spare);
  EXPECT_EQ(is.ManagedVms->front().VireloInstallation, agent_state::VireloInstallation::MYSQLD);
  EXPECT_EQ(is.ManagedVms->front().VmType, kManagedVmType);

  // Installed, with its agent available.
  ASSERT_TRUE(is.VireloVersionInstalledPerIp && is.VireloVersionInstalledPerIp->count(spare));
  EXPECT_EQ(is.VireloVersionInstalledPerIp->at(spare), grow.VireloVersion);
  ASSERT_TRUE(is.MerrowInfoPerIp && is.MerrowInfoPerIp->count(spare));
  EXPECT_TRUE(is.MerrowInfoPerIp->at(spare).Available);
  const int spare_index = road().options().hosts;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(road().hosts().BrimDir(spare_index) + "/mysql", ec).string(),
            road().hosts().BrimDir(spare_index) + "/mysql-" + grow.VireloVersion);

  // The MySQL server moved: a started slot on the new host, none on host 1.
  config_virelo::SlotPtr moved;
  for (const config_virelo::SlotPtr& slot : ActiveSlotsOf(*reached, config_virelo::VireloNodeType::MYSQLD)) {
    EXPECT_NE(slot->GetHostname(), from) << "slot " << slot->GetNodeId() << " is still active on host " << kMovedFrom;
    if (slot->GetHostname() == spare) moved = slot;
  }
  ASSERT_TRUE(moved) << "no active MySQL-server slot on the new host";
  ASSERT_EQ(LiveStatusOf(*reached, moved->GetNodeId()), VireloSlotStatus::STARTED);
  if (!detached_) {
    EXPECT_EQ(is.SlotLiveInfoPerNodeId->at(moved->GetNodeId()).RunningVireloVersion, grow.VireloVersion);
    // The hosts' record: the slot's process runs on the new host, and no
    // MySQL-server process runs on host 1 any more.
    bool runs_there = false;
    for (const NodeRun& r : NodeRuns(road().hosts().History())) {
      if (r.type != "api" || r.end_ms != -1) continue;
      if (r.node == moved->GetNodeId() && r.host == spare && r.start_ms >= desired_at) runs_there = true;
      EXPECT_NE(r.host, from) << "node " << r.node << " still runs on host " << kMovedFrom;
    }
    EXPECT_TRUE(runs_there) << "the record shows no process of slot " << moved->GetNodeId() << " on the new host"
                            << road().hosts().Tails();
  }

  // Post-init ran on every host of the deployment, the new one included,
  // which holds the join script naming the head node.
  for (const std::string& host : DeploymentHosts(*reached)) {
    EXPECT_TRUE(is.PostInitPerIp && is.PostInitPerIp->count(host) && is.PostInitPerIp->at(host))
        << "no post-init on " << host;
  }
  const std::string join = road().hosts().BrimDir(spare_index) + "/merrow/merrow/bin/join_brimlake_cluster.sh";
  auto script = base::ReadWholeFile(join);
  ASSERT_TRUE(script.ok()) << "no join script on the new host: " << script.error().Text();
  EXPECT_TRUE(Contains(*script, grow.BrimlakeNodeIp)) << *script;
  EXPECT_TRUE(Contains(*script, grow.SearchDomain)) << *script;
  End();
}

// Which agent leads, from the newest heartbeat; -1 when unknown.
int LeaderOf(DatabaseRoad& road) {
  auto last = road.LastHeartbeat();
  if (!last || !last->LeaderAgentInfo) return -1;
  return road.agents().IndexOf(last->LeaderAgentInfo->Hostname);
}

// A new database version, served by the double: installed on every host,
// the management server restarted on it, then the data nodes and MySQL
// servers one at a time. The leader is killed (SIGKILL) as soon as the
// hosts' record shows the first data node stopped by the rolling restart;
// the others elect a new leader, the killed agent is started again and
// rejoins, and the new leader resumes from the replicated state and
// finishes the step. No node group is ever without a running data node, and
// every started slot runs the new version.
TEST_F(WholeRoadTest, Step3ANewDatabaseVersionWithTheLeaderKilledMidway) {
  BEGIN_STEP("3-a-new-database-version");
  constexpr char kNewVersion[] = "21.04.10";
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before && before->InternalState && before->InternalState->ConfigIni);
  const std::map<int64_t, int64_t> groups = ActiveNodeGroups(*before->InternalState->ConfigIni);
  ASSERT_FALSE(groups.empty());
  const std::string tarball = shared_->store + "/virelo-" + kNewVersion + ".tar.gz";
  ASSERT_TRUE(road().hosts().MakeTarball(kNewVersion, tarball).ok());
  const std::string url_path = base::Sprintf("/downloads/virelo-%s.tar.gz", kNewVersion);
  road().management().ServeFile(url_path, tarball);
  const agent_state::DesiredState bump = Next([&](agent_state::DesiredState& d) {
    d.VireloVersion = kNewVersion;
    d.VireloDownloadLink = road().management().FileUrl(url_path);
  });

  const int leader = LeaderOf(road());
  ASSERT_GE(leader, 0) << "no heartbeat names the leader";
  const int64_t bumped_at = NowMs();
  road().Desire(bump);
  // Midway: the first data node the rolling restart stopped.
  bool midway = false;
  for (auto until = std::chrono::steady_clock::now() + kStepLimit; !midway && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    for (const NodeRun& r : NodeRuns(road().hosts().History())) {
      if (r.type == "ndbd" && r.end_ms >= bumped_at) midway = true;
    }
  }
  ASSERT_TRUE(midway) << "the rolling restart stopped no data node" << road().Tails();
  road().agents().Signal(leader, SIGKILL);
  ASSERT_TRUE(road().agents().WaitExit(leader, 10s)) << "the leader did not end";
  const size_t heard = road().HeartbeatCount();
  std::printf("[ road     ] the leader (agent %d) killed %.1f s after the new version was offered\n", leader,
              static_cast<double>(NowMs() - bumped_at) / 1000);

  // The others elect a new leader, which heartbeats; then the killed
  // agent is started again, as its service manager would. (Its host is one
  // of the desired nodes: while its agent is away, the deployment counts as
  // in error.)
  std::string next;
  for (auto until = std::chrono::steady_clock::now() + kFormLimit; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    next = road().agents().AgreedLeader();  // the others may still agree on the dead one for a moment
    if (!next.empty() && next != road().agents().Host(leader)) break;
    next.clear();
  }
  ASSERT_FALSE(next.empty()) << "the other agents elected no leader" << road().Tails();
  std::optional<agent_state::PublicState> first;
  for (auto until = std::chrono::steady_clock::now() + kFormLimit; !first && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    first = road().LastHeartbeat(heard);
  }
  ASSERT_TRUE(first && first->LeaderAgentInfo) << "the new leader posts no heartbeat" << road().Tails();
  EXPECT_EQ(first->LeaderAgentInfo->Hostname, next);
  ASSERT_TRUE(road().agents().Start(leader).ok());

  auto reached = road().WaitFor(bump.Id, ReconciliationState::AT_DESIRED_STATE, kStepLimit, heard);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  const std::vector<SimEvent> history = road().hosts().History();
  if (base::Status st = NodeGroupsNeverDown(history, groups, bumped_at); !st.ok()) {
    ADD_FAILURE() << st.error().Text() << road().hosts().Tails();
  }
  ASSERT_TRUE(reached->InternalState && reached->InternalState->SlotLiveInfoPerNodeId);
  for (const auto& [id, info] : *reached->InternalState->SlotLiveInfoPerNodeId) {
    if (info.Status == VireloSlotStatus::STARTED) {
      EXPECT_EQ(info.RunningVireloVersion, kNewVersion) << "slot " << id;
    }
  }
  // Every node process that runs now runs the new version.
  for (const NodeRun& r : NodeRuns(history)) {
    if (r.end_ms == -1) {
      EXPECT_EQ(r.version, kNewVersion) << r.type << " " << r.node << " on " << r.host;
    }
  }
  ASSERT_TRUE(reached->InternalState->VireloVersionInstalledPerIp);
  for (const std::string& host : DeploymentHosts(*reached)) {
    EXPECT_EQ(reached->InternalState->VireloVersionInstalledPerIp->count(host) == 1
                  ? reached->InternalState->VireloVersionInstalledPerIp->at(host)
                  : "",
              kNewVersion)
        << "host " << host;
  }

  // The killed agent has rejoined.
  ASSERT_TRUE(Formed());
  End();
}

// The fourth host no longer wanted: host 1's MySQL server is an externally
// managed node again and no managed host is asked for. The slot moves back
// to host 1 and starts there, the managed host is discarded (the double
// gets a list without it and reports none), and no per-host map of the
// internal state holds its address any more. Its agent stays up, outside
// the deployment.
TEST_F(WholeRoadTest, Step6TheFourthHostIsDiscardedAndItsStatePruned) {
  BEGIN_STEP("6-the-fourth-host-gone");
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before && before->InternalState && before->InternalState->ManagedVms);
  ASSERT_EQ(before->InternalState->ManagedVms->size(), 1u) << "no managed host to discard";
  const std::string managed = before->InternalState->ManagedVms->front().Ip.value_or("");
  ASSERT_FALSE(managed.empty());
  const std::string back = road().hosts().Address(kMovedFrom);
  const size_t posts_before = road().management().BodiesTo("desired_vms").size();
  const agent_state::DesiredState shrink = Next([&](agent_state::DesiredState& d) {
    d.ExternallyManagedNodes->push_back(
        agent_state::VireloNode{0, back, d.DefaultMysqldPort, agent_state::VireloNodeType::MYSQLD, 1});
    d.NumManagedMysqldVms = 0;
    d.VmTypeMysqlds.clear();
    d.BlockStorageGiBPerMysqldVm = 0;
  });
  auto reached = Reach(shrink);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  ASSERT_TRUE(reached->InternalState && reached->InternalState->ConfigIni);
  const agent_state::InternalState& is = *reached->InternalState;

  // The slot is back on host 1 and started; nothing is active on the
  // managed host.
  bool on_back = false;
  for (const config_virelo::SlotPtr& slot : config_virelo::GetAllSlots(&*is.ConfigIni)) {
    if (slot->GetNodeActive() != 1) continue;
    EXPECT_NE(slot->GetHostname(), managed) << "slot " << slot->GetNodeId() << " is still active on the managed host";
    if (slot->GetVireloType() == config_virelo::VireloNodeType::MYSQLD && slot->GetHostname() == back) {
      on_back = true;
      EXPECT_EQ(LiveStatusOf(*reached, slot->GetNodeId()), VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
    }
  }
  EXPECT_TRUE(on_back) << "no active MySQL-server slot on host " << kMovedFrom;

  // Discarded: the double got a list without the host and reports none.
  const std::vector<std::string> posts = road().management().BodiesTo("desired_vms");
  ASSERT_GT(posts.size(), posts_before) << "no list of hosts was posted";
  EXPECT_FALSE(Contains(posts.back(), "\"VmAlias\"")) << posts.back();
  EXPECT_TRUE(is.ManagedVms.value_or(agent_state::Vms{}).empty());
  EXPECT_EQ(DeploymentHosts(*reached).count(managed), 0u);

  // Pruned: no per-host map holds the managed host's address.
  EXPECT_EQ(MapsHolding(is, managed), std::vector<std::string>{});
  // The other hosts keep theirs.
  for (const std::string& host : DeploymentHosts(*reached)) {
    EXPECT_TRUE(is.MerrowInfoPerIp && is.MerrowInfoPerIp->count(host)) << host;
    EXPECT_TRUE(is.VireloVersionInstalledPerIp && is.VireloVersionInstalledPerIp->count(host)) << host;
  }
  End();
}

// The database stopped: every slot not connected, the configuration kept
// for the next start.
TEST_F(WholeRoadTest, Step7TheDatabaseStopped) {
  BEGIN_STEP("7-the-database-stopped");
  auto before = road().LastHeartbeat();
  auto reached = Reach(Next([](agent_state::DesiredState& d) { d.VireloRunning = false; }));
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  ASSERT_TRUE(reached->InternalState && reached->InternalState->SlotLiveInfoPerNodeId);
  EXPECT_FALSE(reached->InternalState->SlotLiveInfoPerNodeId->empty());
  for (const auto& [id, info] : *reached->InternalState->SlotLiveInfoPerNodeId) {
    EXPECT_EQ(info.Status, VireloSlotStatus::NOT_CONNECTED) << "slot " << id;
    EXPECT_EQ(info.RunningVireloVersion, "") << "slot " << id;
  }
  ASSERT_TRUE(reached->InternalState->ConfigIni);
  if (before && before->InternalState && before->InternalState->ConfigIni) {
    EXPECT_EQ(config_virelo::GetAllSlots(&*reached->InternalState->ConfigIni).size(),
              config_virelo::GetAllSlots(&*before->InternalState->ConfigIni).size());
  }
  End();
}

// A power loss after the stop: every agent killed at once and every host
// down. Started again on what their disks held, the agents form the group
// again (none bootstraps a new one), and the deployment is still at its
// desired state with nothing lost from the replicated state.
TEST_F(WholeRoadTest, PowerLossEveryAgentKilledAtOnce) {
  BEGIN_STEP("power-loss");
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before && before->DesiredState && before->InternalState);
  ASSERT_EQ(before->ReconciliationState, ReconciliationState::AT_DESIRED_STATE);

  std::string why;
  ASSERT_TRUE(road().KillAgents(&why)) << why;
  // What the disks held when the power went; then everything goes.
  const std::string disks = StoredState("power-loss-disks");
  auto saved = road().Save(disks);
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  ASSERT_TRUE(Resume(disks));
  ASSERT_TRUE(Formed());
  for (int i = 0; i < road().agents().size(); ++i) {
    const std::string log = road().agents().LogSinceStart(i);
    EXPECT_FALSE(Contains(log, "Our current Raft phase is IS_NEXT_LEADER")) << "agent " << i << road().Tails();
    EXPECT_FALSE(Contains(log, "Our current Raft phase is IS_EXCLUDED_PEER")) << "agent " << i << road().Tails();
  }
  // The platform still offers the same desired state.
  road().Desire(*before->DesiredState);
  auto reached = road().WaitFor(before->DesiredState->Id, ReconciliationState::AT_DESIRED_STATE, kStepLimit);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  // The first heartbeats carry the stored state; it still holds once the
  // new leader has observed the cluster again.
  std::this_thread::sleep_for(12s);
  auto after = road().LastHeartbeat();
  ASSERT_TRUE(after && after->DesiredState && after->InternalState);
  EXPECT_EQ(after->ReconciliationState, ReconciliationState::AT_DESIRED_STATE) << road().Tails();
  base::json::Writer want, got;
  before->DesiredState->WriteJson(want);
  after->DesiredState->WriteJson(got);
  EXPECT_EQ(got.Take(), want.Take());
  // The observations taken after the restart may differ only where the
  // agents' own clocks show through; everything else is as it was.
  agent_state::InternalState was = *before->InternalState, is = *after->InternalState;
  was.MerrowInfoPerIp.reset();
  is.MerrowInfoPerIp.reset();
  EXPECT_EQ(Json(is), Json(was));
  End();
}

}  // namespace
}  // namespace merrow::e2e
