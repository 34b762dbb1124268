#include "road.h"

#include <unistd.h>

#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "pkg/version.h"
#include "testing/temp_dir.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::VireloNode;
using agent_state::VireloNodeType;

std::string RandomKey() {
  std::random_device rd;
  return base::Sprintf("e2e-key-%08x%08x", rd(), rd());
}

const char* StateName(std::optional<agent_state::ReconciliationState> s) {
  if (!s) return "none";
  switch (*s) {
    case agent_state::ReconciliationState::WORKING_TOWARDS_DESIRED_STATE:
      return "WORKING_TOWARDS_DESIRED_STATE";
    case agent_state::ReconciliationState::AT_DESIRED_STATE:
      return "AT_DESIRED_STATE";
    case agent_state::ReconciliationState::ERROR_STATE:
      return "ERROR_STATE";
  }
  return "?";
}

}  // namespace

std::string DatabaseRoad::CannotRun() {
  std::string why = CannotMakeNetworks();
  if (!why.empty()) return why;
  if (access("/usr/bin/supervisord", X_OK) != 0) return "supervisord is not installed";
  return "";
}

base::Result<std::unique_ptr<DatabaseRoad>> DatabaseRoad::Start(const std::string& program, RoadOptions options) {
  RemoveStale();
  std::unique_ptr<DatabaseRoad> road(new DatabaseRoad());
  road->options_ = options;
  road->dir_ = std::make_unique<merrow::testing::TempDir>();
  road->api_key_ = RandomKey();
  const std::string& api_key = road->api_key_;
  const int all_hosts = options.hosts + options.spare_hosts;

  auto net = TestNetwork::Make(all_hosts);
  if (!net.ok()) return net.error();
  road->net_ = std::move(*net);

  auto sim = SimulatedHosts::Make(*road->net_, road->dir_->Sub("hosts"), options.version);
  if (!sim.ok()) return sim.error();
  road->sim_ = std::move(*sim);

  // A spare host comes without the database.
  for (int i = options.hosts; i < all_hosts; ++i) {
    std::error_code ec;
    std::filesystem::remove(road->sim_->BrimDir(i) + "/mysql", ec);
    std::filesystem::remove_all(road->sim_->BrimDir(i) + "/mysql-" + options.version, ec);
    if (ec) return base::Error("cannot uninstall the database of spare host " + std::to_string(i) + ": " + ec.message());
  }

  // Each agent's own installation, under its host's brim service directory.
  for (int i = 0; i < all_hosts; ++i) {
    const std::string base = road->sim_->BrimDir(i) + "/merrow";
    std::error_code ec;
    std::filesystem::create_directories(base + "/merrow-" + std::string(pkg::BuildVersion) + "/bin", ec);
    std::filesystem::create_directory_symlink("merrow-" + std::string(pkg::BuildVersion), base + "/merrow", ec);
    if (ec) return base::Error("cannot lay out the agent installation of host " + std::to_string(i) + ": " + ec.message());
  }

  road->md_ = std::make_unique<management_double::ManagementDouble>(api_key);
  if (auto st = road->md_->Start(road->net_->BridgeAddress(), 0); !st.ok()) return st.error();
  const std::string tarball = road->dir_->Sub("virelo-" + options.version + ".tar.gz");
  if (auto made = road->sim_->MakeTarball(options.version, tarball); !made.ok()) return made.error();
  road->md_->ServeFile("/downloads/virelo-" + options.version + ".tar.gz", tarball);
  if (options.spare_hosts > 0) {
    std::vector<std::string> spares;
    for (int i = options.hosts; i < all_hosts; ++i) spares.push_back(road->net_->Address(i));
    road->md_->SetSpareHosts(spares);
  }

  AgentOptions agent_options;
  agent_options.detached = options.detached;
  agent_options.settings = {
      {"test.docker-test", "true"},
      {"general.num-reconciliation-attempts", "3"},
  };
  for (const auto& kv : options.settings) agent_options.settings.push_back(kv);
  SimulatedHosts* hosts = road->sim_.get();
  agent_options.host_settings = [hosts](int i) { return hosts->Settings(i); };
  agent_options.environment = [hosts, homes = options.own_homes](int i) {
    std::vector<std::string> env{hosts->PathEntry(i)};
    if (homes) env.push_back("HOME=" + hosts->HomeDir(i));
    return env;
  };
  road->agents_ = std::make_unique<AgentGroup>(*road->net_, program, road->dir_->Sub("agents"), api_key, *road->md_,
                                               std::move(agent_options));
  for (int i = 0; i < all_hosts; ++i) {
    if (auto st = road->agents_->Start(i); !st.ok()) return st.error();
  }
  return road;
}

DatabaseRoad::~DatabaseRoad() {
  agents_.reset();  // the agents first, so that nothing starts units while the hosts go
  if (md_) md_->Stop();
  sim_.reset();
  net_.reset();
}

bool DatabaseRoad::WaitForGroup(std::chrono::seconds limit, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    for (int i = 0; i < agents_->size(); ++i) {
      if (!agents_->Running(i)) {
        *why = base::Sprintf("agent %d has exited", i);
        return false;
      }
    }
    if (!agents_->AgreedLeader().empty()) return true;
    std::this_thread::sleep_for(250ms);
  }
  *why = "the agents did not form one group";
  return false;
}

agent_state::DesiredState DatabaseRoad::DesiredState(agent_state::LogicalClock id, bool running) const {
  agent_state::DesiredState d;
  d.Id = id;
  d.VireloRunning = running;
  d.VireloRunningSince = 1;
  d.VireloVersion = options_.version;
  d.VireloDownloadLink = TarballUrl();
  d.MerrowRunningSince = 1;
  d.MerrowVersion = std::string(pkg::BuildVersion);
  d.MerrowDownloadLink = "https://downloads.example.com/merrow/merrow-" + std::string(pkg::BuildVersion) + ".tar.gz";
  d.OnDemandBackups.emplace();
  agent_state::VireloNodes nodes;
  nodes.push_back(VireloNode{0, sim_->Address(0), 1186, VireloNodeType::NDB_MGM, 0});
  nodes.push_back(VireloNode{0, sim_->Address(0), 3306, VireloNodeType::MYSQLD, 1});
  for (int i = 1; i < options_.hosts; ++i) {
    nodes.push_back(VireloNode{0, sim_->Address(i), 11860, VireloNodeType::NDB_NDBD, 0});
  }
  d.ExternallyManagedNodes = std::move(nodes);
  d.NumTotalMysqldSlots = 10;  // the fewest a first start accepts
  d.NumMysqldSlotsPerVm = 1;
  d.NumTotalApiSlots = 16;
  d.NumApiSlotsPerVm = 1;
  d.MaxReplicationFactor = 3;
  d.ActiveReplicationFactor = options_.hosts - 1;
  d.NumNodeGroups = 1;
  d.DefaultMgmdPort = 1186;
  d.DefaultNdbdPort = 11860;
  d.DefaultMysqldPort = 3306;
  return d;
}

std::string DatabaseRoad::TarballUrl() const {
  return md_->FileUrl("/downloads/virelo-" + options_.version + ".tar.gz");
}

void DatabaseRoad::Desire(const agent_state::DesiredState& d) {
  base::json::Writer w;
  d.WriteJson(w);
  md_->SetDocument("desired_state", w.Take());
}

std::optional<agent_state::PublicState> DatabaseRoad::LastHeartbeat(size_t after) const {
  auto bodies = md_->BodiesTo("current_state");
  for (size_t i = bodies.size(); i > after; --i) {
    auto state = agent_state::DecodePublicState(bodies[i - 1], base::Logger::NewNop());
    if (state.ok()) return std::move(*state);
  }
  return std::nullopt;
}

size_t DatabaseRoad::HeartbeatCount() const { return md_->BodiesTo("current_state").size(); }

base::Result<agent_state::PublicState> DatabaseRoad::WaitFor(agent_state::LogicalClock id,
                                                             agent_state::ReconciliationState state,
                                                             std::chrono::seconds limit, size_t after) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::optional<agent_state::PublicState> last;
  while (std::chrono::steady_clock::now() < until) {
    last = LastHeartbeat(after);
    if (last && last->DesiredState && last->DesiredState->Id == id && last->ReconciliationState == state) {
      return std::move(*last);
    }
    for (int i = 0; i < agents_->size(); ++i) {
      if (!agents_->Running(i)) return base::Error(base::Sprintf("agent %d has exited", i));
    }
    std::this_thread::sleep_for(500ms);
  }
  if (!last) return base::Error("no heartbeat arrived");
  return base::Error(base::Sprintf(
      "the last heartbeat has desired state %d in %s; user log: %s; developer error: %s",
      last->DesiredState ? static_cast<int>(last->DesiredState->Id) : -1, StateName(last->ReconciliationState),
      last->CurrentUserLog.value_or(""), last->DeveloperErrorMessage.value_or("")));
}

std::string DatabaseRoad::Tails(int lines) const {
  std::string out = agents_ ? agents_->Tails(lines) : "";
  if (sim_ && !options_.detached) out += sim_->Tails(lines / 2);
  return out;
}

}  // namespace merrow::e2e
