// The road of a deployment that grows by a managed host, and the side
// services that follow its MySQL servers: three agents on simulated database
// hosts (a management server, a MySQL server and an API node on host 0, data
// nodes on hosts 1 and 2) and a spare agent waiting on a host without the
// database. The first desired state wants the database running with one
// managed MySQL-server host, a head node, the benchmark grant and Consul; the
// leader asks the management-service double for the host, gets the spare's
// address, installs the database version from the double's tarball, starts
// the cluster with MySQL server slots on the new host, runs post-init on every
// host, registers the MySQL servers with Consul, creates the benchmark user
// and writes the API host's benchmark files. In the detached road a second
// desired state stops the database, which withdraws the MySQL servers from
// Consul.
//
// Once in the container test mode, where the hosts run the simulated
// programs through supervisorctl (the install really downloads and unpacks
// the tarball, and the MySQL client records the statements it gets), and once
// detached without the container test mode, where host commands are recorded
// but files are real: the Consul service files move between the agent
// user's home and Consul's directory, and the benchmark files are written.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/fs.h"
#include "configuration/configuration.h"
#include "leader_actions/reconciliation_actions/benchmark_actors.h"
#include "road.h"

namespace merrow::e2e {
namespace {

using namespace std::chrono_literals;
using agent_state::ConsulStatus;
using agent_state::ReconciliationState;
using agent_state::VireloNode;
using agent_state::VireloNodeType;
using agent_state::VireloSlotStatus;

constexpr auto kFormLimit = 120s;
// The request's pause for the new host's agent (15 s outside the container
// test mode), the install, the initial start and post-init (3 s after each
// host in the container test mode); the detached stop.
constexpr auto kStartLimit = 300s;
constexpr auto kStopLimit = 120s;
constexpr int kSpare = 3;  // the spare host's index
const char* const kServiceFiles[] = {"mysql-consul.hcl", "mysql-exporter-consul.hcl"};

bool Exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

std::string Read(const std::string& path) {
  auto r = base::ReadWholeFile(path);
  return r.ok() ? *r : std::string("<cannot read " + path + ">");
}

// The value of `name="value"` or `name='value'` in a benchmark file.
std::string Setting(const std::string& text, const std::string& name) {
  const size_t at = text.find("\n" + name + "=");
  if (at == std::string::npos) return "<no " + name + ">";
  const size_t start = at + name.size() + 3;  // "\n", "=", the quote
  const size_t end = text.find(text[start - 1], start);
  return end == std::string::npos ? "<unclosed " + name + ">" : text.substr(start, end - start);
}

// The hash MySQL stores for `password` with mysql_native_password:
// "*" and the hex digits of SHA1(SHA1(password)).
std::string NativePasswordHash(const std::string& password) {
  unsigned char once[EVP_MAX_MD_SIZE], twice[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), once, &n, EVP_sha1(), nullptr);
  EVP_Digest(once, n, twice, &n, EVP_sha1(), nullptr);
  std::string out = "*";
  for (unsigned int k = 0; k < n; ++k) out += base::Sprintf("%02X", static_cast<int>(twice[k]));
  return out;
}

std::string Join(std::vector<std::string> items) {
  std::string out;
  for (const auto& s : items) out += (out.empty() ? "" : ";") + s;
  return out;
}

class NewHostRoadTest : public ::testing::TestWithParam<bool> {
 protected:
  bool detached() const { return GetParam(); }
};

TEST_P(NewHostRoadTest, GetsAManagedHostAndFollowsItsMysqlServers) {
  if (std::string why = DatabaseRoad::CannotRun(); !why.empty()) GTEST_SKIP() << why;
  RoadOptions options;
  options.detached = detached();
  options.spare_hosts = 1;
  options.own_homes = true;
  if (detached()) options.settings = {{"test.docker-test", "false"}};
  auto made = DatabaseRoad::Start(MERROW_AGENT_PROGRAM, options);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  DatabaseRoad& road = **made;
  SimulatedHosts& hosts = road.hosts();
  const std::string spare = hosts.Address(kSpare);
  for (int i : {0, kSpare}) ASSERT_TRUE(hosts.RecordSql(i).ok());
  std::string why;
  ASSERT_TRUE(road.WaitForGroup(kFormLimit, &why)) << why << road.Tails();

  agent_state::DesiredState desired = road.DesiredState(1, true);
  desired.ExternallyManagedNodes->push_back(VireloNode{0, hosts.Address(0), 0, VireloNodeType::NDB_API, 0});
  desired.NumManagedMysqldVms = 1;
  desired.VmTypeMysqlds = "c6i.xlarge";
  desired.BlockStorageGiBPerMysqldVm = 50;
  desired.Region = "eu-north-1";
  desired.AvailabilityZones = std::vector<std::string>{"eu-north-1a"};
  desired.BrimlakeNodeIp = "10.255.0.1";  // the head node is only named to the hosts
  desired.SearchDomain = "brim.test";
  desired.GrantUserPrivilegesApiBenchmarking = true;
  road.Desire(desired);
  auto running = road.WaitFor(1, ReconciliationState::AT_DESIRED_STATE, kStartLimit);
  ASSERT_TRUE(running.ok()) << running.error().Text() << road.Tails();
  ASSERT_TRUE(running->InternalState && running->InternalState->ConfigIni);
  const agent_state::InternalState& internal = *running->InternalState;

  // The one host asked for came with the spare's address.
  const auto posted = road.management().BodiesTo("desired_vms");
  ASSERT_EQ(posted.size(), 1u);
  ASSERT_TRUE(internal.ManagedVms);
  ASSERT_EQ(internal.ManagedVms->size(), 1u);
  EXPECT_EQ(internal.ManagedVms->front().Ip.value_or(""), spare);
  EXPECT_EQ(internal.ManagedVms->front().VireloInstallation, agent_state::VireloInstallation::MYSQLD);

  // The database version is installed on it from the double's tarball.
  ASSERT_TRUE(internal.VireloVersionInstalledPerIp);
  EXPECT_EQ(internal.VireloVersionInstalledPerIp->at(spare), options.version);
  const std::string installed = hosts.BrimDir(kSpare) + "/mysql-" + options.version;
  std::error_code ec;
  EXPECT_EQ(std::filesystem::read_symlink(hosts.BrimDir(kSpare) + "/mysql", ec).string(), installed);
  std::vector<std::string> downloads;
  for (const auto& r : road.management().Requests()) {
    if (r.endpoint.rfind("/downloads/", 0) == 0) downloads.push_back(r.method);
  }
  if (!detached()) {
    EXPECT_TRUE(Exists(installed + "/bin/mysqld")) << "the tarball's programs are not installed";
    EXPECT_EQ(std::count(downloads.begin(), downloads.end(), "GET"), 1) << "one download, by the new host";
  } else {
    EXPECT_TRUE(Exists(installed));
    EXPECT_EQ(std::count(downloads.begin(), downloads.end(), "GET"), 0) << "a detached host downloads nothing";
  }

  // MySQL server slots on the new host, started.
  const auto live = internal.SlotLiveInfoPerNodeId.value_or(agent_state::VireloSlotLiveInfoPerNodeId{});
  std::set<std::string> mysqld_hosts;
  for (const auto& slot : config_virelo::GetAllSlots(&*internal.ConfigIni).FilterByActive()) {
    if (slot->GetVireloType() != config_virelo::VireloNodeType::MYSQLD) continue;
    mysqld_hosts.insert(slot->GetHostname());
    auto it = live.find(slot->GetNodeId());
    ASSERT_NE(it, live.end()) << "no live information for slot " << slot->GetNodeId();
    EXPECT_EQ(it->second.Status, VireloSlotStatus::STARTED) << "slot " << slot->GetNodeId();
    if (!detached() && slot->GetHostname() == spare) {
      auto show = hosts.MgmClient(0, "show");
      ASSERT_TRUE(show.ok()) << show.error().Text();
      EXPECT_NE(show->find(base::Sprintf("id=%d\t@%s", static_cast<int>(slot->GetNodeId()), spare)),
                std::string::npos)
          << *show;
    }
  }
  EXPECT_EQ(mysqld_hosts, (std::set<std::string>{hosts.Address(0), spare}));

  // Post-init ran on every host of the cluster, the new one included.
  ASSERT_TRUE(internal.PostInitPerIp);
  for (int i : {0, 1, 2, kSpare}) {
    auto it = internal.PostInitPerIp->find(hosts.Address(i));
    EXPECT_TRUE(it != internal.PostInitPerIp->end() && it->second) << "no post-init on host " << i;
  }

  // Both MySQL servers are registered with Consul.
  ASSERT_TRUE(internal.MySQLdConsulStatusPerIp);
  for (int i : {0, kSpare}) {
    auto it = internal.MySQLdConsulStatusPerIp->find(hosts.Address(i));
    ASSERT_NE(it, internal.MySQLdConsulStatusPerIp->end()) << "host " << i;
    EXPECT_EQ(it->second, ConsulStatus::REGISTERED) << "host " << i;
  }
  if (detached()) {
    // Outside the container test mode the service files really move, on the
    // MySQL servers' hosts only.
    for (int i = 0; i <= kSpare; ++i) {
      const bool mysqld = i == 0 || i == kSpare;
      for (const char* file : kServiceFiles) {
        EXPECT_EQ(Exists(hosts.ConsulDir(i) + "/" + file), mysqld) << file << " on host " << i;
        EXPECT_EQ(Exists(hosts.HomeDir(i) + "/" + file), !mysqld) << file << " on host " << i;
      }
    }
  }

  // The benchmark user: created through the first MySQL server's host with
  // the password derived from the shared key (the client gets its stored
  // hash), which the API host's files carry too.
  const auto password = reconciliation_actions::BenchmarkUserPassword();
  ASSERT_TRUE(password.ok());
  const std::string user = configuration::GetString(configuration::BENCHMARK_DB_USER);
  EXPECT_TRUE(internal.UserPrivilegesApiBenchmarkingGranted);
  if (!detached()) {
    std::vector<std::string> statements = hosts.SqlStatements(0);
    for (const auto& s : hosts.SqlStatements(kSpare)) statements.push_back(s);
    const std::string to = "`" + user + "`@`%`";
    EXPECT_EQ(statements, (std::vector<std::string>{
                              "CREATE USER IF NOT EXISTS " + to + " IDENTIFIED WITH mysql_native_password AS '" +
                                  NativePasswordHash(*password) + "'",
                              "GRANT NDB_STORED_USER ON *.* TO " + to,
                              "GRANT ALL PRIVILEGES ON `sysbench%`.* TO " + to,
                              "GRANT ALL PRIVILEGES ON `dbt%`.* TO " + to,
                              "GRANT ALL PRIVILEGES ON `sbtest%`.* TO " + to,
                          }));
  }

  // The API host's benchmark files name the cluster's MySQL and management
  // servers, as recorded.
  ASSERT_TRUE(internal.BenchConfigPerIp);
  auto bench = internal.BenchConfigPerIp->find(hosts.Address(0));
  ASSERT_NE(bench, internal.BenchConfigPerIp->end());
  const std::vector<std::string> mysqlds = bench->second.MySQLdIPs.value_or(std::vector<std::string>{});
  const std::vector<std::string> mgmds = bench->second.MGMdAddresses.value_or(std::vector<std::string>{});
  EXPECT_EQ(std::set<std::string>(mysqlds.begin(), mysqlds.end()), mysqld_hosts);
  ASSERT_EQ(mgmds.size(), 1u);
  EXPECT_NE(mgmds[0].find(hosts.Address(0)), std::string::npos) << mgmds[0];
  const std::string file = configuration::GetString(configuration::AUTOBENCH_CONF);
  for (const char* dir : {"sysbench_single", "sysbench_multi", "dbt2_single", "dbt2_multi"}) {
    SCOPED_TRACE(dir);
    const std::string text = Read(hosts.BenchDir(0) + "/" + dir + "/" + file);
    EXPECT_EQ(Setting(text, "NDB_MGMD_NODES"), Join(mgmds));
    EXPECT_EQ(Setting(text, "SERVER_HOST"),
              detached() ? configuration::GetMySQLdServiceDiscoveryDomain() : Join(mysqlds));
    EXPECT_EQ(Setting(text, "MYSQL_USER"), user);
    EXPECT_EQ(Setting(text, "MYSQL_PASSWORD"), *password);
  }
  EXPECT_EQ(Setting(Read(hosts.BenchDir(0) + "/sysbench_multi/" + file), "SYSBENCH_INSTANCES"),
            std::to_string(mysqlds.size()));

  // Stopped: the MySQL servers are withdrawn from Consul. The container test
  // mode's stop adds fixed pauses of two minutes and its hosts only answer
  // the withdrawal, so only the detached road, where the files move, takes
  // this step.
  if (!detached()) return;
  desired.Id = 2;
  desired.VireloRunning = false;
  road.Desire(desired);
  auto stopped = road.WaitFor(2, ReconciliationState::AT_DESIRED_STATE, kStopLimit);
  ASSERT_TRUE(stopped.ok()) << stopped.error().Text() << road.Tails();
  ASSERT_TRUE(stopped->InternalState && stopped->InternalState->MySQLdConsulStatusPerIp);
  for (int i : {0, kSpare}) {
    auto it = stopped->InternalState->MySQLdConsulStatusPerIp->find(hosts.Address(i));
    ASSERT_NE(it, stopped->InternalState->MySQLdConsulStatusPerIp->end()) << "host " << i;
    EXPECT_EQ(it->second, ConsulStatus::DEREGISTERED) << "host " << i;
  }
  for (int i = 0; i <= kSpare; ++i) {
    for (const char* name : kServiceFiles) {
      EXPECT_FALSE(Exists(hosts.ConsulDir(i) + "/" + name)) << name << " on host " << i;
      EXPECT_TRUE(Exists(hosts.HomeDir(i) + "/" + name)) << name << " on host " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, NewHostRoadTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? std::string("Detached") : std::string("Supervised");
                         });

}  // namespace
}  // namespace merrow::e2e
