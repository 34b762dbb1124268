#include "main.h"

#include <benchmark/benchmark.h>

#include "grpctools/client.h"

namespace merrow::bench {

void ConfigureProcess() { grpctools::ConfigureRuntime(); }

bool Init(int* argc, char** argv) {
  ConfigureProcess();
  benchmark::Initialize(argc, argv);
  return !benchmark::ReportUnrecognizedArguments(*argc, argv);
}

void RunAll() {
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
}

}  // namespace merrow::bench
