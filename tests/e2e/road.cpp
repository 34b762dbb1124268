#include "road.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/logger.h"
#include "pkg/version.h"
#include "record_checks.h"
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

// How long an installed agent's restart loop leaves it down.
constexpr auto kRestartDelay = 1s;

// The file of a stored road that names its network and where it was.
constexpr const char* kStoredRoadFile = "road.conf";
// The file of a stored road that lists the node programs running on its
// hosts when it was stored, one "<host index> <program>" a line.
constexpr const char* kRunningProgramsFile = "running-programs";
// The hosts' node programs, in the order a host's service manager starts them.
constexpr const char* kNodePrograms[] = {"ndb_mgmd", "ndbmtd", "mysqld"};

// Files a copy of a road leaves out: sockets (not regular files anyway), pid
// files, SQLite's shared memory and LMDB's lock file, which their programs
// make anew.
bool LeftOut(const std::filesystem::path& p) {
  const std::string name = p.filename().string();
  auto ends = [&](const std::string& tail) {
    return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return ends("-shm") || ends("-lock") || ends(".pid") || ends(".sock");
}

// Copies the tree below `from` into `to` (made): directories, symbolic links
// and regular files. With `old_root` given, `from` is a stored copy of a road
// that lived at `old_root`: every text file and link target naming it is
// rewritten to name `to` instead.
base::Status CopyTree(const std::string& from, const std::string& to, const std::string& old_root) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return base::Error("cannot make " + to + ": " + ec.message());
  auto rewrite = [&](std::string text) {
    if (old_root.empty() || text.find('\0') != std::string::npos) return text;
    for (size_t at = text.find(old_root); at != std::string::npos; at = text.find(old_root, at + to.size())) {
      text.replace(at, old_root.size(), to);
    }
    return text;
  };
  for (auto it = fs::recursive_directory_iterator(from, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const fs::path target = fs::path(to) / it->path().lexically_relative(from);
    const fs::file_status st = it->symlink_status();
    if (fs::is_symlink(st)) {
      fs::create_symlink(rewrite(fs::read_symlink(it->path()).string()), target, ec);
    } else if (fs::is_directory(st)) {
      fs::create_directories(target, ec);
      if (!ec) fs::permissions(target, fs::status(it->path()).permissions(), ec);
    } else if (fs::is_regular_file(st) && !LeftOut(it->path())) {
      auto text = base::ReadWholeFile(it->path().string());
      if (!text.ok()) return base::Error("cannot read " + it->path().string() + ": " + text.error().Text());
      std::ofstream out(target, std::ios::binary | std::ios::trunc);
      out << (old_root.empty() ? *text : rewrite(*text));
      out.close();
      if (!out) return base::Error("cannot write " + target.string());
      fs::permissions(target, st.permissions(), ec);
    }
    if (ec) return base::Error("cannot copy " + it->path().string() + ": " + ec.message());
  }
  if (ec) return base::Error("cannot walk " + from + ": " + ec.message());
  return base::Ok();
}

// Reads a stored road's file: its network's prefix, the directory it lived
// in, and its numbers of hosts and spare hosts and its database version into
// `options`.
base::Status ReadStoredRoad(const std::string& dir, std::string* prefix, std::string* root, RoadOptions* options) {
  auto conf = base::ReadWholeFile(dir + "/" + kStoredRoadFile);
  if (!conf.ok()) return base::Error("no stored road in " + dir + ": " + conf.error().Text());
  std::map<std::string, std::string> stored;
  std::istringstream lines(*conf);
  for (std::string line; std::getline(lines, line);) {
    const size_t eq = line.find('=');
    if (eq != std::string::npos) stored[line.substr(0, eq)] = line.substr(eq + 1);
  }
  for (const char* key : {"prefix", "root", "hosts", "version"}) {
    if (stored[key].empty()) return base::Error(base::Sprintf("the stored road in %s names no %s", dir, key));
  }
  *prefix = stored["prefix"];
  *root = stored["root"];
  options->hosts = std::atoi(stored["hosts"].c_str());
  options->spare_hosts = std::atoi(stored["spare_hosts"].c_str());
  options->version = stored["version"];
  if (stored["installed_agents"] == "1") options->installed_agents = true;
  return base::Ok();
}

// Gives host `brim`'s agent installation an executable where it has none:
// a link to `program`, which must be the version the installation link
// names.
base::Status CompleteInstallation(const std::string& brim, const std::string& program) {
  namespace fs = std::filesystem;
  const std::string link = brim + "/merrow/merrow";
  const std::string executable = link + "/bin/merrow";
  std::error_code ec;
  if (fs::exists(executable, ec)) return base::Ok();
  const std::string own = "merrow-" + std::string(pkg::BuildVersion);
  const fs::path names = fs::read_symlink(link, ec);
  if (ec || names.filename() != own) {
    return base::Errorf("the agent installation %s names %s, not %s, and has no executable", link, names.string(),
                        own);
  }
  fs::create_directories(link + "/bin", ec);
  if (!ec) fs::create_symlink(fs::absolute(program), executable, ec);
  if (ec) return base::Errorf("cannot install the agent at %s: %s", executable, ec.message());
  return base::Ok();
}

// Waits (briefly) until process `pid` has stopped on a SIGSTOP.
void WaitStopped(pid_t pid) {
  const std::string stat = base::Sprintf("/proc/%d/stat", static_cast<int>(pid));
  for (int k = 0; k < 100; ++k) {
    auto text = base::ReadWholeFile(stat);
    if (!text.ok()) return;
    const size_t close = text->rfind(')');
    if (close != std::string::npos && close + 2 < text->size() && (*text)[close + 2] == 'T') break;
    std::this_thread::sleep_for(10ms);
  }
  // The other threads stop with the process group's stop; a moment for them.
  std::this_thread::sleep_for(50ms);
}

}  // namespace

std::string DatabaseRoad::CannotRun() {
  std::string why = CannotMakeNetworks();
  if (!why.empty()) return why;
  if (access("/usr/bin/supervisord", X_OK) != 0) return "supervisord is not installed";
  return "";
}

base::Result<std::unique_ptr<DatabaseRoad>> DatabaseRoad::Start(const std::string& program, RoadOptions options) {
  return Open(program, std::move(options), "");
}

base::Result<std::unique_ptr<DatabaseRoad>> DatabaseRoad::Resume(const std::string& program, const std::string& dir,
                                                                 RoadOptions options) {
  return Open(program, std::move(options), dir);
}

base::Result<std::unique_ptr<DatabaseRoad>> DatabaseRoad::Open(const std::string& program, RoadOptions options,
                                                               const std::string& stored) {
  RemoveStale();
  std::unique_ptr<DatabaseRoad> road(new DatabaseRoad());
  road->dir_ = std::make_unique<merrow::testing::TempDir>();
  std::string prefix;
  if (!stored.empty()) {
    std::string root;
    if (auto st = ReadStoredRoad(stored, &prefix, &root, &options); !st.ok()) return st.error();
    if (auto st = CopyTree(stored + "/tree", road->dir_->path(), root); !st.ok()) return st.error();
  }
  road->options_ = options;
  road->api_key_ = RandomKey();
  const std::string& api_key = road->api_key_;
  const int all_hosts = options.hosts + options.spare_hosts;

  auto net = TestNetwork::Make(all_hosts, prefix);
  if (!net.ok()) return net.error();
  road->net_ = std::move(*net);

  auto sim = stored.empty() ? SimulatedHosts::Make(*road->net_, road->dir_->Sub("hosts"), options.version)
                            : SimulatedHosts::Resume(*road->net_, road->dir_->Sub("hosts"));
  if (!sim.ok()) return sim.error();
  road->sim_ = std::move(*sim);

  // A spare host comes without the database (a stored road has its spares
  // as they were).
  for (int i = options.hosts; i < all_hosts && stored.empty(); ++i) {
    std::error_code ec;
    std::filesystem::remove(road->sim_->BrimDir(i) + "/mysql", ec);
    std::filesystem::remove_all(road->sim_->BrimDir(i) + "/mysql-" + options.version, ec);
    if (ec) return base::Error("cannot uninstall the database of spare host " + std::to_string(i) + ": " + ec.message());
  }

  // Each agent's own installation, under its host's brim service directory.
  for (int i = 0; i < all_hosts && stored.empty(); ++i) {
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
    // The managed hosts the double reports live in a file of the road's
    // directory, so that a stored road keeps them (and the agents' stored
    // state agrees with the service when the road is resumed).
    road->md_->SetDocumentFile("current_vms", road->dir_->Sub("current_vms.json"));
    std::vector<std::string> spares;
    for (int i = options.hosts; i < all_hosts; ++i) spares.push_back(road->net_->Address(i));
    road->md_->SetSpareHosts(spares);
  }

  // A road resumed in the container test mode gets back the node programs
  // that ran when it was stored, as the hosts' service managers start their
  // units again after a restart; the agents find the database as they left
  // it. (Detached, nothing runs.)
  if (!stored.empty()) {
    auto list = base::ReadWholeFile(stored + "/" + kRunningProgramsFile);
    if (list.ok()) road->stored_programs_ = *list;
  }
  if (!stored.empty() && !options.detached) {
    if (auto st = road->StartStoredPrograms(stored); !st.ok()) return st.error();
  }

  AgentOptions agent_options;
  agent_options.detached = options.detached;
  agent_options.settings = {
      {"test.docker-test", "true"},
      {"general.num-reconciliation-attempts", "3"},
  };
  for (const auto& kv : options.settings) agent_options.settings.push_back(kv);
  SimulatedHosts* hosts = road->sim_.get();
  std::vector<std::string> environment;
  if (options.prepare) {
    auto prepared = options.prepare(*hosts, road->net_->BridgeAddress());
    if (!prepared.ok()) return prepared.error();
    environment = std::move(prepared->environment);
    for (auto& kv : prepared->settings) agent_options.settings.push_back(std::move(kv));
  }
  agent_options.host_settings = [hosts](int i) { return hosts->Settings(i); };
  agent_options.environment = [hosts, homes = options.own_homes, environment](int i) {
    std::vector<std::string> env{hosts->PathEntry(i)};
    if (homes) env.push_back("HOME=" + hosts->HomeDir(i));
    env.insert(env.end(), environment.begin(), environment.end());
    return env;
  };
  std::string started = program;
  if (options.installed_agents) {
    for (int i = 0; i < all_hosts; ++i) {
      if (auto st = CompleteInstallation(hosts->BrimDir(i), program); !st.ok()) return st.error();
    }
    started = road->dir_->Sub("installed-merrow");
    if (auto st = WriteInstalledAgentLauncher(started); !st.ok()) return st.error();
  }
  road->agents_ = std::make_unique<AgentGroup>(*road->net_, started, road->dir_->Sub("agents"), api_key, *road->md_,
                                               std::move(agent_options));
  for (int i = 0; i < all_hosts; ++i) {
    if (auto st = road->agents_->Start(i); !st.ok()) return st.error();
  }
  if (options.installed_agents) road->loops_ = std::make_unique<RestartLoops>(*road->agents_, kRestartDelay);
  return road;
}

base::Status DatabaseRoad::Save(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (auto st = base::MkdirP(dir, 0755); !st.ok()) return st;
  std::vector<int> frozen;
  for (int i = 0; i < agents_->size(); ++i) {
    if (!agents_->Running(i)) continue;
    agents_->Signal(i, SIGSTOP);
    frozen.push_back(i);
  }
  for (int i : frozen) WaitStopped(agents_->Pid(i));
  // A detached road runs no node program: what ran when it was resumed is
  // what a later road in the container mode must start again.
  std::ofstream running(dir + "/" + kRunningProgramsFile);
  if (options_.detached) running << stored_programs_;
  for (const std::string& program : RunningPrograms()) running << program << "\n";
  running.close();
  base::Status copied = CopyTree(dir_->path(), dir + "/tree", "");
  for (int i : frozen) agents_->Signal(i, SIGCONT);
  if (!copied.ok()) return copied;
  std::ofstream conf(dir + "/" + kStoredRoadFile);
  conf << "prefix=" << net_->Prefix() << "\nroot=" << dir_->path() << "\nhosts=" << options_.hosts
       << "\nspare_hosts=" << options_.spare_hosts << "\nversion=" << options_.version
       << "\ninstalled_agents=" << (options_.installed_agents ? 1 : 0) << "\n";
  conf.close();
  if (!conf) return base::Error("cannot write " + dir + "/" + kStoredRoadFile);
  return base::Ok();
}

std::vector<std::string> DatabaseRoad::RunningPrograms() const {
  // Each host's supervisord says which node programs run (asked side by
  // side; its status fails, with the list in the text, while some do not).
  std::vector<std::string> status(options_.detached ? 0 : sim_->size());
  {
    std::vector<std::thread> asking;
    for (size_t i = 0; i < status.size(); ++i) {
      asking.emplace_back([this, &status, i] {
        auto st = sim_->Supervisorctl(static_cast<int>(i), {"status"});
        status[i] = st.ok() ? *st : st.error().Text();
      });
    }
    for (std::thread& t : asking) t.join();
  }
  std::vector<std::string> out;
  for (size_t i = 0; i < status.size(); ++i) {
    std::istringstream lines(status[i]);
    for (std::string line; std::getline(lines, line);) {
      for (const char* program : kNodePrograms) {
        if (line.find(std::string("virelo:") + program + " ") != std::string::npos &&
            line.find("RUNNING") != std::string::npos) {
          out.push_back(base::Sprintf("%d %s", static_cast<int>(i), program));
        }
      }
    }
  }
  return out;
}

base::Status DatabaseRoad::StartStoredPrograms(const std::string& stored) {
  auto list = base::ReadWholeFile(stored + "/" + kRunningProgramsFile);
  if (!list.ok()) return base::Ok();  // stored without the list: nothing ran
  std::vector<std::pair<int, std::string>> running;
  std::istringstream lines(*list);
  for (int i; lines >> i;) {
    std::string program;
    lines >> program;
    running.emplace_back(i, program);
  }
  for (const char* program : kNodePrograms) {
    for (const auto& [i, p] : running) {
      if (p != program || i >= sim_->size()) continue;
      auto started = sim_->Supervisorctl(i, {"start", "virelo:" + p});
      if (!started.ok()) {
        return base::Error(base::Sprintf("cannot start %s again on host %d: %s", p, i, started.error().Text()));
      }
    }
  }
  return base::Ok();
}

bool DatabaseRoad::KillAgents(std::string* why) {
  for (int i = 0; i < agents_->size(); ++i) agents_->Signal(i, SIGKILL);
  for (int i = 0; i < agents_->size(); ++i) {
    if (agents_->Running(i) && !agents_->WaitExit(i, 10s)) {
      *why = base::Sprintf("agent %d did not end after SIGKILL", i);
      return false;
    }
  }
  return true;
}

base::Status DatabaseRoad::KillAgent(int i) {
  agents_->Signal(i, SIGKILL);
  if (agents_->Running(i) && !agents_->WaitExit(i, 10s)) return base::Errorf("agent %d did not end after SIGKILL", i);
  return base::Ok();
}

int DatabaseRoad::LeaderIndex() {
  const std::string leader = agents_->AgreedLeader();
  return leader.empty() ? -1 : agents_->IndexOf(leader);
}

base::Result<size_t> DatabaseRoad::WaitForLog(int i, size_t from, const std::string& text,
                                              std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    const std::string log = agents_->WholeLog(i);
    if (size_t at = from < log.size() ? log.find(text, from) : std::string::npos; at != std::string::npos) {
      const size_t end = log.find('\n', at);
      return end == std::string::npos ? log.size() : end + 1;
    }
    if (std::chrono::steady_clock::now() >= until) {
      return base::Errorf("agent %d logged no \"%s\" within %d ms", i, text,
                          static_cast<int>(limit.count()));
    }
    MERROW_RETURN_IF_ERROR(TendAgents());
    std::this_thread::sleep_for(50ms);
  }
}

DatabaseRoad::~DatabaseRoad() {
  loops_.reset();
  agents_.reset();  // the agents first, so that nothing starts units while the hosts go
  if (md_) md_->Stop();
  sim_.reset();
  net_.reset();
}

base::Status DatabaseRoad::TendAgents() {
  if (loops_) MERROW_RETURN_IF_ERROR(loops_->Tend());
  for (int i = 0; i < agents_->size(); ++i) {
    if (!agents_->Running(i) && !(loops_ && loops_->Enabled(i))) return base::Errorf("agent %d has exited", i);
  }
  return base::Ok();
}

bool DatabaseRoad::WaitForGroup(std::chrono::seconds limit, std::string* why) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (base::Status st = TendAgents(); !st.ok()) {
      *why = st.error().Text();
      return false;
    }
    bool all = true;  // an agent in its restart loop is not in the group yet
    for (int i = 0; i < agents_->size(); ++i) all = all && agents_->Running(i);
    if (all && !agents_->AgreedLeader().empty()) return true;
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
  d.NumNodeGroups = std::max(1, options_.node_groups);
  d.ActiveReplicationFactor = (options_.hosts - 1) / d.NumNodeGroups;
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
    MERROW_RETURN_IF_ERROR(TendAgents());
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

std::vector<config_virelo::SlotPtr> ActiveSlotsOf(const agent_state::PublicState& state,
                                                  config_virelo::VireloNodeType type) {
  std::vector<config_virelo::SlotPtr> out;
  if (!state.InternalState || !state.InternalState->ConfigIni) return out;
  for (const config_virelo::SlotPtr& slot : config_virelo::GetAllSlots(&*state.InternalState->ConfigIni)) {
    if (slot->GetVireloType() == type && slot->GetNodeActive() == 1) out.push_back(slot);
  }
  return out;
}

agent_state::VireloSlotStatus LiveStatusOf(const agent_state::PublicState& state, int64_t nodeId) {
  const auto& live = state.InternalState->SlotLiveInfoPerNodeId;
  if (!live || !live->count(nodeId)) return agent_state::VireloSlotStatus{};
  return live->at(nodeId).Status;
}

void PrintStepTimes(const std::string& tag, int width, const StepTimes& times) {
  double total = 0;
  for (const auto& [step, s] : times) {
    std::printf("%s   %-*s %6.1f s\n", tag.c_str(), width, step.c_str(), s);
    total += s;
  }
  std::printf("%s   %-*s %6.1f s\n", tag.c_str(), width, "all", total);
}

}  // namespace merrow::e2e
