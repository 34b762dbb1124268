// Every benchmark's start: the process-wide settings the agent's own start
// makes (grpctools::ConfigureRuntime: the gRPC runtime and Abseil's lock
// graph), so that a benchmark pays what the agent pays and no more, then
// Google Benchmark's flags. Every benchmark program links this (see
// merrow_bench()); a program with a main() of its own calls Init first,
// the others end with MERROW_BENCHMARK_MAIN().
#pragma once

namespace merrow::bench {

// The agent's process-wide runtime settings; for a child process that runs
// no benchmark (Init does this too).
void ConfigureProcess();

// ConfigureProcess, then the benchmark library's flags. False when a flag
// is unknown (it has been reported).
bool Init(int* argc, char** argv);

// Runs the registered benchmarks and shuts the library down.
void RunAll();

}  // namespace merrow::bench

#define MERROW_BENCHMARK_MAIN()                             \
  int main(int argc, char** argv) {                         \
    if (!::merrow::bench::Init(&argc, argv)) return 1;      \
    ::merrow::bench::RunAll();                              \
    return 0;                                               \
  }
