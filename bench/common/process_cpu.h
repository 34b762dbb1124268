// The CPU time of the whole process (every thread: the Raft loops, writers,
// gRPC's threads; getrusage RUSAGE_SELF), per item, as a counter beside the
// wall time. Google Benchmark's own CPU column counts only the thread that
// runs the benchmark loop, which for a write handed to other threads is a
// small part of its cost.
//
//   ProcessCpuPerItem cpu(state, "cpu_us_per_entry");
//   for (auto _ : state) { ... }
//   // destroyed after the loop: reports the process's CPU / items
//
// With several benchmark threads, only thread 0 measures: from before the
// loop's start (all threads start together) to after its end (all threads
// end together), divided by the items of all threads (iterations times
// threads unless `items` is given).
#pragma once

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <string>

namespace merrow::bench {

// User plus system CPU of this process so far, in microseconds.
inline double ProcessCpuUs() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + static_cast<double>(t.tv_usec); };
  return us(ru.ru_utime) + us(ru.ru_stime);
}

class ProcessCpuPerItem {
 public:
  explicit ProcessCpuPerItem(benchmark::State& state, std::string name = "cpu_us_per_entry")
      : state_(state), name_(std::move(name)), measuring_(state.thread_index() == 0),
        start_(measuring_ ? ProcessCpuUs() : 0) {}
  ~ProcessCpuPerItem() {
    if (!measuring_) return;
    const double items = static_cast<double>(state_.iterations()) * state_.threads();
    if (items > 0) state_.counters[name_] = (ProcessCpuUs() - start_) / items;
  }
  ProcessCpuPerItem(const ProcessCpuPerItem&) = delete;
  ProcessCpuPerItem& operator=(const ProcessCpuPerItem&) = delete;

 private:
  benchmark::State& state_;
  std::string name_;
  bool measuring_;
  double start_;
};

}  // namespace merrow::bench
