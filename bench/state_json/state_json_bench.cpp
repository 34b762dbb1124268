// Time and size of one JSON encode and one decode of a maximal public state:
// 64 data-node, 2 management, 128 MySQL-server and 60 API slots, 200 managed
// hosts with their agents, 100 backups (desired and taken), every per-slot
// and per-host map filled. The state machine pays this for every snapshot and
// every deep copy a reader takes (a copy is one encode plus one decode).
#include <benchmark/benchmark.h>

#include <string>

#include "../common/main.h"
#include "agent_state/state.h"
#include "agent_state/testing/maximal_state.h"
#include "base/logger.h"

namespace {

using namespace merrow;
using namespace merrow::agent_state;
using testing::MaximalPublicState;

const PublicState& State() {
  static const PublicState s = MaximalPublicState();
  return s;
}

void BM_EncodeMaximalPublicState(benchmark::State& st) {
  const PublicState& s = State();
  size_t bytes = 0;
  for (auto _ : st) {
    auto text = EncodePublicState(s);
    if (!text.ok()) {
      st.SkipWithError(text.error().Text().c_str());
      break;
    }
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  st.counters["json_bytes"] = static_cast<double>(bytes);
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * bytes));
}
BENCHMARK(BM_EncodeMaximalPublicState)->Unit(benchmark::kMillisecond);

void BM_DecodeMaximalPublicState(benchmark::State& st) {
  const std::string text = *EncodePublicState(State());
  auto log = base::Logger::NewNop();
  for (auto _ : st) {
    auto s = DecodePublicState(text, log);
    if (!s.ok()) {
      st.SkipWithError(s.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(s);
  }
  st.counters["json_bytes"] = static_cast<double>(text.size());
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * text.size()));
}
BENCHMARK(BM_DecodeMaximalPublicState)->Unit(benchmark::kMillisecond);

// What a reader's deep copy costs.
void BM_DeepCopyMaximalPublicState(benchmark::State& st) {
  const PublicState& s = State();
  for (auto _ : st) {
    auto copy = s.DeepCopy();
    if (!copy.ok()) {
      st.SkipWithError(copy.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_DeepCopyMaximalPublicState)->Unit(benchmark::kMillisecond);

}  // namespace

MERROW_BENCHMARK_MAIN()
