// The replicated state as its users meet it, on the largest cluster the
// system allows (MaximalPublicState), each beside its yardstick measured in
// the same run:
//   BM_JsonRoundTrip      yardstick of the reads: one encode and one decode
//                         of the state (what a copy through JSON costs);
//   BM_GetState           StateManager::GetState, the copy every reader gets;
//   BM_AreAtDesiredState  StateManager::AreAtDesiredState (a copy taken under
//                         the read lock, the check on the copy);
//   BM_FsyncFloor         yardstick of the write: one small write plus
//                         fdatasync in the directory of the Raft stores;
//   BM_TcpRoundTrip       and one loopback TCP round trip;
//   BM_SetUserLog         one named action written on the leader of three
//                         agents (127.0.0.1 to 127.0.0.3), returning once it
//                         is committed and applied there;
//   BM_SetUserLogDuringCheck  the same while another thread runs
//                         AreAtDesiredState in a loop (its yardstick is
//                         BM_SetUserLog).
// The Raft stores lie below $TMPDIR (else /tmp); point it at a real disk.
#include <benchmark/benchmark.h>

#include <atomic>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "agent_state/testing/maximal_state.h"
#include "base/format.h"
#include "bench/common/latency.h"
#include "bench/common/main.h"
#include "bench/common/raft_bench.h"
#include "configuration/configuration.h"
#include "state_manager/testing/group.h"
#include "testing/temp_dir.h"

namespace {

using namespace merrow;
using merrow::bench::LatencyTimer;
using merrow::bench::ReportLatency;

state_manager::testing::Group* g_group = nullptr;
int g_leader = 0;

const agent_state::PublicState& Maximal() {
  static const agent_state::PublicState s = agent_state::testing::MaximalPublicState();
  return s;
}

void BM_JsonRoundTrip(benchmark::State& st) {
  auto log = base::Logger::NewNop();
  std::vector<double> samples;
  for (auto _ : st) {
    LatencyTimer t(samples);
    auto copy = agent_state::DecodePublicState(*agent_state::EncodePublicState(Maximal()), log);
    benchmark::DoNotOptimize(copy);
  }
  ReportLatency(st, samples);
}
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMillisecond);

void BM_GetState(benchmark::State& st) {
  state_manager::StateManager& m = g_group->Manager(g_leader);
  std::vector<double> samples;
  for (auto _ : st) {
    LatencyTimer t(samples);
    auto copy = m.GetState();
    benchmark::DoNotOptimize(copy);
  }
  ReportLatency(st, samples);
}
BENCHMARK(BM_GetState)->Unit(benchmark::kMillisecond);

void BM_AreAtDesiredState(benchmark::State& st) {
  state_manager::StateManager& m = g_group->Manager(g_leader);
  bool at = false;
  std::vector<double> samples;
  for (auto _ : st) {
    LatencyTimer t(samples);
    at = m.AreAtDesiredState();
    benchmark::DoNotOptimize(at);
  }
  st.counters["at_desired"] = at ? 1 : 0;
  ReportLatency(st, samples);
}
BENCHMARK(BM_AreAtDesiredState)->Unit(benchmark::kMillisecond);

void BM_FsyncFloor(benchmark::State& st) {
  merrow::testing::TempDir dir;
  merrow::bench::FsyncFloor(st, dir.path(), 256);
}
BENCHMARK(BM_FsyncFloor)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_TcpRoundTrip(benchmark::State& st) { merrow::bench::TcpRoundTrip(st); }
BENCHMARK(BM_TcpRoundTrip)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_SetUserLog(benchmark::State& st) {
  state_manager::StateManager& m = g_group->Manager(g_leader);
  merrow::bench::Latencies lat(st);
  merrow::bench::ProcessCpuPerItem cpu(st, "cpu_us_per_write");
  int64_t n = 0;
  for (auto _ : st) {
    std::string text = base::Sprintf("Progress %d%%: reconciling", n++);
    lat.Start();
    base::Status s = m.SetUserLog(text);
    lat.Stop();
    if (!s.ok()) {
      st.SkipWithError(s.error().Text().c_str());
      break;
    }
  }
}
BENCHMARK(BM_SetUserLog)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same write while another thread runs the at-desired check in a loop,
// as the idle leader and the reconciliation worker do; "checks" counts the
// checks that ran during the measurement.
void BM_SetUserLogDuringCheck(benchmark::State& st) {
  state_manager::StateManager& m = g_group->Manager(g_leader);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> checks{0};
  std::thread checker([&] {
    while (!stop.load()) {
      benchmark::DoNotOptimize(m.AreAtDesiredState());
      checks.fetch_add(1);
    }
  });
  {
    merrow::bench::Latencies lat(st);
    int64_t n = 0;
    for (auto _ : st) {
      std::string text = base::Sprintf("Progress %d%%: reconciling during a check", n++);
      lat.Start();
      base::Status s = m.SetUserLog(text);
      lat.Stop();
      if (!s.ok()) {
        st.SkipWithError(s.error().Text().c_str());
        break;
      }
    }
  }
  stop.store(true);
  checker.join();
  st.counters["checks"] = static_cast<double>(checks.load());
}
BENCHMARK(BM_SetUserLogDuringCheck)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  if (!merrow::bench::Init(&argc, argv)) return 1;
  configuration::SetIsUnitTestForTesting(true);
  state_manager::testing::Group::Options options;
  options.agentTimings = true;
  state_manager::testing::Group group(options);
  if (auto s = group.Start(3); !s.ok()) {
    std::cerr << "state_manager_bench: " << s.error().Text() << std::endl;
    return 1;
  }
  // Every agent holds the largest state; the writes go on from there.
  const std::string text = *agent_state::EncodePublicState(Maximal());
  for (int i = 1; i <= 3; ++i) {
    if (auto s = group.Tracker(i).Restore(text); !s.ok()) {
      std::cerr << "state_manager_bench: " << s.error().Text() << std::endl;
      return 1;
    }
  }
  g_group = &group;
  g_leader = group.Leader();
  benchmark::RunSpecifiedBenchmarks();
  group.Stop();
  benchmark::Shutdown();
  return 0;
}
