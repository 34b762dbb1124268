#include "simhost.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "base/context.h"
#include "base/format.h"
#include "base/fs.h"
#include "base/json.h"
#include "utils/process.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandLimit = std::chrono::seconds(90);

std::string Read(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r.ok() ? *r : std::string();
}

std::string LastLines(const std::string& text, int n) {
  size_t pos = text.size();
  for (int k = 0; k < n && pos > 0; ++k) {
    size_t nl = text.rfind('\n', pos - 1);
    if (nl == std::string::npos) return text;
    pos = nl;
  }
  return text.substr(pos);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// Runs `program args` in namespace `netns` ("" for this one) with the
// combined output; the output, or why the run failed with the output.
base::Result<std::string> RunIn(const std::string& netns, const std::string& program,
                                const std::vector<std::string>& args) {
  std::string path = program;
  std::vector<std::string> argv = args;
  if (!netns.empty()) {
    path = "/usr/sbin/ip";
    argv = {"netns", "exec", netns, program};
    argv.insert(argv.end(), args.begin(), args.end());
  }
  auto ctx = base::Context::WithTimeout(base::Context::Background(), kCommandLimit);
  utils::ProcessRun r = utils::RunProcess(path, argv, nullptr, true, ctx);
  if (r.failure) return base::Error(base::Sprintf("%s: %s; output: %s", program, r.failure->Text(), r.out));
  return r.out;
}

std::string RandomSecret() {
  std::random_device rd;
  return base::Sprintf("sim-%08x%08x", rd(), rd());
}

}  // namespace

std::string SimhostProgram() { return MERROW_SIMHOST_PROGRAM; }

std::string SimEvent::Field(const std::string& key) const {
  for (const auto& [k, v] : fields) {
    if (k == key) return v;
  }
  return "";
}

base::Result<std::unique_ptr<SimulatedHosts>> SimulatedHosts::Make(TestNetwork& net, const std::string& dir,
                                                                   const std::string& version) {
  std::vector<std::string> addresses, namespaces;
  for (int i = 0; i < net.size(); ++i) {
    addresses.push_back(net.Address(i));
    namespaces.push_back(net.Namespace(i));
  }
  return Make(addresses, namespaces, dir, version);
}

base::Result<std::unique_ptr<SimulatedHosts>> SimulatedHosts::Make(const std::vector<std::string>& addresses,
                                                                   const std::vector<std::string>& namespaces,
                                                                   const std::string& dir,
                                                                   const std::string& version) {
  if (version.empty()) return base::Error("no database version to install on the simulated hosts");
  return Open(addresses, namespaces, dir, version);
}

base::Result<std::unique_ptr<SimulatedHosts>> SimulatedHosts::Resume(TestNetwork& net, const std::string& dir) {
  std::vector<std::string> addresses, namespaces;
  for (int i = 0; i < net.size(); ++i) {
    addresses.push_back(net.Address(i));
    namespaces.push_back(net.Namespace(i));
  }
  return Open(addresses, namespaces, dir, "");
}

base::Result<std::unique_ptr<SimulatedHosts>> SimulatedHosts::Open(const std::vector<std::string>& addresses,
                                                                   const std::vector<std::string>& namespaces,
                                                                   const std::string& dir,
                                                                   const std::string& version) {
  std::unique_ptr<SimulatedHosts> sim(new SimulatedHosts());
  sim->dir_ = dir;
  if (auto st = base::MkdirP(sim->ClusterDir(), 0755); !st.ok()) return st.error();
  if (!version.empty()) {
    if (auto st = sim->SetRules(SimRules{}); !st.ok()) return st.error();
  } else if (auto st = sim->ReadRules(); !st.ok()) {
    return st.error();
  }
  for (size_t i = 0; i < addresses.size(); ++i) {
    Host h;
    h.address = addresses[i];
    h.netns = i < namespaces.size() ? namespaces[i] : "";
    h.dir = base::Sprintf("%s/host-%d", dir, static_cast<int>(i));
    if (!version.empty()) {
      auto setup = RunIn("", "/usr/bin/python3",
                         {SimhostProgram(), "--host-dir", h.dir, "setup", "--address", h.address, "--cluster",
                          sim->ClusterDir(), "--version", version});
      if (!setup.ok()) return setup.error();
    } else if (access((h.dir + "/sim/etc/supervisord.conf").c_str(), R_OK) != 0) {
      return base::Error("no simulated host was laid out in " + h.dir);
    }
    auto p = ChildProcess::Start(h.netns, {"/usr/bin/supervisord", "-c", h.dir + "/sim/etc/supervisord.conf"},
                                 h.dir + "/sim/log/supervisord.out");
    if (!p.ok()) return p.error();
    h.supervisord = std::move(*p);
    sim->hosts_.push_back(std::move(h));
  }
  // Ready once supervisorctl gets an answer: status exits 3 while programs
  // are stopped.
  for (int i = 0; i < sim->size(); ++i) {
    bool ready = false;
    for (int k = 0; k < 200 && !ready; ++k) {
      auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
      utils::ProcessRun r = utils::RunProcess(sim->BinDir(i) + "/supervisorctl", {"status"}, nullptr, true, ctx);
      ready = r.out.find("virelo:ndb_mgmd") != std::string::npos;
      if (!ready) {
        if (!sim->hosts_[i].supervisord->Running()) {
          return base::Error(base::Sprintf("the supervisord of simulated host %d exited: %s", i,
                                           Read(sim->hosts_[i].dir + "/sim/log/supervisord.out")));
        }
        std::this_thread::sleep_for(50ms);
      }
    }
    if (!ready) return base::Error(base::Sprintf("the supervisord of simulated host %d does not answer", i));
  }
  return sim;
}

SimulatedHosts::~SimulatedHosts() {
  // SIGTERM lets supervisord stop its programs; they hold no state to save,
  // so whatever is left after a short wait is killed.
  for (auto& h : hosts_) {
    if (h.supervisord) h.supervisord->Signal(SIGTERM);
  }
  for (auto& h : hosts_) {
    if (h.supervisord && !h.supervisord->Wait(std::chrono::seconds(15))) h.supervisord->Kill();
  }
  forwarders_.clear();
}

base::Status SimulatedHosts::SetRules(const SimRules& rules) {
  const std::string path = RulesPath();
  {
    std::ofstream out(path + ".new");
    out << base::Sprintf(
        "{\"start_phases_s\": %.3f, \"start_partial_timeout_s\": %.3f, \"connect_retries\": %d, "
        "\"connect_retry_delay_s\": %.3f, \"ldm_threads\": %d}\n",
        rules.start_phases_s, rules.start_partial_timeout_s, rules.connect_retries, rules.connect_retry_delay_s,
        rules.ldm_threads);
    if (!out) return base::Error("cannot write " + path);
  }
  if (::rename((path + ".new").c_str(), path.c_str()) != 0) return base::Error("cannot replace " + path);
  rules_ = rules;
  return base::Ok();
}

base::Status SimulatedHosts::ReadRules() {
  // A cluster stored before it had rules takes the tests' ones.
  if (access(RulesPath().c_str(), F_OK) != 0) return SetRules(SimRules{});
  auto doc = base::json::Document::Parse(Read(RulesPath()));
  if (!doc.ok() || !doc->Root().IsObject()) return base::Error("the simulated cluster has no rules in " + RulesPath());
  auto number = [&](const char* key, double fallback) {
    auto n = doc->Root().Find(key);
    return n && n->IsNumber() ? n->GetDouble() : fallback;
  };
  rules_.start_phases_s = number("start_phases_s", rules_.start_phases_s);
  rules_.start_partial_timeout_s = number("start_partial_timeout_s", rules_.start_partial_timeout_s);
  rules_.connect_retries = static_cast<int>(number("connect_retries", rules_.connect_retries));
  rules_.connect_retry_delay_s = number("connect_retry_delay_s", rules_.connect_retry_delay_s);
  rules_.ldm_threads = static_cast<int>(number("ldm_threads", rules_.ldm_threads));
  return base::Ok();
}

std::string SimulatedHosts::PathEntry(int i) const {
  const char* path = std::getenv("PATH");
  return "PATH=" + BinDir(i) + ":" + (path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
}

std::vector<std::pair<std::string, std::string>> SimulatedHosts::Settings(int i) const {
  const std::string brim = BrimDir(i);
  const std::string data = brim + "/mysql-cluster";
  const std::string scripts = data + "/ndb/scripts";
  return {
      {"general.brim-service-dir", brim},
      {"virelo-internal.base.base-dir", brim + "/mysql"},
      {"virelo-internal.base.mysqld-binary", brim + "/mysql/bin/mysqld"},
      {"virelo-internal.base.mysql-dump-binary", brim + "/mysql/bin/mysqldump"},
      {"virelo-internal.base.mysql-pump-binary", brim + "/mysql/bin/mysqlpump"},
      {"virelo-internal.data.base-dir", data},
      {"templates.ndb-config-target", data + "/config.ini"},
      {"virelo-internal.data.mysql-config-file", data + "/my.cnf"},
      {"virelo-internal.data.mgmd-dir", data + "/mgmd"},
      {"virelo-internal.data.ndbd-dir", data + "/ndb_data"},
      {"virelo-internal.data.mysqld-dir", data + "/mysql"},
      {"virelo-internal.data.backup-base-dir", data + "/ndb/backups/BACKUP/BACKUP-%d"},
      {"virelo-internal.scripts.base-dir", scripts},
      {"virelo-internal.scripts.mysql-client-script", scripts + "/mysql-client.sh"},
      {"virelo-internal.scripts.mgm-client-script", scripts + "/mgm-client.sh"},
      {"virelo-internal.scripts.mgmd-env-variables", scripts + "/mgmd_env_variables"},
      {"virelo-internal.scripts.ndbd-env-variables", scripts + "/ndbd_env_variables"},
      {"virelo-internal.scripts.mysqld-env-variables", scripts + "/mysqld_env_variables"},
      {"virelo-internal.data.mysql-client-user", "merrow"},
      {"virelo-internal.data.mysql-client-password", RandomSecret()},
      {"consul.service-files-directory", ConsulDir(i)},
      {"templates.benchmarks-target-home", BenchDir(i)},
  };
}

base::Result<std::string> SimulatedHosts::Run(int i, const std::string& program,
                                              const std::vector<std::string>& args) const {
  return RunIn(hosts_.at(i).netns, program, args);
}

base::Result<std::string> SimulatedHosts::MgmClient(int i, const std::string& command) const {
  return Run(i, BrimDir(i) + "/mysql-cluster/ndb/scripts/mgm-client.sh", {"-e", command});
}

base::Result<std::string> SimulatedHosts::Supervisorctl(int i, const std::vector<std::string>& args) const {
  return Run(i, BinDir(i) + "/supervisorctl", args);
}

base::Status SimulatedHosts::Kill(int i, const std::string& unit) {
  auto out = Supervisorctl(i, {"pid", "virelo:" + unit});
  if (!out.ok()) return out.error();
  const pid_t pid = static_cast<pid_t>(std::atol(out->c_str()));
  if (pid <= 1) return base::Error(base::Sprintf("%s does not run on simulated host %d: %s", unit, i, *out));
  {
    std::ofstream log(ClusterDir() + "/events.log", std::ios::app);
    log << "t=" << std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count()
        << " host=" << Address(i) << " node=- type=" << unit << " event=killed pid=" << pid << "\n";
  }
  if (::kill(pid, SIGKILL) != 0) return base::Error(base::Sprintf("kill %d failed", pid));
  // Until supervisord has seen the death, a start would find it running.
  for (int k = 0; k < 100; ++k) {
    auto st = Supervisorctl(i, {"status", "virelo:" + unit});
    std::string text = st.ok() ? *st : st.error().Text();
    if (text.find("RUNNING") == std::string::npos) return base::Ok();
    std::this_thread::sleep_for(100ms);
  }
  return base::Error("supervisord did not see the killed process end");
}

base::Status SimulatedHosts::Install(int i, const std::string& version) {
  auto out = RunIn("", "/usr/bin/python3", {SimhostProgram(), "--host-dir", hosts_.at(i).dir, "install", "--version",
                                            version});
  if (!out.ok()) return out.error();
  return base::Ok();
}

base::Result<std::string> SimulatedHosts::Reachable(const std::string& listen_address, const std::string& target) {
  return Forward("", listen_address, target);
}

base::Result<std::string> SimulatedHosts::ReachableIn(int i, const std::string& target) {
  return Forward(hosts_.at(i).netns, "127.0.0.1", target);
}

base::Result<std::string> SimulatedHosts::Forward(const std::string& netns, const std::string& listen_address,
                                                  const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return base::Error("target " + target + " is no host:port");
  const std::string port_file = base::Sprintf("%s/forward-%d.port", dir_, static_cast<int>(forwarders_.size()));
  auto p = ChildProcess::Start(netns, {"/usr/bin/python3", SimhostProgram(), "forward", listen_address, port_file,
                                       target.substr(0, colon), target.substr(colon + 1)},
                               port_file + ".log");
  if (!p.ok()) return p.error();
  forwarders_.push_back(std::move(*p));
  for (int k = 0; k < 200; ++k) {
    std::string port = Read(port_file);
    if (!port.empty() && port.back() == '\n') return listen_address + ":" + port.substr(0, port.size() - 1);
    if (!forwarders_.back()->Running()) break;
    std::this_thread::sleep_for(50ms);
  }
  return base::Error("the forwarder to " + target + " did not start: " + Read(port_file + ".log"));
}

base::Status SimulatedHosts::UseSqlServer(int i, const std::string& address, const std::string& user,
                                          const std::string& password) {
  const size_t colon = address.rfind(':');
  if (colon == std::string::npos) return base::Error("address " + address + " is no host:port");
  const std::string file = hosts_.at(i).dir + "/sim/sql.cnf";
  {
    std::ofstream out(file);
    out << "[client]\nhost=" << address.substr(0, colon) << "\nport=" << address.substr(colon + 1)
        << "\nprotocol=tcp\nuser=" << user << "\npassword=" << password << "\n";
  }
  ::chmod(file.c_str(), 0600);
  // The host's description names the file: setup wrote it without one, a
  // stored host (resumed) names it already.
  const std::string host_json = hosts_.at(i).dir + "/sim/host.json";
  std::string text = Read(host_json);
  const std::string key = "\"sql_defaults\": \"";
  const size_t at = text.find(key);
  const size_t end = at == std::string::npos ? at : text.find('"', at + key.size());
  if (end == std::string::npos) return base::Error("unexpected " + host_json);
  text.replace(at, end + 1 - at, key + file + "\"");
  std::ofstream(host_json) << text;
  return base::Ok();
}

base::Status SimulatedHosts::RecordSql(int i) {
  auto out = RunIn("", "/usr/bin/python3", {SimhostProgram(), "--host-dir", hosts_.at(i).dir, "set", "sql_record",
                                            hosts_.at(i).dir + "/sim/sql.jsonl"});
  if (!out.ok()) return out.error();
  return base::Ok();
}

base::Status SimulatedHosts::LimitSqlAccounts(const std::string& like) {
  for (const Host& h : hosts_) {
    auto out = RunIn("", "/usr/bin/python3", {SimhostProgram(), "--host-dir", h.dir, "set", "sql_accounts", like});
    if (!out.ok()) return out.error();
  }
  return base::Ok();
}

std::vector<std::string> SimulatedHosts::SqlStatements(int i) const {
  std::vector<std::string> out;
  for (const std::string& line : Lines(Read(hosts_.at(i).dir + "/sim/sql.jsonl"))) {
    auto doc = base::json::Document::Parse(line);
    if (!doc.ok() || !doc->Root().IsObject()) continue;
    auto sql = doc->Root().Find("sql");
    if (sql && sql->IsString()) out.push_back(sql->GetString());
  }
  return out;
}

base::Status SimulatedHosts::MakeTarball(const std::string& version, const std::string& path) const {
  auto out = RunIn("", "/usr/bin/python3", {SimhostProgram(), "tarball", "--version", version, "--out", path});
  if (!out.ok()) return out.error();
  return base::Ok();
}

std::vector<SimEvent> SimulatedHosts::History() const {
  std::vector<SimEvent> out;
  for (const std::string& line : Lines(Read(ClusterDir() + "/events.log"))) {
    SimEvent e;
    std::istringstream words(line);
    for (std::string w; words >> w;) {
      const size_t eq = w.find('=');
      if (eq == std::string::npos) continue;
      std::string k = w.substr(0, eq), v = w.substr(eq + 1);
      if (k == "t") {
        e.t_ms = std::atoll(v.c_str());
      } else if (k == "host") {
        e.host = v;
      } else if (k == "node") {
        e.node = v;
      } else if (k == "type") {
        e.type = v;
      } else if (k == "event") {
        e.event = v;
      } else {
        e.fields.emplace_back(k, v);
      }
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::string SimulatedHosts::Tails(int lines) const {
  std::ostringstream out;
  out << "\n===== simulated cluster record =====\n" << LastLines(Read(ClusterDir() + "/events.log"), lines);
  for (int i = 0; i < size(); ++i) {
    for (const char* name : {"supervisord.log", "ndb_mgmd.log", "ndbmtd.log", "mysqld.log"}) {
      std::string text = Read(hosts_[i].dir + "/sim/log/" + name);
      if (text.empty()) continue;
      out << "\n===== simulated host " << i << " (" << Address(i) << "): " << name << " =====\n"
          << LastLines(text, lines);
    }
  }
  return out.str();
}

}  // namespace merrow::e2e
