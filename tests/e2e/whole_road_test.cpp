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
// leader's waits are faked) where the leader's logic is the point. Steps
// that need the test servers (the MariaDB server and moto, started by
// scripts/test) get a road whose agents and hosts reach them. The agents get
// more than one reconciliation attempt per desired state. From the new agent
// version on, the agents run from their hosts' installations under restart
// loops (a road stored with them resumes with them), so that the version the
// leader installed is the one that runs. (A step after step 4 resumed from a
// stored state thus runs the agent that step 4 packed when it was stored:
// to try a changed agent there, run step 4 again first.)
//
// Every step prints its mode, whether it continues on the live road or is
// resumed from a stored state, what its faults met (who led, who was cut off
// or killed, who took over) and how long it took; the road prints the list
// of times at its end. Where a fault must meet the road at a given moment
// (a backup under way, an agent restart half done), the road holds that
// moment (the simulated hosts hold the backup; the next agent to restart is
// cut off), so that each step has one outcome.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <string>
#include <utility>
#include <vector>

#include "agent_upgrade.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "pkg/version.h"
#include "record_checks.h"
#include "road.h"
#include "sinks/s3_client.h"
#include "test_servers.h"
#include "testing/temp_dir.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::Backup;
using agent_state::ReconciliationState;
using agent_state::VireloSlotStatus;
namespace fs = std::filesystem;

constexpr auto kFormLimit = 120s;
constexpr auto kStepLimit = 300s;
// The local-directory sink's fixed place on this machine.
const std::string kLocalSink = "/home/sink";

// The steps in road order; each begins from the state of the one before.
// A step runs detached from the database where the leader's logic is the
// point, and with the hosts running their programs where the hosts' record
// of which processes ran when is; a road whose mode changes between two
// steps, or that does not reach the test servers that a step needs, is
// resumed from the state the step before stored.
struct Step {
  const char* name;
  bool detached;
  // The step needs agents that run from their installations (see
  // RoadOptions::installed_agents); once a road has them, it keeps them.
  bool installed_agents = false;
  bool servers = false;  // the step needs the test servers
};
const std::vector<Step>& Steps() {
  static const std::vector<Step> steps = {
      {"1-the-cluster-starts", false},
      {"2-a-fourth-host", false},
      {"3-a-new-database-version", false},
      {"4-a-new-agent-version", true, true},
      {"5-backups", false, false, true},
      {"6-the-fourth-host-gone", false},
      {"7-the-database-stopped", false},
      {"power-loss", false},
      {"8-a-restored-deployment", false},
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
    StepTimes seconds;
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
      PrintStepTimes("[ road     ]", 28, shared_->seconds);
    }
    shared_->road.reset();
    delete shared_;
    shared_ = nullptr;
  }

  static std::string StoredState(const std::string& step) { return shared_->store + "/after-" + step; }

  DatabaseRoad& road() { return *shared_->road; }
  static RoadOptions Options(bool detached, bool servers) {
    RoadOptions options;
    options.detached = detached;
    if (servers) options.prepare = ReachTestServers();
    return options;
  }

  // The road's options for the step under way.
  RoadOptions StepOptions() const {
    RoadOptions options = Options(detached_, servers_);
    options.installed_agents = installed_agents_;
    options.spare_hosts = 1;  // the managed host of steps 2 to 6 (a stored road keeps its own count)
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
    installed_agents_ = at->installed_agents;
    servers_ = at->servers;
    if (servers_) {
      if (std::string why = TestServersMissing(); !why.empty()) {
        skipped_ = why;
        return false;
      }
    }
    const char* mode = detached_ ? "detached" : "in the container test mode";
    if (at == steps.begin()) {
      std::printf("[ road     ] step %s runs %s on a new road\n", step.c_str(), mode);
      shared_->road.reset();
      shared_->finished.clear();
      auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, StepOptions());
      if (!made.ok()) {
        ADD_FAILURE() << "the road cannot be set up: " << made.error().Text();
        return false;
      }
      shared_->road = std::move(*made);
      return Formed();
    }
    const std::string before = (at - 1)->name;
    if (shared_->road && shared_->finished == before && road().options().detached == detached_ &&
        (!installed_agents_ || road().options().installed_agents) &&
        (!servers_ || road().options().prepare)) {
      std::printf("[ road     ] step %s runs %s on the live road\n", step.c_str(), mode);
      return true;
    }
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
    if (!Formed() || !Heartbeating()) return false;
    std::printf("[ road     ] step %s runs %s, resumed from the state after step %s in %.1f s\n", step.c_str(),
                mode, before.c_str(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count());
    return true;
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
    auto made = DatabaseRoad::Resume(MERROW_AGENT_PROGRAM, dir, StepOptions());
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

  // Offers `d` and waits until the leader declines it for a reason that
  // holds `reason`; the reason given is in `said`.
  bool Declined(const agent_state::DesiredState& d, const std::string& reason, std::string* said) {
    const size_t declined = road().management().BodiesTo("decline_desired_state").size();
    road().Desire(d);
    for (auto until = std::chrono::steady_clock::now() + kFormLimit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(250ms)) {
      const auto bodies = road().management().BodiesTo("decline_desired_state");
      for (size_t i = declined; i < bodies.size(); ++i) {
        if (Contains(bodies[i], reason)) {
          *said = bodies[i];
          return true;
        }
      }
    }
    const auto bodies = road().management().BodiesTo("decline_desired_state");
    ADD_FAILURE() << "desired state " << d.Id << " was not declined for: " << reason << "; declined: "
                  << (bodies.size() > declined ? bodies.back() : "nothing") << road().Tails();
    return false;
  }

  std::string step_;
  bool detached_ = true;  // the step's mode
  bool installed_agents_ = false;
  bool servers_ = false;  // the step needs the test servers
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

// The lines of `text`.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// Step 5's backups and the SQL objects they hold: an S3 backup and a local
// one with ids from one random tag, which names the database and the
// account as well.
std::string BackupTag(uint32_t id) { return base::Sprintf("%05d", static_cast<int>(id % 100000)); }
std::string BackupDatabase(uint32_t id) { return "e2e_road_" + BackupTag(id); }
std::string BackupUser(uint32_t id) { return "e2e_road_" + BackupTag(id); }
std::string BackupBucket(uint32_t id) { return "merrow-e2e-road-" + BackupTag(id); }

// The first text in single quotes of `line`.
std::string Quoted(const std::string& line) {
  const size_t open = line.find('\'');
  const size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
  return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

// The hosts of a logged list ("... [a b c]") on the last line of `log`
// before `end` that holds `text`.
std::vector<std::string> LoggedList(const std::string& log, size_t end, const std::string& text) {
  const size_t at = log.rfind(text, end);
  if (at == std::string::npos) return {};
  const size_t open = log.find('[', at), close = log.find(']', at);
  if (open == std::string::npos || close == std::string::npos || close < open) return {};
  std::vector<std::string> out;
  std::istringstream words(log.substr(open + 1, close - open - 1));
  for (std::string w; words >> w;) out.push_back(w);
  return out;
}

// The agent restarts a leader's log shows from `from` on: "stop <host>" for
// each agent asked to stop, "back" for each back as a voter, "self" when it
// turns to itself.
std::vector<std::string> RestartWalk(const std::string& log, size_t from) {
  std::vector<std::string> steps;
  for (const std::string& line : Lines(log.substr(std::min(from, log.size())))) {
    if (Contains(line, "Requesting agent on host '")) steps.push_back("stop " + Quoted(line));
    if (Contains(line, "Agent reconnected successfully after")) steps.push_back("back");
    if (Contains(line, "Now restarting self")) steps.push_back("self");
  }
  return steps;
}

// A new agent version, a second build of the agent that the double serves
// as a tarball: the leader installs it on every host, then stops the other
// agents one at a time, each back in the group as a voter before the next
// goes, and itself last. Each host's restart loop starts its agent again on
// the version the installation now names.
// The leader is killed (SIGKILL) midway: once the first agent it stopped is
// back as a voter, and before the next one is stopped (that one is cut off
// the network from the first stop on, so that no stop can reach it before
// the kill). Its restart loop starts it again on the new version. A new
// leader finishes the restart: every agent that still runs the old version,
// one at a time, itself last if it is one of them. Every agent of the
// deployment runs the new version, each stopped one since this desired
// state, and the group is whole again. Detached: the database is not
// touched by an agent's restart.
TEST_F(WholeRoadTest, Step4ANewAgentVersionWithTheLeaderKilledMidway) {
  BEGIN_STEP("4-a-new-agent-version");
  const std::string next = std::string(pkg::BuildVersion) + "-next";
  const std::string tarball = shared_->store + "/merrow-" + next + ".tar.gz";
  base::Status packed = PackAgentTarball(MERROW_NEXT_AGENT_PROGRAM, next, tarball);
  ASSERT_TRUE(packed.ok()) << packed.error().Text();
  const std::string url_path = "/downloads/merrow-" + next + ".tar.gz";
  road().management().ServeFile(url_path, tarball);
  RestartLoops* loops = road().restart_loops();
  ASSERT_NE(loops, nullptr) << "the agents do not run from their installations";
  const size_t seen = loops->Events().size();
  AgentGroup& agents = road().agents();
  std::vector<size_t> logged;  // where each agent's log stood when the step began
  for (int i = 0; i < agents.size(); ++i) logged.push_back(agents.WholeLog(i).size());
  const int leader = agents.IndexOf(agents.AgreedLeader());
  ASSERT_GE(leader, 0) << "the agents agree on no leader";
  // The deployment's agents: those of its managed and externally managed hosts.
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before);
  std::vector<int> deployment;
  for (const std::string& ip : before->AllAvailableIps()) {
    const int i = agents.IndexOf(ip);
    ASSERT_GE(i, 0) << "no agent of the road on " << ip;
    deployment.push_back(i);
  }
  std::sort(deployment.begin(), deployment.end());
  ASSERT_TRUE(std::binary_search(deployment.begin(), deployment.end(), leader))
      << "the leader, agent " << leader << ", is not one of the deployment's";

  const agent_state::DesiredState bump = Next([&](agent_state::DesiredState& d) {
    d.MerrowVersion = next;
    d.MerrowDownloadLink = road().management().FileUrl(url_path);
  });
  road().Desire(bump);

  // The leader's order: the other agents in turn, then itself.
  auto summed = road().WaitForLog(leader, logged[leader], "Sum of agents that need a restart: ", kStepLimit);
  ASSERT_TRUE(summed.ok()) << summed.error().Text() << road().Tails();
  std::vector<std::string> others;
  for (const std::string& host : LoggedList(agents.WholeLog(leader), *summed, "Sum of agents that need a restart: ")) {
    if (host != agents.Host(leader)) others.push_back(host);
  }
  // With the next agent cut off, the leader and the third keep a majority.
  ASSERT_GE(others.size(), 3u) << "too few agents to cut one off while another restarts";
  const int firstPeer = agents.IndexOf(others[0]), nextPeer = agents.IndexOf(others[1]);
  ASSERT_TRUE(firstPeer >= 0 && nextPeer >= 0);
  auto requested =
      road().WaitForLog(leader, *summed, "Requesting agent on host '" + others[0] + "' to stop", kStepLimit);
  ASSERT_TRUE(requested.ok()) << requested.error().Text() << road().Tails();
  ASSERT_TRUE(road().network().SetConnected(nextPeer, false).ok());
  auto back = road().WaitForLog(leader, *requested, "Agent reconnected successfully after", kStepLimit);
  // The killed leader stays down until the others have elected a new one.
  loops->Enable(leader, false);
  const base::Status killed = back.ok() ? road().KillAgent(leader) : base::Error("not killed");
  const size_t killedAt = agents.WholeLog(leader).size();
  const size_t eventsAtKill = loops->Events().size();
  const size_t heard = road().HeartbeatCount();
  const bool reconnected = road().network().SetConnected(nextPeer, true).ok();
  int newLeader = -1;
  for (auto until = std::chrono::steady_clock::now() + kFormLimit;
       killed.ok() && newLeader < 0 && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    newLeader = road().LeaderIndex();  // the others may still agree on the dead one for a moment
    if (newLeader == leader) newLeader = -1;
  }
  loops->Enable(leader, true);
  ASSERT_TRUE(reconnected);
  ASSERT_TRUE(back.ok()) << back.error().Text() << road().Tails();
  ASSERT_TRUE(killed.ok()) << killed.error().Text();
  ASSERT_GE(newLeader, 0) << "the other agents elected no leader" << road().Tails();
  std::printf("[ road     ] agent %d led; killed once agent %d was back, with agent %d (next) cut off; agent %d "
              "was elected\n",
              leader, firstPeer, nextPeer, newLeader);

  auto reached = road().WaitFor(bump.Id, ReconciliationState::AT_DESIRED_STATE, kStepLimit, heard);
  ASSERT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  ASSERT_TRUE(reached->LeaderAgentInfo);
  EXPECT_EQ(reached->LeaderAgentInfo->Version, next);
  ASSERT_TRUE(reached->InternalState && reached->InternalState->MerrowInfoPerIp);
  const agent_state::MerrowInfoPerIp& infos = *reached->InternalState->MerrowInfoPerIp;
  ASSERT_TRUE(before->InternalState && before->InternalState->MerrowInfoPerIp);
  for (int i : deployment) {
    auto it = infos.find(agents.Host(i));
    ASSERT_NE(it, infos.end()) << "no agent information for agent " << i;
    EXPECT_TRUE(it->second.Available) << "agent " << i;
    EXPECT_EQ(it->second.VersionInstalled, next) << "agent " << i;
    EXPECT_EQ(it->second.VersionRunning, next) << "agent " << i;
    // The killed leader came back on the new version by itself and keeps
    // the clock it ran since; every other agent was stopped by a leader.
    EXPECT_EQ(it->second.RunningSince,
              i == leader ? before->InternalState->MerrowInfoPerIp->at(agents.Host(i)).RunningSince : bump.Id)
        << "agent " << i;
  }
  ASSERT_TRUE(Formed());

  // The killed leader's walk: the first agent stopped and back, no other
  // agent stopped (the next one's stop may have been asked for, but it could
  // not reach that agent).
  const std::vector<std::string> oldWalk =
      RestartWalk(agents.WholeLog(leader).substr(0, killedAt), logged[leader]);
  ASSERT_GE(oldWalk.size(), 2u) << road().Tails(200);
  EXPECT_EQ(std::vector<std::string>(oldWalk.begin(), oldWalk.begin() + 2),
            (std::vector<std::string>{"stop " + others[0], "back"}));
  EXPECT_LE(oldWalk.size(), 3u) << "the killed leader got further than the first agent" << road().Tails(200);

  // The new leader: the one agent that worked out a restart order after the kill.
  int finisher = -1;
  for (int i = 0; i < agents.size(); ++i) {
    const std::string log = agents.WholeLog(i);
    const size_t from = i == leader ? killedAt : logged[i];
    if (log.find("Sum of agents that need a restart: ", std::min(from, log.size())) == std::string::npos) continue;
    EXPECT_EQ(finisher, -1) << "agents " << finisher << " and " << i << " both worked out a restart";
    finisher = i;
  }
  ASSERT_GE(finisher, 0) << "no new leader took up the restart" << road().Tails(200);
  EXPECT_EQ(finisher, newLeader);
  const std::string finisherLog = agents.WholeLog(finisher);
  std::vector<std::string> rest;
  for (const std::string& host : LoggedList(finisherLog, finisherLog.size(), "Sum of agents that need a restart: ")) {
    rest.push_back(host);
  }

  // The restart loops: before the kill the first agent went down (stopped:
  // status 1) and came back; then the killed leader (SIGKILL: 137); then the
  // new leader's order, each agent back before the next goes.
  std::vector<std::string> went, expected;
  std::vector<int> order;  // the agents in the order they ended
  for (size_t k = seen; k < loops->Events().size(); ++k) {
    const RestartLoops::Event& e = loops->Events()[k];
    went.push_back(base::Sprintf("%s %d", e.started ? "start" : "end", e.agent));
    if (!e.started) {
      order.push_back(e.agent);
      EXPECT_EQ(e.status, e.agent == leader && order.size() == 2 ? 137 : 1)
          << "agent " << e.agent << " ended with another status";
    }
  }
  for (int i : order) {
    expected.push_back(base::Sprintf("end %d", i));
    expected.push_back(base::Sprintf("start %d", i));
  }
  EXPECT_EQ(went, expected) << "the agents did not go one at a time";
  ASSERT_GE(order.size(), 2u);
  EXPECT_EQ(order[0], firstPeer);
  EXPECT_EQ(order[1], leader) << "another agent went down before the leader was killed";
  EXPECT_EQ(eventsAtKill - seen, 2u) << "only the first agent went and came back before the kill";
  // The agents that still ran the old version had to go: neither the first
  // agent nor the killed leader, which came back on the new version (and
  // from a clock not before the desired one).
  std::vector<int> finished(order.begin() + 2, order.end()), wanted;
  for (int i : deployment) {
    if (i != firstPeer && i != leader) wanted.push_back(i);
  }
  std::vector<int> finishedSorted = finished, restSorted;
  std::sort(finishedSorted.begin(), finishedSorted.end());
  EXPECT_EQ(finishedSorted, wanted) << "the new leader did not restart exactly the agents still to go";
  for (const std::string& host : rest) restSorted.push_back(agents.IndexOf(host));
  std::sort(restSorted.begin(), restSorted.end());
  EXPECT_EQ(restSorted, wanted) << "the new leader's restart order";

  // The new leader's walk: each other agent stopped and back before the
  // next, in the order the loops saw them, then itself, if it was to go.
  expected.clear();
  const bool selfToGo = std::count(finished.begin(), finished.end(), finisher) > 0;
  for (int i : finished) {
    if (i == finisher) continue;
    expected.push_back("stop " + agents.Host(i));
    expected.push_back("back");
  }
  if (selfToGo) {
    EXPECT_EQ(finished.back(), finisher) << "the new leader did not go last";
    expected.push_back("self");
    expected.push_back("stop " + agents.Host(finisher));
  }
  EXPECT_EQ(RestartWalk(finisherLog, logged[finisher]), expected)
      << road().Tails(200);
  std::printf("[ road     ] agent %d finished the restart (%s itself), restarting agents", finisher,
              selfToGo ? "with" : "without");
  for (int i : finished) std::printf(" %d", i);
  std::printf("; agent %d leads on %s\n", agents.IndexOf(reached->LeaderAgentInfo->Hostname),
              reached->LeaderAgentInfo->Version.c_str());
  End();
}

std::set<uint32_t> BackupIds(const std::optional<agent_state::Backups>& backups) {
  std::set<uint32_t> out;
  for (const Backup& b : backups.value_or(agent_state::Backups{})) out.insert(b.Id);
  return out;
}

// Every object of `bucket` below `prefix`, relative to it, with its content.
std::map<std::string, std::string> S3Objects(sinks::s3::Client& s3, const std::string& bucket,
                                             const std::string& prefix) {
  std::map<std::string, std::string> out;
  auto page = s3.ListObjectsV2(base::Context::Background(), bucket, prefix, 1000, "");
  EXPECT_TRUE(page.ok()) << page.error().Text();
  if (!page.ok()) return out;
  for (const std::string& key : page->keys) {
    sinks::s3::Client::Call call;
    call.bucket = bucket;
    call.key = key;
    auto r = s3.Send(base::Context::Background(), call);
    EXPECT_TRUE(r.ok() && r->Ok()) << key;
    out[key.substr(prefix.size())] = r.ok() ? r->body : "";
  }
  return out;
}

// An on-demand backup into S3, a second one into the local-directory sink,
// then the first deleted, with the SQL metadata from the test MariaDB
// server. While the S3 backup's native backup is under way (held at the
// simulated hosts), one follower (not the leader; a data-node host) is cut
// off the network: the walk fails at the upload from its host, naming it,
// with a message for the user and nothing recorded. Once the host is
// connected again, the next walk takes the backup (the failed attempt's
// leftovers removed first, so the native backup is not refused). Each
// backup holds every active data node's files and the SQL dumps; the
// deleted one leaves no object behind; the cut follower is in the group
// again.
TEST_F(WholeRoadTest, Step5BackupsWithAFollowerCutOff) {
  BEGIN_STEP("5-backups");
  std::random_device rd;
  const uint32_t r = rd() % 100000;
  const uint32_t s3Id = 100000 + r, localId = 200000 + r;
  const std::string database = BackupDatabase(s3Id), user = BackupUser(s3Id), bucket = BackupBucket(s3Id);
  auto client = TestS3Client();
  ASSERT_TRUE(client.ok()) << client.error().Text();
  sinks::s3::Client& s3 = **client;
  sinks::s3::Client::Call make;
  make.method = "PUT";
  make.bucket = bucket;
  auto made = s3.Send(base::Context::Background(), make);
  ASSERT_TRUE(made.ok() && made->Ok()) << (made.ok() ? made->body : made.error().Text());
  for (const std::string& sql :
       {"CREATE DATABASE " + database, "CREATE TABLE " + database + ".t (id INT PRIMARY KEY, v TEXT)",
        "CREATE VIEW " + database + ".tv AS SELECT id FROM " + database + ".t",
        "CREATE USER '" + user + "'@'%' IDENTIFIED BY 'pw-" + BackupTag(s3Id) + "'",
        "GRANT SELECT ON " + database + ".* TO '" + user + "'@'%'"}) {
    auto done = TestSql(sql);
    ASSERT_TRUE(done.ok()) << done.error().Text();
  }
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before && before->InternalState && before->InternalState->ConfigIni);
  std::vector<int64_t> dataNodes;
  for (const auto& slot : before->InternalState->ConfigIni->NdbdSlots) {
    if (slot.GetNodeActive() == 1) dataNodes.push_back(slot.GetNodeId());
  }
  ASSERT_FALSE(dataNodes.empty());
  // The data nodes' LDM threads: the part directories of each node's files.
  const int parts = road().hosts().Rules().ldm_threads;
  // The users dump takes in this step's account only.
  ASSERT_TRUE(road().hosts().LimitSqlAccounts(user).ok());

  namespace bp = agent_state::backup_parameters;
  bp::BackupS3SinkParameters params;
  params.Region = "us-east-1";
  params.BucketConfiguration.Name = "s3://" + bucket + "/backups";
  params.BucketConfiguration.EncryptionConfiguration.EncryptionMode = "None";
  const Backup inS3{s3Id, database, "S3", params};
  const Backup local{localId, database, "DOCKER", bp::BackupDockerSinkParameters{"e2e"}};
  const std::string localDir = kLocalSink + "/" + std::to_string(localId);
  fs::remove_all(localDir);

  // The S3 backup, with a follower cut off while it runs: the simulated
  // hosts hold the native backup once it has started until the follower is
  // cut, so that its upload cannot reach the follower's host.
  const int leader = LeaderOf(road());
  ASSERT_GE(leader, 0) << "no heartbeat names the leader";
  int follower = -1;
  for (int i = road().options().hosts - 1; i >= 0 && follower < 0; --i) {
    if (i != leader) follower = i;
  }
  const std::string cutHost = road().agents().Host(follower);
  ASSERT_TRUE(std::any_of(before->InternalState->ConfigIni->NdbdSlots.begin(),
                          before->InternalState->ConfigIni->NdbdSlots.end(),
                          [&](const config_virelo::NdbdSlot& s) { return s.GetNodeActive() == 1 && s.GetHostname() == cutHost; }))
      << "the follower to cut, agent " << follower << ", holds no active data node";
  const agent_state::DesiredState first = Next([&](agent_state::DesiredState& d) {
    if (!d.OnDemandBackups) d.OnDemandBackups.emplace();
    d.OnDemandBackups->push_back(inS3);
  });
  const size_t heard = road().HeartbeatCount();
  ASSERT_TRUE(road().hosts().HoldBackups(true).ok());
  road().Desire(first);
  auto backupEvents = [&](const std::string& event) {
    int n = 0;
    for (const SimEvent& e : road().hosts().History()) {
      n += e.type == "backup" && e.event == event && e.Field("id") == std::to_string(s3Id) ? 1 : 0;
    }
    return n;
  };
  bool held = false;
  for (auto until = std::chrono::steady_clock::now() + kStepLimit; !held && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    held = backupEvents("held") > 0;
  }
  const int64_t cut = NowMs();
  if (held) {
    EXPECT_TRUE(road().network().SetConnected(follower, false).ok());
  }
  ASSERT_TRUE(road().hosts().HoldBackups(false).ok());
  ASSERT_TRUE(held) << "the S3 backup's native backup never started" << road().Tails();
  std::printf("[ road     ] agent %d (a follower; agent %d led) cut off while the native backup was held\n", follower,
              leader);

  // The walk fails at the upload, naming the cut host, with nothing recorded.
  const std::string failure = base::Sprintf("error synchronizing Virelo native backup with backupId %d", s3Id);
  std::optional<agent_state::PublicState> failed;
  for (auto until = std::chrono::steady_clock::now() + kStepLimit; !failed && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    auto last = road().LastHeartbeat(heard);
    if (last && last->DesiredState && last->DesiredState->Id == first.Id &&
        Contains(last->DeveloperErrorMessage.value_or(""), failure)) {
      failed = std::move(last);
    }
  }
  const double failedAfter = static_cast<double>(NowMs() - cut) / 1000;
  ASSERT_TRUE(road().network().SetConnected(follower, true).ok());
  ASSERT_TRUE(failed && failed->InternalState) << "the walk did not fail at the upload" << road().Tails();
  std::printf("[ road     ] the walk failed at the upload %.1f s after the cut; the follower is back; the user "
              "reads: %s\n",
              failedAfter, failed->CurrentUserLog.value_or("").c_str());
  EXPECT_TRUE(Contains(failed->DeveloperErrorMessage.value_or(""), "on ip " + cutHost + ";"))
      << failed->DeveloperErrorMessage.value_or("");
  EXPECT_TRUE(Contains(failed->CurrentUserLog.value_or(""), std::to_string(s3Id)))
      << failed->CurrentUserLog.value_or("");
  EXPECT_EQ(BackupIds(failed->InternalState->OnDemandBackups).count(s3Id), 0u) << "a failed backup was recorded";

  // With the host back, the next walk takes the backup: its leftovers go
  // first, and one more native backup is taken, not refused.
  auto retried = road().WaitFor(first.Id, ReconciliationState::AT_DESIRED_STATE, kStepLimit, heard);
  ASSERT_TRUE(retried.ok()) << retried.error().Text() << road().Tails();
  ASSERT_TRUE(retried->InternalState);
  EXPECT_EQ(BackupIds(retried->InternalState->OnDemandBackups).count(s3Id), 1u);
  EXPECT_EQ(backupEvents("backup"), 2) << road().hosts().Tails();
  EXPECT_EQ(backupEvents("refused"), 0) << road().hosts().Tails();
  std::printf("[ road     ] the S3 backup was taken by agent %d's walk, %.1f s after the cut\n",
              retried->LeaderAgentInfo ? road().agents().IndexOf(retried->LeaderAgentInfo->Hostname) : -1,
              static_cast<double>(NowMs() - cut) / 1000);

  // The local backup.
  auto both = Reach(Next([&](agent_state::DesiredState& d) { d.OnDemandBackups->push_back(local); }));
  ASSERT_TRUE(both.ok()) << both.error().Text() << road().Tails();
  ASSERT_TRUE(both->InternalState);
  EXPECT_EQ(BackupIds(both->InternalState->OnDemandBackups), (std::set<uint32_t>{s3Id, localId}));
  const std::string prefix = "backups/" + std::to_string(s3Id) + "/";
  std::map<std::string, std::string> objects = S3Objects(s3, bucket, prefix);
  std::set<std::string> names;
  for (const auto& [name, content] : objects) names.insert(name);
  EXPECT_EQ(names, BackupLayout(s3Id, dataNodes, parts));
  EXPECT_TRUE(Contains(objects["metadata.json"], base::Sprintf(R"("BackupId":%d)", s3Id)) &&
              Contains(objects["metadata.json"], database))
      << objects["metadata.json"];
  EXPECT_TRUE(Contains(objects["sql/schemata.sql"], "CREATE TABLE IF NOT EXISTS `t`")) << objects["sql/schemata.sql"];
  EXPECT_TRUE(Contains(objects["sql/schemata.sql"], "VIEW `tv`"));
  EXPECT_TRUE(Contains(objects["sql/users.sql"], user)) << objects["sql/users.sql"];
  EXPECT_EQ(FilesBelow(localDir), BackupLayout(localId, dataNodes, parts));
  EXPECT_TRUE(Contains(ReadText(localDir + "/sql/schemata.sql"), "CREATE TABLE IF NOT EXISTS `t`"));

  // The S3 backup deleted; the local one stays.
  auto deleted = Reach(Next([&](agent_state::DesiredState& d) {
    agent_state::Backups kept;
    for (const Backup& b : *d.OnDemandBackups) {
      if (b.Id != s3Id) kept.push_back(b);
    }
    d.OnDemandBackups = kept;
  }));
  ASSERT_TRUE(deleted.ok()) << deleted.error().Text() << road().Tails();
  ASSERT_TRUE(deleted->InternalState);
  EXPECT_EQ(BackupIds(deleted->InternalState->OnDemandBackups), (std::set<uint32_t>{localId}));
  EXPECT_TRUE(S3Objects(s3, bucket, prefix).empty());
  EXPECT_EQ(FilesBelow(localDir), BackupLayout(localId, dataNodes, parts));
  ASSERT_TRUE(Formed());  // the cut follower among them
  End();
  // The local backup lives outside the road: a copy beside the stored state
  // lets the restoring step run on its own later.
  std::error_code ec;
  fs::create_directories(StoredState(step_) + "/sink", ec);
  fs::copy(localDir, StoredState(step_) + "/sink/" + std::to_string(localId), fs::copy_options::recursive, ec);
  ASSERT_FALSE(ec) << ec.message();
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

  if (!detached_) {
    // The hosts' record: a MySQL-server process runs on host 1 again, and
    // none on the managed host.
    bool runs_back = false;
    for (const NodeRun& r : NodeRuns(road().hosts().History())) {
      if (r.type != "api" || r.end_ms != -1) continue;
      runs_back = runs_back || r.host == back;
      EXPECT_NE(r.host, managed) << "node " << r.node << " still runs on the managed host";
    }
    EXPECT_TRUE(runs_back) << "the record shows no MySQL-server process on host " << kMovedFrom
                           << road().hosts().Tails();
  }

  // Pruned: no per-host map holds the managed host's address.
  EXPECT_EQ(MapsHolding(is, managed), std::vector<std::string>{});
  // The other hosts keep theirs.
  for (const std::string& host : DeploymentHosts(*reached)) {
    EXPECT_TRUE(is.MerrowInfoPerIp && is.MerrowInfoPerIp->count(host)) << host;
    EXPECT_TRUE(is.VireloVersionInstalledPerIp && is.VireloVersionInstalledPerIp->count(host)) << host;
  }
  End();
}

// The database stopped, with the hosts running their programs: the MySQL
// servers stopped, then the cluster shut down through a management server
// (the hosts' record shows every management server and data node ended by
// that shutdown), and afterwards no node process runs on any host. Every
// slot is not connected, and the configuration is kept for the next start.
TEST_F(WholeRoadTest, Step7TheDatabaseStopped) {
  BEGIN_STEP("7-the-database-stopped");
  auto before = road().LastHeartbeat();
  ASSERT_FALSE(road().RunningPrograms().empty()) << "nothing runs on the hosts to stop";
  const int64_t stopped_at = NowMs();
  auto reached = Reach(Next([](agent_state::DesiredState& d) { d.VireloRunning = false; }));
  EXPECT_TRUE(reached.ok()) << reached.error().Text() << road().Tails();
  const std::vector<SimEvent> history = road().hosts().History();
  if (base::Status st = ShutDownWhole(history, stopped_at); !st.ok()) {
    ADD_FAILURE() << st.error().Text() << road().hosts().Tails();
  }
  // The MySQL servers went first, through their units.
  int64_t first_shutdown = std::numeric_limits<int64_t>::max(), last_api = 0;
  for (const NodeRun& r : NodeRuns(history)) {
    if (r.end_ms < stopped_at) continue;
    if (r.type == "api") last_api = std::max(last_api, r.end_ms);
    if (r.type != "api") first_shutdown = std::min(first_shutdown, r.end_ms);
  }
  EXPECT_LT(last_api, first_shutdown) << "a MySQL server's connection outlived the shutdown" << road().hosts().Tails();
  EXPECT_EQ(road().RunningPrograms(), std::vector<std::string>{});
  ASSERT_TRUE(reached.ok());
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
// again (none bootstraps a new one), the new leader observes the cluster
// (its first observation pass, from its log), and the deployment is still
// at its desired state with nothing lost from the replicated state.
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
  // The new leader's first run observes the cluster before it decides
  // anything; once it idles, a heartbeat carries what it observed.
  const int leader = road().LeaderIndex();
  ASSERT_GE(leader, 0) << "the agents agree on no leader" << road().Tails();
  const size_t since = road().agents().WholeLog(leader).size() - road().agents().LogSinceStart(leader).size();
  auto observing =
      road().WaitForLog(leader, since, "Starting to observe the internal state before starting the reconciliation loop",
                        kFormLimit);
  ASSERT_TRUE(observing.ok()) << observing.error().Text() << road().Tails();
  auto observed = road().WaitForLog(leader, *observing, "Starting to poll for a new desired state", kFormLimit);
  ASSERT_TRUE(observed.ok()) << observed.error().Text() << road().Tails();
  const std::string pass = road().agents().WholeLog(leader).substr(*observing, *observed - *observing);
  EXPECT_FALSE(Contains(pass, "Failed running through all observation actions")) << pass;
  const size_t heard = road().HeartbeatCount();
  std::printf("[ road     ] agent %d leads again and has observed the cluster\n", leader);
  auto after_pass = road().WaitFor(before->DesiredState->Id, ReconciliationState::AT_DESIRED_STATE, kFormLimit, heard);
  ASSERT_TRUE(after_pass.ok()) << after_pass.error().Text() << road().Tails();
  const agent_state::PublicState& after = *after_pass;
  ASSERT_TRUE(after.DesiredState && after.InternalState);
  ASSERT_TRUE(after.LeaderAgentInfo);
  EXPECT_EQ(after.LeaderAgentInfo->Hostname, road().agents().Host(leader));
  base::json::Writer want, got;
  before->DesiredState->WriteJson(want);
  after.DesiredState->WriteJson(got);
  EXPECT_EQ(got.Take(), want.Take());
  // The observations taken after the restart may differ only where the
  // agents' own clocks show through; everything else is as it was.
  agent_state::InternalState was = *before->InternalState, is = *after.InternalState;
  // Every agent came back on the version it ran before: the one its host
  // has installed.
  ASSERT_TRUE(was.MerrowInfoPerIp && is.MerrowInfoPerIp);
  for (const auto& [host, info] : *was.MerrowInfoPerIp) {
    auto it = is.MerrowInfoPerIp->find(host);
    ASSERT_NE(it, is.MerrowInfoPerIp->end()) << "no agent information for " << host;
    EXPECT_EQ(it->second.VersionRunning, info.VersionRunning) << host;
  }
  was.MerrowInfoPerIp.reset();
  is.MerrowInfoPerIp.reset();
  EXPECT_EQ(Json(is), Json(was));
  EXPECT_EQ(road().RunningPrograms(), std::vector<std::string>{}) << "the stopped database came back with the power";
  End();
}

// A second deployment restored from the backup that remains (step 5's local
// one). First the running deployment is offered it as a restore, which it
// refuses, since its cluster has run. Then fresh agents in new namespaces,
// with an empty state, get a first desired state that restores it: refused
// while no externally managed API node without an address is named, then
// restored with one: the native backup by the simulated ndb_restore
// (metadata and indexes from one data node's files, data from each's) and
// the SQL metadata and account back on the MariaDB server.
TEST_F(WholeRoadTest, Step8ASecondDeploymentRestoresTheRemainingBackup) {
  BEGIN_STEP("8-a-restored-deployment");
  if (std::string why = TestServersMissing(); !why.empty()) GTEST_SKIP() << why;
  auto before = road().LastHeartbeat();
  ASSERT_TRUE(before && before->DesiredState);
  const agent_state::Backups kept = before->DesiredState->OnDemandBackups.value_or(agent_state::Backups{});
  ASSERT_EQ(kept.size(), 1u) << "the backups that remain";
  const Backup backup = kept[0];
  ASSERT_EQ(backup.SinkType, "DOCKER");

  // Offered as a restore to the deployment that has run.
  std::string refusal;
  ASSERT_TRUE(Declined(Next([&](agent_state::DesiredState& d) { d.RestoreFromBackup = backup; }),
                       base::Sprintf("cannot change RestoreFromBackup from nil to id '%d' if Virelo has been running at "
                                     "least once",
                                     backup.Id),
                       &refusal));
  std::printf("[ road     ] the running deployment refuses the restore: %s\n", refusal.c_str());
  shared_->road.reset();

  const std::string localDir = kLocalSink + "/" + std::to_string(backup.Id);
  if (!fs::exists(localDir)) {
    std::error_code ec;
    fs::copy(shared_->store + "/after-5-backups/sink/" + std::to_string(backup.Id), localDir,
             fs::copy_options::recursive, ec);
    ASSERT_FALSE(ec) << "step 5's local backup is gone: " << ec.message();
  }
  std::vector<int64_t> dataNodes;
  for (const auto& entry : fs::directory_iterator(localDir + "/virelo")) {
    dataNodes.push_back(std::atoll(entry.path().filename().c_str()));
  }
  std::sort(dataNodes.begin(), dataNodes.end());
  ASSERT_FALSE(dataNodes.empty());
  const std::string database = backup.DatabasesWithMySQLMetadata, user = BackupUser(backup.Id);
  ASSERT_TRUE(TestSql("DROP DATABASE IF EXISTS " + database).ok());
  ASSERT_TRUE(TestSql("DROP USER IF EXISTS '" + user + "'@'%'").ok());

  // The second deployment.
  auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, Options(false, true));
  ASSERT_TRUE(made.ok()) << "the second deployment cannot be set up: " << made.error().Text();
  shared_->road = std::move(*made);
  ASSERT_TRUE(Formed());
  agent_state::DesiredState restore = road().DesiredState(1, true);
  restore.OnDemandBackups = agent_state::Backups{backup};
  restore.RestoreFromBackup = backup;
  ASSERT_TRUE(Declined(restore,
                       "we cannot restore from a backup if there are no externally managed MySQLd/API nodes with empty "
                       "IPs",
                       &refusal));
  std::printf("[ road     ] without an API node without an address, the restore is refused: %s\n", refusal.c_str());
  restore.Id = 2;
  restore.ExternallyManagedNodes->push_back(agent_state::VireloNode{0, "", 0, agent_state::VireloNodeType::NDB_API, 1});
  auto restored = Reach(restore);
  ASSERT_TRUE(restored.ok()) << restored.error().Text() << road().Tails();
  ASSERT_TRUE(restored->InternalState && restored->InternalState->RestoredFromBackup);
  EXPECT_EQ(restored->InternalState->RestoredFromBackup->Id, backup.Id);
  std::map<std::string, std::set<std::string>> phases;
  for (const SimEvent& e : road().hosts().History()) {
    if (e.event != "ndb_restore") continue;
    EXPECT_EQ(e.Field("backup"), std::to_string(backup.Id));
    phases[e.Field("phase")].insert(e.node);
    EXPECT_TRUE(Contains(e.Field("files"), base::Sprintf("BACKUP-%d.%s.ctl", backup.Id, e.node))) << e.Field("files");
    // Every part the data node wrote in step 5 reached the staged copy.
    EXPECT_EQ(e.Field("parts"), std::to_string(road().hosts().Rules().ldm_threads)) << e.Field("files");
  }
  std::set<std::string> all;
  for (int64_t n : dataNodes) all.insert(std::to_string(n));
  EXPECT_EQ(phases["meta"].size(), 1u);
  EXPECT_EQ(phases["data"], all);
  EXPECT_EQ(phases["rebuild-indexes"].size(), 1u);
  auto tables = TestSql("SHOW FULL TABLES FROM " + database);
  ASSERT_TRUE(tables.ok()) << tables.error().Text();
  EXPECT_TRUE(Contains(*tables, "tv\tVIEW")) << *tables;
  EXPECT_TRUE(TestSql("SHOW GRANTS FOR '" + user + "'@'%'").ok());
  End();
  (void)TestSql("DROP DATABASE IF EXISTS " + database);
  (void)TestSql("DROP USER IF EXISTS '" + user + "'@'%'");
  std::error_code ec;
  fs::remove_all(localDir, ec);
}

}  // namespace
}  // namespace merrow::e2e
