// One pass of each of the leader's polls over scripted followers:
//   BM_AgentPoll/N         PollAllAgentsInfo over N hosts;
//   BM_VersionPoll/N       GetVireloVersions of N hosts;
//   BM_AvailabilityPoll/N  AssertDesiredVmsAvailability over N hosts;
// for N = 1, 50 and 200, on a one-agent group on 127.0.0.1 (every dial
// writes the host's reachability through it) with the followers on
// 127.0.0.2 and up. The followers run in a child process (this program
// started again with --serve-followers=N), so that the leader's CPU time
// is counted apart from theirs. Per pass: wall time (p50, p99 and mean),
// CPU time per host ("cpu_ms_per_host", the leader process's CPU over the
// whole loop, trailing work of a pass included; "follower_cpu_ms_per_host",
// the same for the followers' process, counted by the kernel in 10 ms
// ticks), the threads when idle (before the first pass of the program, once
// one call to a follower has started the threads that gRPC keeps from its
// first connection on, as a running agent has them) and at a pass's peak,
// and how long after the last pass the thread count took to get back to
// its idle count ("threads_settle_s", at most 10 s; "threads_after", the
// count then; "threads_at_3s", the count 3 s after the last pass).
// Yardsticks of the same run: one fsync and one loopback round trip (each
// dial waits for one replicated entry).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_state/testing/cluster_fixture.h"
#include "bench/common/latencies.h"
#include "bench/common/main.h"
#include "bench/common/raft_bench.h"
#include "configuration/configuration.h"
#include "follower_actions/fa_v1/client.h"
#include "grpctools/client.h"
#include "leader_actions/base_actor/base_actor.h"
#include "leader_actions/base_actor/testing/fake_followers.h"
#include "leader_actions/base_actor/testing/parts.h"
#include "raft/testing/cluster.h"
#include "state_manager/testing/group.h"
#include "testing/temp_dir.h"

extern char** environ;

namespace {

using namespace merrow;
using agent_state::testing::ClusterFixture;
using agent_state::testing::VireloInstallation;

constexpr int kMaxHosts = 200;

state_manager::testing::Group* g_group = nullptr;
std::shared_ptr<state_manager::StateManager> g_manager;
std::shared_ptr<base_actor::BaseActor> g_actor;
int g_stored = -1;  // the number of hosts the stored state holds
int g_idle_threads = 0;  // the leader's threads before the first pass
pid_t g_followers = 0;   // the followers' process

std::string Host(int i) { return raft::testing::LoopbackHost(2 + i); }

double ProcessCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The CPU time of process `pid` so far (user and system), from the kernel's
// accounting in ticks.
double OtherProcessCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string f;
  double ticks = 0;
  // The fields after the name start with the state; utime and stime are
  // the 12th and 13th of them.
  for (int i = 0; i < 13 && fields >> f; ++i) {
    if (i >= 11) ticks += std::stod(f);
  }
  return ticks * 1e3 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

int Threads() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return 0;
}

double ThreadCpuMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Samples the thread count every millisecond until stopped; keeps the peak
// and its own CPU time, which is not the leader's.
class ThreadPeak {
 public:
  ThreadPeak() : sampler_([this] {
      while (!stop_.load()) {
        int n = Threads();
        if (n > peak_.load()) peak_.store(n);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      own_cpu_ms_.store(ThreadCpuMs());
    }) {}
  ~ThreadPeak() { Stop(); }
  int Stop() {
    stop_.store(true);
    if (sampler_.joinable()) sampler_.join();
    return peak_.load();
  }
  double OwnCpuMs() const { return own_cpu_ms_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::atomic<double> own_cpu_ms_{0};
  std::thread sampler_;
};

// The replicated state with `n` managed hosts, all with available agents.
bool StoreHosts(int n, benchmark::State& st) {
  if (g_stored == n) return true;
  ClusterFixture f;
  for (int i = 0; i < n; ++i) {
    f.Host(base::Sprintf("vm-%03d", i), Host(i), VireloInstallation::NDB_API, agent_state::testing::kZoneA);
  }
  f.desired().NumTotalMysqldSlots = 10;  // enough for a first start
  f.desired().NumTotalApiSlots = 16;
  f.desired().Id = 10 + n;
  for (base::Status s : {g_manager->SetStateNil(), g_manager->SetNewDesiredState(f.desired()),
                         g_manager->SetInternalState(f.internal())}) {
    if (!s.ok()) {
      st.SkipWithError(s.error().Text().c_str());
      return false;
    }
  }
  g_stored = n;
  return true;
}

template <class Pass>
void RunPasses(benchmark::State& st, Pass pass) {
  const int n = static_cast<int>(st.range(0));
  if (!StoreHosts(n, st)) return;
  std::vector<std::string> ips;
  for (int i = 0; i < n; ++i) ips.push_back(Host(i));
  const int before = g_idle_threads;
  int peak = 0;
  int64_t passes = 0;
  const double cpu0 = ProcessCpuMs();
  const double followersCpu0 = OtherProcessCpuMs(g_followers);
  double samplerCpu = 0;
  {
    bench::Latencies lat(st);
    for (auto _ : st) {
      ThreadPeak threads;
      lat.Start();
      base::Status s = pass(ips);
      lat.Stop();
      peak = std::max(peak, threads.Stop());
      samplerCpu += threads.OwnCpuMs();
      if (!s.ok()) {
        st.SkipWithError(s.error().Text().c_str());
        break;
      }
      ++passes;
    }
  }
  const double cpu = ProcessCpuMs() - cpu0 - samplerCpu;
  const double followersCpu = OtherProcessCpuMs(g_followers) - followersCpu0;
  // How long the leader takes to get back to its thread count of before the
  // first pass of the program (given up after 10 s), and where it stands
  // then.
  const auto last = std::chrono::steady_clock::now();
  int now = Threads();
  int at3s = -1;
  while (now > before && std::chrono::steady_clock::now() - last < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = Threads();
    if (at3s < 0 && std::chrono::steady_clock::now() - last >= std::chrono::seconds(3)) at3s = now;
  }
  if (at3s < 0) at3s = now;
  if (passes > 0) {
    st.counters["cpu_ms_per_host"] = cpu / static_cast<double>(passes * n);
    st.counters["follower_cpu_ms_per_host"] = followersCpu / static_cast<double>(passes * n);
  }
  st.counters["threads_before"] = before;
  st.counters["threads_peak"] = peak;
  st.counters["threads_after"] = now;
  st.counters["threads_at_3s"] = at3s;
  st.counters["threads_settle_s"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - last).count();
}

void BM_AgentPoll(benchmark::State& st) {
  RunPasses(st, [](const std::vector<std::string>&) -> base::Status {
    auto r = g_actor->PollAllAgentsInfo();
    if (!r.ok()) return r.error();
    for (const auto& [ip, info] : *r) {
      if (!info.Available) return base::Errorf("agent %s did not answer", ip);
    }
    return base::Ok();
  });
}
BENCHMARK(BM_AgentPoll)->Arg(1)->Arg(50)->Arg(200)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_VersionPoll(benchmark::State& st) {
  RunPasses(st, [](const std::vector<std::string>& ips) -> base::Status {
    auto r = g_actor->GetVireloVersions(ips);
    if (!r.ok()) return r.error();
    return base::Ok();
  });
}
BENCHMARK(BM_VersionPoll)->Arg(1)->Arg(50)->Arg(200)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AvailabilityPoll(benchmark::State& st) {
  RunPasses(st, [](const std::vector<std::string>&) { return g_actor->AssertDesiredVmsAvailability(); });
}
BENCHMARK(BM_AvailabilityPoll)->Arg(1)->Arg(50)->Arg(200)->MinTime(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_FsyncFloor(benchmark::State& st) {
  merrow::testing::TempDir dir;
  bench::FsyncFloor(st, dir.path(), 256);
}
BENCHMARK(BM_FsyncFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TcpRoundTrip(benchmark::State& st) { bench::TcpRoundTrip(st); }
BENCHMARK(BM_TcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The child: serves `n` scripted followers until its standard input closes.
int ServeFollowers(int n, const std::string& port, const std::string& key) {
  configuration::SetIsUnitTestForTesting(true);
  configuration::Set(configuration::GRPC_LISTEN_PORT, port);
  configuration::Set(configuration::API_KEY, key);
  base_actor::testing::FakeFollowers followers;
  for (int i = 0; i < n; ++i) followers.Start(2 + i);
  std::cout << "ready" << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  followers.Stop();
  std::_Exit(0);
}

// Starts the child; returns its pid and the write end of its standard input
// (closing it ends the child), once it reports ready.
bool StartFollowers(int n, pid_t& pid, int& input) {
  int in[2], out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) return false;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string a1 = "--serve-followers=" + std::to_string(n);
  std::string a2 = "--port=" + configuration::GetString(configuration::GRPC_LISTEN_PORT);
  std::string a3 = "--key=" + configuration::GetString(configuration::API_KEY);
  char* argv[] = {const_cast<char*>("fanout_bench"), a1.data(), a2.data(), a3.data(), nullptr};
  int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) return false;
  input = in[1];
  std::string got;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') got.push_back(c);
  ::close(out[0]);
  return got == "ready";
}

std::string Arg(int argc, char** argv, const char* name) {
  const size_t len = std::strlen(name);
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], name, len) == 0) return argv[i] + len;
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  if (std::string n = Arg(argc, argv, "--serve-followers="); !n.empty()) {
    bench::ConfigureProcess();
    return ServeFollowers(std::stoi(n), Arg(argc, argv, "--port="), Arg(argc, argv, "--key="));
  }
  if (!bench::Init(&argc, argv)) return 1;
  configuration::SetIsUnitTestForTesting(true);
  state_manager::testing::Group::Options options;
  options.agentTimings = true;
  state_manager::testing::Group group(options);
  if (auto s = group.Start(1); !s.ok()) {
    std::cerr << "fanout_bench: " << s.error().Text() << std::endl;
    return 1;
  }
  pid_t child = 0;
  int input = -1;
  if (!StartFollowers(kMaxHosts, child, input)) {
    std::cerr << "fanout_bench: the followers did not start" << std::endl;
    return 1;
  }
  g_group = &group;
  g_followers = child;
  g_manager = group.SharedManager(1);
  g_actor = std::make_shared<base_actor::BaseActor>(
      base_actor::testing::TestParts(base::Logger::NewNop(), g_manager, true, base::RealClock(), base::RealSleeper()));
  // One call, so that gRPC's own threads are there before the idle count.
  if (auto conn = grpctools::CreateAuthenticatedGrpcConn(Host(0), nullptr); conn.ok()) {
    (void)merrow::fa_v1::NewClusterClient(*conn)->Ping(base::Context::WithTimeout(base::Context::Background(),
                                                                          std::chrono::seconds(3)),
                                               {});
  } else {
    std::cerr << "fanout_bench: " << conn.error().Text() << std::endl;
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  g_idle_threads = Threads();
  benchmark::RunSpecifiedBenchmarks();
  ::close(input);
  int status = 0;
  ::waitpid(child, &status, 0);
  g_actor.reset();
  g_manager.reset();
  group.Stop();
  benchmark::Shutdown();
  return 0;
}
