// The agent's memory, in two parts (see README.md):
//   BM_AgentIdle         the real agent program, started as the bootstrap
//                        host of a new group (against the management-service
//                        test double), measured once it runs its
//                        reconciliation worker and has idled for 3 s:
//                        resident memory, its own (anonymous) memory and
//                        the mapped files only it maps.
//   BM_ReplicatedWrites  a one-agent replicated state in this process (the
//                        agent's state tracker, Raft node with its own
//                        timings, stores and transport): this process's own
//                        memory once it leads, its growth over 10,000 and
//                        30,000 replicated writes of 1 KB (a user log of
//                        1024 bytes each), and after the snapshot that
//                        follows them, beside the bytes of the entries the
//                        node keeps behind that snapshot; the writes'
//                        latency p50/p99 as well.
// Figures in MiB. The stores lie below $TMPDIR.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/format.h"
#include "base/logger.h"
#include "bench/common/latencies.h"
#include "bench/common/main.h"
#include "configuration/configuration.h"
#include "management_double.h"
#include "raft/settings.h"
#include "state_manager/actions.h"
#include "state_manager/testing/group.h"
#include "testing/eventually.h"
#include "testing/temp_dir.h"

namespace {

using namespace merrow;
using namespace std::chrono_literals;

// kB figures of /proc/<pid>/smaps_rollup.
std::map<std::string, double> Rollup(const std::string& pid) {
  std::map<std::string, double> out;
  std::ifstream in("/proc/" + pid + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream s(line);
    std::string key;
    double kb = 0;
    if (s >> key >> kb) out[key] = kb;
  }
  return out;
}

// MiB. Own memory is the anonymous part: heap, stacks and the written pages
// of the program's and libraries' data. The rest of the resident set is
// mapped program and library files; how much of it counts as private
// depends on what else maps the same files at that moment (and on whether
// a freshly linked program's pages are written back yet), so it is shown
// apart and never part of the own figure.
struct Memory {
  double rss = 0;
  double own = 0;           // anonymous
  double file_private = 0;  // mapped files no other process maps right now
};

Memory MemoryOf(const std::string& pid) {
  auto r = Rollup(pid);
  const double anon = r["Anonymous:"];
  const double privateTotal = r["Private_Clean:"] + r["Private_Dirty:"];
  return {r["Rss:"] / 1024, anon / 1024, std::max(0.0, privateTotal - anon) / 1024};
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

void BM_AgentIdle(benchmark::State& st) {
  const std::string key = "bench-key-never-logged";
  merrow::testing::TempDir dir;
  management_double::ManagementDouble mgmt(key);
  if (!mgmt.Start().ok()) {
    st.SkipWithError("the management-service double did not start");
    return;
  }
  mgmt.SetDocument("all_participating_hosts", R"(["127.0.0.1"])");
  const std::filesystem::path d = dir.path();
  std::filesystem::create_directories(d / "templates");
  std::ofstream(d / "templates/join_brimlake_cluster.sh") << "#!/bin/sh\n";
  const std::string config = d / "config.yaml";
  {
    std::ofstream f(config);
    f << "general:\n  log-level: info\n  brim-service-dir: " << (d / "brim")
      << "\n  agent-running-since-filepath: \"" << (d / "running_since").string()
      << "\"\n  agent-hostname: \"127.0.0.1\"\ntest:\n  detached-from-virelo: true\nhttp:\n  api-key: \"" << key
      << "\"\ngrpc:\n  listen-port: " << FreePort() << "\nleader:\n  is-leader: true\n  cloud-base-endpoint: "
      << mgmt.BaseUrl() << "\ntemplates:\n  source-dir: " << (d / "templates") << "\nmerrow-installation:\n  raft-dir: "
      << (d / "raft") << "\n";
  }
  ::chmod(config.c_str(), 0600);
  const std::string out = d / "stdout";
  for (auto _ : st) {
    pid_t pid = ::fork();
    if (pid == 0) {
      int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::execl(MERROW_BINARY, MERROW_BINARY, "--config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    const bool leads = merrow::testing::Eventually(
        [&] { return ReadFile(out).find("Starting fresh run of reconciliation worker") != std::string::npos; }, 60s,
        100ms);
    if (leads) std::this_thread::sleep_for(3s);
    const Memory m = MemoryOf(std::to_string(pid));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    if (!leads) {
      st.SkipWithError("the agent did not take leadership");
      return;
    }
    st.counters["rss_mib"] = m.rss;
    st.counters["own_mib"] = m.own;
    st.counters["file_private_mib"] = m.file_private;
  }
}
BENCHMARK(BM_AgentIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_ReplicatedWrites(benchmark::State& st) {
  constexpr int kWrites = 30000;
  constexpr int kEarlyWrites = 10000;  // the count the other system's figures are for
  configuration::SetIsUnitTestForTesting(true);
  // The snapshot interval runs on this clock: no snapshot is taken while the
  // writes run (as when they come within one interval), one right after.
  base::FakeClock clock;
  base::LogCapture log(base::LogLevel::Info);
  state_manager::testing::Group::Options options;
  options.agentTimings = true;
  options.raftClock = &clock;
  options.log = log.logger();
  state_manager::testing::Group group(options);
  if (auto s = group.Start(1); !s.ok()) {
    st.SkipWithError(s.error().Text().c_str());
    return;
  }
  state_manager::StateManager& m = group.Manager(1);
  const std::string self = std::to_string(::getpid());
  std::this_thread::sleep_for(3s);
  const Memory idle = MemoryOf(self);
  std::string text(1024, 'x');
  auto write = [&](int i) {
    text.replace(0, 8, base::Sprintf("%08d", i));
    return m.SetUserLog(text);
  };
  Memory early;
  {
    bench::Latencies lat(st);
    for (auto _ : st) {
      for (int i = 0; i < kWrites; ++i) {
        lat.Start();
        base::Status s = write(i);
        lat.Stop();
        if (!s.ok()) {
          st.SkipWithError(s.error().Text().c_str());
          group.Stop();
          return;
        }
        if (i + 1 == kEarlyWrites) early = MemoryOf(self);
      }
    }
  }
  std::this_thread::sleep_for(3s);
  const Memory written = MemoryOf(self);
  // The interval has passed: the next write's apply takes the snapshot.
  clock.Advance(raft::kSnapshotInterval + 1s);
  if (base::Status s = write(kWrites); !s.ok()) {
    st.SkipWithError(s.error().Text().c_str());
    group.Stop();
    return;
  }
  if (!merrow::testing::Eventually([&] { return log.Contains("RAFT: stored snapshot"); }, 30s, 10ms)) {
    st.SkipWithError("no snapshot was taken");
    group.Stop();
    return;
  }
  std::this_thread::sleep_for(3s);
  const Memory snapshotted = MemoryOf(self);
  group.Stop();
  // The entries behind the snapshot stay in memory: the trailing ones (all
  // of them user logs by then), each as the log entry that carries it.
  state_manager::setUserLog payload{text};
  const double entryBytes = static_cast<double>(state_manager::EncodeEntry("setUserLog", &payload)->size());
  const double keptMib = raft::kTrailingLogs * entryBytes / (1024 * 1024);
  st.counters["idle_rss_mib"] = idle.rss;
  st.counters["idle_own_mib"] = idle.own;
  st.counters["growth_own_10k_mib"] = early.own - idle.own;
  st.counters["growth_rss_10k_mib"] = early.rss - idle.rss;
  st.counters["growth_own_30k_mib"] = written.own - idle.own;
  st.counters["after_snapshot_own_mib"] = snapshotted.own;
  st.counters["after_snapshot_growth_own_mib"] = snapshotted.own - idle.own;
  st.counters["kept_entries_mib"] = keptMib;
  st.counters["growth_over_kept"] = (snapshotted.own - idle.own) / keptMib;
}
BENCHMARK(BM_ReplicatedWrites)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

MERROW_BENCHMARK_MAIN()
