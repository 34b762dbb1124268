// Per-iteration latency of a benchmark loop: p50, p99 and mean in
// milliseconds as counters beside Google Benchmark's own mean.
//
//   for (auto _ : st) { LatencyTimer t(samples); ...work... }
//   ReportLatency(st, samples);
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <numeric>
#include <vector>

namespace merrow::bench {

class LatencyTimer {
 public:
  explicit LatencyTimer(std::vector<double>& samples)
      : samples_(samples), start_(std::chrono::steady_clock::now()) {}
  ~LatencyTimer() {
    samples_.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start_).count());
  }
  LatencyTimer(const LatencyTimer&) = delete;
  LatencyTimer& operator=(const LatencyTimer&) = delete;

 private:
  std::vector<double>& samples_;
  std::chrono::steady_clock::time_point start_;
};

inline void ReportLatency(benchmark::State& st, std::vector<double> samples) {
  if (samples.empty()) return;
  std::sort(samples.begin(), samples.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(samples.size() - 1) + 0.5);
    return samples[std::min(i, samples.size() - 1)];
  };
  st.counters["p50_ms"] = at(0.50);
  st.counters["p99_ms"] = at(0.99);
  st.counters["mean_ms"] = std::accumulate(samples.begin(), samples.end(), 0.0) / static_cast<double>(samples.size());
}

}  // namespace merrow::bench
