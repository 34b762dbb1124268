// The agents' upgrade road: three real agents in network namespaces, each
// run from its own installation under a restart loop, are handed a desired
// state with a second build of the agent (the same program, only its version
// value differs), which the management-service double serves as a tarball.
// The leader installs it everywhere and restarts the other agents one at a
// time, then itself; a new leader finishes the walk. Then a desired state
// with a later running-since clock restarts them all again, with the restart
// loop of the first agent to go switched off: its return is waited for in
// vain, the walk fails and the agents after it are left alone, until the
// agent is started by hand and rejoins as a voter.
//
// The agents' waits are real (10 s for the bootstrap host, 8 s before a new
// leader's worker starts, 30 s for a restarted agent to come back), so every
// wait here is bounded generously and prints the agents' logs when it runs
// out.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent_state/state.h"
#include "agent_upgrade.h"
#include "agents.h"
#include "base/format.h"
#include "base/json.h"
#include "base/logger.h"
#include "management_double.h"
#include "netns.h"
#include "pkg/version.h"
#include "testing/temp_dir.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ReconciliationState;
using agent_state::VireloNode;
using agent_state::VireloNodeType;

constexpr int kAgents = 3;
constexpr auto kFormLimit = 90s;
// Install, two restarts of about 10 s each, the leader's own restart, an
// election and the new leader's 8 s pause and walk.
constexpr auto kUpgradeLimit = 240s;
// A restart that never comes back fails after 30 s of waiting for it.
constexpr auto kFailLimit = 150s;
constexpr auto kRejoinLimit = 90s;
constexpr auto kLoopDelay = 1s;

const std::string kOld(pkg::BuildVersion);
const std::string kNext = std::string(pkg::BuildVersion) + "-next";
const std::string kTarballPath = "/downloads/merrow-" + std::string(pkg::BuildVersion) + "-next.tar.gz";

std::string RandomKey() {
  std::random_device rd;
  return base::Sprintf("e2e-key-%08x%08x", rd(), rd());
}

bool Contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(pos, nl - pos));
    pos = nl + 1;
  }
  return out;
}

// The first text in single quotes of `line`.
std::string Quoted(const std::string& line) {
  const size_t open = line.find('\'');
  const size_t close = open == std::string::npos ? open : line.find('\'', open + 1);
  return close == std::string::npos ? "" : line.substr(open + 1, close - open - 1);
}

class AgentUpgradeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string why = CannotMakeNetworks(); !why.empty()) GTEST_SKIP() << why;
    RemoveStale();
    const std::string key = RandomKey();
    auto net = TestNetwork::Make(kAgents);
    ASSERT_TRUE(net.ok()) << net.error().Text();
    net_ = std::move(*net);
    md_ = std::make_unique<management_double::ManagementDouble>(key);
    ASSERT_TRUE(md_->Start(net_->BridgeAddress(), 0).ok());

    const std::string tarball = dir_.Sub("merrow-" + kNext + ".tar.gz");
    base::Status packed = PackAgentTarball(MERROW_NEXT_AGENT_PROGRAM, kNext, tarball);
    ASSERT_TRUE(packed.ok()) << packed.error().Text();
    md_->ServeFile(kTarballPath, tarball);

    const std::string launcher = dir_.Sub("installed-merrow");
    ASSERT_TRUE(WriteInstalledAgentLauncher(launcher).ok());
    AgentOptions options;
    options.settings = {{"general.num-reconciliation-attempts", "1"}};
    agents_ = std::make_unique<AgentGroup>(*net_, launcher, dir_.Sub("agents"), key, *md_, options);
    for (int i = 0; i < kAgents; ++i) {
      base::Status installed = InstallAgentProgram(agents_->Dir(i) + "/brim", MERROW_AGENT_PROGRAM, kOld);
      ASSERT_TRUE(installed.ok()) << installed.error().Text();
      ASSERT_TRUE(agents_->Start(i).ok());
    }
    loops_ = std::make_unique<RestartLoops>(*agents_, kLoopDelay);
    std::string why;
    ASSERT_TRUE(loops_->WaitTending([&] { return !agents_->AgreedLeader().empty(); }, kFormLimit, &why))
        << "the agents did not form one group: " << why << agents_->Tails();
  }

  void TearDown() override {
    loops_.reset();
    agents_.reset();
    if (md_) md_->Stop();
  }

  // Every host as an externally managed node (a management server and a
  // MySQL server on host 0, a data node on each other host), the database
  // not wanted running, and the agents at `version` since `since`.
  agent_state::DesiredState Desired(agent_state::LogicalClock id, const std::string& version,
                                    agent_state::LogicalClock since) const {
    agent_state::DesiredState d;
    d.Id = id;
    d.VireloRunning = false;
    d.VireloRunningSince = 1;
    d.VireloVersion = "21.04.9";
    d.VireloDownloadLink = "https://downloads.example.com/virelo/virelo-21.04.9.tar.gz";
    d.MerrowRunningSince = since;
    d.MerrowVersion = version;
    d.MerrowDownloadLink = md_->FileUrl(kTarballPath);
    d.OnDemandBackups.emplace();
    agent_state::VireloNodes nodes;
    nodes.push_back(VireloNode{0, agents_->Host(0), 1186, VireloNodeType::NDB_MGM, 0});
    nodes.push_back(VireloNode{0, agents_->Host(0), 3306, VireloNodeType::MYSQLD, 1});
    for (int i = 1; i < kAgents; ++i) nodes.push_back(VireloNode{0, agents_->Host(i), 11860, VireloNodeType::NDB_NDBD, 0});
    d.ExternallyManagedNodes = std::move(nodes);
    d.NumTotalMysqldSlots = 10;
    d.NumMysqldSlotsPerVm = 1;
    d.NumTotalApiSlots = 16;
    d.NumApiSlotsPerVm = 1;
    d.MaxReplicationFactor = 3;
    d.ActiveReplicationFactor = kAgents - 1;
    d.NumNodeGroups = 1;
    d.DefaultMgmdPort = 1186;
    d.DefaultNdbdPort = 11860;
    d.DefaultMysqldPort = 3306;
    return d;
  }
  void Desire(const agent_state::DesiredState& d) {
    base::json::Writer w;
    d.WriteJson(w);
    md_->SetDocument("desired_state", w.Take());
  }

  std::optional<agent_state::PublicState> LastHeartbeat() const {
    auto bodies = md_->BodiesTo("current_state");
    for (auto it = bodies.rbegin(); it != bodies.rend(); ++it) {
      auto state = agent_state::DecodePublicState(*it, base::Logger::NewNop());
      if (state.ok()) return std::move(*state);
    }
    return std::nullopt;
  }
  // Tends the loops until a heartbeat carries desired state `id` in `state`.
  std::optional<agent_state::PublicState> WaitForHeartbeat(agent_state::LogicalClock id, ReconciliationState state,
                                                           std::chrono::seconds limit) {
    std::optional<agent_state::PublicState> found;
    loops_->WaitTending(
        [&] {
          auto last = LastHeartbeat();
          if (last && last->DesiredState && last->DesiredState->Id == id && last->ReconciliationState == state) {
            found = std::move(last);
          }
          return found.has_value();
        },
        limit);
    return found;
  }
  std::string Why() const {
    auto last = LastHeartbeat();
    std::string out = "\nlast heartbeat: ";
    if (!last) return out + "none" + agents_->Tails(120);
    return out + base::Sprintf("desired state %d, user log: %s, developer error: %s",
                               last->DesiredState ? static_cast<int>(last->DesiredState->Id) : -1,
                               last->CurrentUserLog.value_or(""), last->DeveloperErrorMessage.value_or("")) +
           agents_->Tails(120);
  }
  int IndexOfLeader() { return agents_->IndexOf(agents_->AgreedLeader()); }

  merrow::testing::TempDir dir_;
  std::unique_ptr<TestNetwork> net_;
  std::unique_ptr<management_double::ManagementDouble> md_;
  std::unique_ptr<AgentGroup> agents_;
  std::unique_ptr<RestartLoops> loops_;
};

TEST_F(AgentUpgradeTest, AgentsMoveToANewBuildOneByOneAndOneThatStaysDownFailsTheWalk) {
  const int first = IndexOfLeader();
  ASSERT_GE(first, 0);

  // The upgrade: the other agents one at a time, the leader last, and a new
  // leader finishes.
  Desire(Desired(1, kNext, 1));
  auto upgraded = WaitForHeartbeat(1, ReconciliationState::AT_DESIRED_STATE, kUpgradeLimit);
  ASSERT_TRUE(upgraded.has_value()) << Why();
  ASSERT_TRUE(upgraded->LeaderAgentInfo);
  EXPECT_NE(upgraded->LeaderAgentInfo->Hostname, agents_->Host(first));
  EXPECT_EQ(upgraded->LeaderAgentInfo->Version, kNext);
  ASSERT_TRUE(upgraded->InternalState && upgraded->InternalState->MerrowInfoPerIp);
  for (int i = 0; i < kAgents; ++i) {
    const agent_state::AgentInfo& info = upgraded->InternalState->MerrowInfoPerIp->at(agents_->Host(i));
    EXPECT_TRUE(info.Available) << i;
    EXPECT_EQ(info.VersionInstalled, kNext) << i;
    EXPECT_EQ(info.VersionRunning, kNext) << i;
    // The desired state's Id.
    EXPECT_EQ(info.RunningSince, 1u) << i;
    EXPECT_EQ(loops_->Restarts(i), 1) << i;
    EXPECT_EQ(loops_->Exits(i), std::vector<int>{1}) << i;
  }
  // The first leader's walk: each other host back as a voter before the
  // next goes, itself last.
  const std::string walk = agents_->WholeLog(first);
  std::vector<std::string> steps;
  for (const std::string& line : Lines(walk)) {
    if (Contains(line, "Requesting agent on host '")) steps.push_back("stop " + Quoted(line));
    if (Contains(line, "Agent reconnected successfully after")) steps.push_back("back");
    if (Contains(line, "Now restarting self")) steps.push_back("self");
  }
  std::vector<std::string> expected;
  for (int i = 0; i < kAgents; ++i) {
    if (i == first) continue;
    expected.push_back("stop " + agents_->Host(i));
    expected.push_back("back");
  }
  expected.push_back("self");
  expected.push_back("stop " + agents_->Host(first));
  EXPECT_EQ(steps, expected) << agents_->Tails(200);

  // Every agent again, for a later clock; the first to go stays down.
  std::string why;
  ASSERT_TRUE(loops_->WaitTending([&] { return !agents_->AgreedLeader().empty(); }, kRejoinLimit, &why)) << why;
  const int leader = IndexOfLeader();
  int down = -1;
  for (int i = 0; i < kAgents && down < 0; ++i) {
    if (i != leader) down = i;  // hosts go in address order, the leader's own last
  }
  loops_->Enable(down, false);
  Desire(Desired(2, kNext, 2));
  auto failed = WaitForHeartbeat(2, ReconciliationState::ERROR_STATE, kFailLimit);
  ASSERT_TRUE(failed.has_value()) << Why();
  EXPECT_TRUE(Contains(failed->DeveloperErrorMessage.value_or(""), "waiting for peer to resume heartbeats timed out"))
      << failed->DeveloperErrorMessage.value_or("");
  EXPECT_FALSE(agents_->Running(down));
  for (int i = 0; i < kAgents; ++i) {
    if (i == down) continue;
    EXPECT_TRUE(agents_->Running(i)) << i;
    EXPECT_EQ(loops_->Exits(i).size(), 1u) << "agent " << i << " was restarted again";
  }

  // Started by hand, it rejoins as a voter.
  ASSERT_TRUE(agents_->Start(down).ok());
  ASSERT_TRUE(loops_->WaitTending([&] { return !agents_->AgreedLeader().empty(); }, kRejoinLimit, &why))
      << why << agents_->Tails();
}

}  // namespace
}  // namespace merrow::e2e
