// Pieces shared by the Raft benchmarks: a scratch directory per measurement,
// a state machine that does nothing, and the fsync floor they are weighed
// against: one fsync and one loopback round trip. Two floors are measured:
// ours of old (128 bytes rewritten and synced, a 64-byte echo) and the one
// the other Raft system we compare with reports (1 KB appended and synced, a
// 1 KB echo), so that "times the floor" figures can be set side by side.
#pragma once

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "latencies.h"
#include "process_cpu.h"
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

// How the floor writes: over the same bytes each time (the file keeps its
// size), or appended at the end (the file grows, so that the sync also
// writes its new size, as a log that appends does).
enum class FloorWrite { Rewrite, Append };

// One write of `bytes` bytes plus fdatasync per iteration, on a file in `dir`.
inline void FsyncFloor(benchmark::State& state, const std::string& dir, size_t bytes,
                       FloorWrite how = FloorWrite::Rewrite) {
  std::string path = dir + "/floor.dat";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    state.SkipWithError("cannot create the file");
    return;
  }
  std::string data(bytes, 'x');
  off_t at = 0;
  Latencies lat(state);
  ProcessCpuPerItem cpu(state, "cpu_us_per_op");
  for (auto _ : state) {
    lat.Start();
    if (::pwrite(fd, data.data(), data.size(), at) != static_cast<ssize_t>(data.size()) || ::fdatasync(fd) != 0) {
      state.SkipWithError("write or sync failed");
      break;
    }
    lat.Stop();
    if (how == FloorWrite::Append) at += static_cast<off_t>(data.size());
  }
  ::close(fd);
}

// `bytes` bytes (64 unless given) there and back over a loopback TCP
// connection per iteration.
inline void TcpRoundTrip(benchmark::State& state, size_t bytes = 64) {
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 1) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    state.SkipWithError("cannot listen");
    return;
  }
  std::thread echo([lfd, bytes] {
    int c = ::accept(lfd, nullptr, nullptr);
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> buf(bytes);
    for (;;) {
      ssize_t n = ::recv(c, buf.data(), buf.size(), MSG_WAITALL);
      if (n <= 0 || ::send(c, buf.data(), static_cast<size_t>(n), 0) != n) break;
    }
    ::close(c);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    state.SkipWithError("cannot connect");
  } else {
    std::vector<char> buf(bytes);
    const auto n = static_cast<ssize_t>(buf.size());
    Latencies lat(state);
    ProcessCpuPerItem cpu(state, "cpu_us_per_op");
    for (auto _ : state) {
      lat.Start();
      if (::send(fd, buf.data(), buf.size(), 0) != n || ::recv(fd, buf.data(), buf.size(), MSG_WAITALL) != n) {
        state.SkipWithError("round trip failed");
        break;
      }
      lat.Stop();
    }
  }
  ::close(fd);
  echo.join();
  ::close(lfd);
}

}  // namespace merrow::bench
