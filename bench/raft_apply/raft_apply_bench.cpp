// Apply latency of a one-node Raft group, next to the floors it is built on,
// all measured in one run on the same disk:
//   BM_FsyncFloor   one small write plus fdatasync of a file,
//   BM_LogAppend    one entry appended to the LMDB log (one synced commit),
//   BM_RaftApply    one entry applied through the node (Apply returns once
//                   the entry is stored, committed and applied).
// The files go to $MERROW_BENCH_DIR, or "raft_apply_bench.d" in the current
// directory (a build directory is on a real disk; /tmp may be memory).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "raft/log_store.h"
#include "raft/raft_node.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using merrow::raft::RaftNode;

std::string BenchDir(const std::string& name) {
  const char* base = std::getenv("MERROW_BENCH_DIR");
  fs::path dir = fs::path(base != nullptr && *base ? base : "raft_apply_bench.d") / name;
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}

class NullMachine : public merrow::raft::StateMachine {
 public:
  merrow::base::Result<std::string> Apply(std::string_view) override { return std::string(); }
  merrow::base::Result<std::string> Snapshot() override { return std::string(); }
  merrow::base::Status Restore(std::string_view) override { return merrow::base::Ok(); }
};

void BM_FsyncFloor(benchmark::State& state) {
  std::string path = BenchDir("fsync") + "/floor.dat";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or sync failed");
      break;
    }
  }
  ::close(fd);
}
BENCHMARK(BM_FsyncFloor)->Arg(128)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LogAppend(benchmark::State& state) {
  auto log = merrow::raft::LogStore::Open(BenchDir("log") + "/logs.dat");
  if (!log.ok()) {
    state.SkipWithError(log.error().Text().c_str());
    return;
  }
  std::string data(static_cast<size_t>(state.range(0)), 'x');
  uint64_t index = 1;
  for (auto _ : state) {
    if (!(*log)->Append(index++, {merrow::raft::StoredEntry{1, 1, data}}).ok()) {
      state.SkipWithError("append failed");
      break;
    }
  }
}
BENCHMARK(BM_LogAppend)->Arg(128)->UseRealTime()->Unit(benchmark::kMicrosecond);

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
  NullMachine sm;
  auto node = RaftNode::Create(options, &sm, std::move(stores), nullptr);
  if (!node.ok() ||
      !(*node)->Bootstrap({{merrow::raft::ServerSuffrage::Voter, options.server_id, options.address}}).ok() ||
      !(*node)->Start().ok() || !(*node)->LeaderCh().ReceiveFor(5s).value_or(false)) {
    state.SkipWithError("the node did not start as leader");
    return;
  }
  std::string entry(static_cast<size_t>(state.range(0)), 'x');
  for (auto _ : state) {
    auto applied = (*node)->Apply(entry, 5s);
    if (!applied.ok()) {
      state.SkipWithError(applied.error().Text().c_str());
      break;
    }
  }
  (void)(*node)->Shutdown();
}
BENCHMARK(BM_RaftApply)->Arg(128)->Arg(4096)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
