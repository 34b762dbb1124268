// The at-desired check and one slot planning on the largest cluster the
// system allows (see MaximalPublicState), with the JSON round trip of the same
// state (what every reader's deep copy costs) as the yardstick of the run.
// The leader runs the check after every reconciliation run and observation
// pass, and planning in every slot actor.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "agent_state/state.h"
#include "agent_state/testing/maximal_state.h"
#include "base/logger.h"
#include "bench/common/latency.h"
#include "bench/common/main.h"

namespace {

using namespace merrow;
using namespace merrow::agent_state;
using merrow::bench::LatencyTimer;
using merrow::bench::ReportLatency;

const PublicState& State() {
  static const PublicState s = testing::MaximalPublicState();
  return s;
}

// Yardstick: one encode plus one decode of the same state.
void BM_JsonRoundTrip(benchmark::State& st) {
  const PublicState& s = State();
  auto log = base::Logger::NewNop();
  std::vector<double> samples;
  for (auto _ : st) {
    LatencyTimer t(samples);
    auto copy = DecodePublicState(*EncodePublicState(s), log);
    benchmark::DoNotOptimize(copy);
  }
  ReportLatency(st, samples);
}
BENCHMARK(BM_JsonRoundTrip)->Unit(benchmark::kMillisecond);

void BM_AreAtDesiredState(benchmark::State& st) {
  const PublicState& s = State();
  bool at = false;
  std::vector<double> samples;
  for (auto _ : st) {
    LatencyTimer t(samples);
    at = s.AreAtDesiredState();
    benchmark::DoNotOptimize(at);
  }
  st.counters["at_desired"] = at ? 1 : 0;
  ReportLatency(st, samples);
}
BENCHMARK(BM_AreAtDesiredState)->Unit(benchmark::kMillisecond);

// A plan that moves work: one data node of every node group is reported
// stopped, so planning has to walk every stage for the groups' slots.
void BM_GenerateApplyableSlotChanges(benchmark::State& st) {
  PublicState s = State();
  for (int64_t id = 1; id <= 64; id += 4) (*s.InternalState->SlotLiveInfoPerNodeId)[id].Status = VireloSlotStatus::NOT_CONNECTED;
  size_t changes = 0;
  bool ok = false;
  std::vector<double> samples;
  for (auto _ : st) {
    LatencyTimer t(samples);
    auto plan = s.GenerateApplyableSlotChanges(false, false);
    changes = plan.Changes.size();
    ok = plan.Status.ok();
    benchmark::DoNotOptimize(plan);
  }
  st.counters["changes"] = static_cast<double>(changes);
  st.counters["ok"] = ok ? 1 : 0;
  ReportLatency(st, samples);
}
BENCHMARK(BM_GenerateApplyableSlotChanges)->Unit(benchmark::kMillisecond);

}  // namespace

MERROW_BENCHMARK_MAIN()
