// Pieces shared by the Raft benchmarks: a scratch directory per measurement,
// a state machine that does nothing, and the fsync floor they are weighed
// against.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "latencies.h"
#include "raft/state_machine.h"

namespace merrow::bench {

// A fresh directory `name` below $MERROW_BENCH_DIR, or below `fallback` in the
// working directory.
inline std::string BenchDir(const std::string& fallback, const std::string& name) {
  namespace fs = std::filesystem;
  const char* base = std::getenv("MERROW_BENCH_DIR");
  fs::path dir = fs::path(base != nullptr && *base ? base : fallback) / name;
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

// One write of `bytes` bytes plus fdatasync per iteration, on a file in `dir`.
inline void FsyncFloor(benchmark::State& state, const std::string& dir, size_t bytes) {
  std::string path = dir + "/floor.dat";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  std::string data(bytes, 'x');
  Latencies lat(state);
  for (auto _ : state) {
    lat.Start();
    if (::pwrite(fd, data.data(), data.size(), 0) != static_cast<ssize_t>(data.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or sync failed");
      break;
    }
    lat.Stop();
  }
  ::close(fd);
}

}  // namespace merrow::bench
