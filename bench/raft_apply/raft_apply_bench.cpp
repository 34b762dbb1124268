// Apply latency of a one-node Raft group, next to the floors it is built on,
// all measured in one run on the same disk:
//   BM_FsyncFloor   one small write plus fdatasync of a file (128 bytes over
//                   the same bytes),
//   BM_AppendFloor  1 KB appended to a file plus fdatasync (the floor the
//                   other Raft system we compare with reports),
//   BM_LogAppend    one entry appended to the log store (one synced commit),
//   BM_RaftApply    one entry applied through the node (Apply returns once
//                   the entry is stored, committed and applied).
// Beside each: p50 and p99 of the wall time, and "cpu_us_per_entry" (or
// "cpu_us_per_op"), the CPU time of the whole process per item (the node's
// loop and writer threads included, which the CPU column leaves out).
// The files go to $MERROW_BENCH_DIR, or "raft_apply_bench.d" in the current
// directory (a build directory is on a real disk; /tmp may be memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "../common/main.h"
#include "raft/log_store.h"
#include "raft/raft_node.h"
#include "../common/raft_bench.h"

namespace {

using merrow::bench::NullMachine;

std::string BenchDir(const std::string& name) { return merrow::bench::BenchDir("raft_apply_bench.d", name); }

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using merrow::raft::RaftNode;

void BM_FsyncFloor(benchmark::State& state) {
  merrow::bench::FsyncFloor(state, BenchDir("fsync"), static_cast<size_t>(state.range(0)));
}
BENCHMARK(BM_FsyncFloor)->Arg(128)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The floor as the other Raft system measures it: 1 KB appended and synced.
void BM_AppendFloor(benchmark::State& state) {
  merrow::bench::FsyncFloor(state, BenchDir("append"), static_cast<size_t>(state.range(0)),
                            merrow::bench::FloorWrite::Append);
}
BENCHMARK(BM_AppendFloor)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LogAppend(benchmark::State& state) {
  auto log = merrow::raft::LogStore::Open(BenchDir("log") + "/logs.dat");
  if (!log.ok()) {
    state.SkipWithError(log.error().Text().c_str());
    return;
  }
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  uint64_t index = 1;
  merrow::bench::Latencies lat(state);
  merrow::bench::ProcessCpuPerItem cpu(state);
  for (auto _ : state) {
    lat.Start();
    if (!(*log)->Append(index++, {merrow::raft::StoredEntry{1, 1, data}}).ok()) {
      state.SkipWithError("append failed");
      break;
    }
    lat.Stop();
  }
}
BENCHMARK(BM_LogAppend)->Arg(128)->Arg(1024)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RaftApply(benchmark::State& state) {
  std::string dir = BenchDir("node");
  merrow::raft::NodeStores stores;
  auto log = merrow::raft::LogStore::Open(dir + "/logs.dat");
  auto stable = merrow::raft::StableStore::Open(dir + "/stable.dat");
  auto snaps = merrow::raft::FileSnapshotStore::Create(dir, merrow::raft::kRetainSnapshots);
  if (!log.ok() || !stable.ok() || !snaps.ok()) {
    state.SkipWithError("cannot open the stores");
    return;
  }
  stores.log = std::move(*log);
  stores.stable = std::move(*stable);
  stores.snapshots = std::move(*snaps);
  merrow::raft::NodeOptions options;
  options.server_id = "bench-host";
  options.address = "bench-host:8080";
  options.clock = &merrow::base::RealClock();
  NullMachine sm;
  auto node = RaftNode::Create(options, &sm, std::move(stores), nullptr);
  if (!node.ok() ||
      !(*node)->Bootstrap({{merrow::raft::ServerSuffrage::Voter, options.server_id, options.address}}).ok() ||
      !(*node)->Start().ok() || !(*node)->LeaderCh().ReceiveFor(5s).value_or(false)) {
    state.SkipWithError("the node did not start as leader");
    return;
  }
  std::string entry(static_cast<size_t>(state.range(0)), 'x');
  merrow::bench::Latencies lat(state);
  merrow::bench::ProcessCpuPerItem cpu(state);
  for (auto _ : state) {
    lat.Start();
    auto applied = (*node)->Apply(entry, 5s);
    if (!applied.ok()) {
      state.SkipWithError(applied.error().Text().c_str());
      break;
    }
    lat.Stop();
  }
  (void)(*node)->Shutdown();
}
BENCHMARK(BM_RaftApply)->Arg(128)->Arg(1024)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

MERROW_BENCHMARK_MAIN()
