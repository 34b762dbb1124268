// Test support: the parts of a BaseActor for a test. The test gives the
// logger, the state manager and the time; the walk never ends, the sinks are
// the real factory's and the resolver is the host's, as in the agent. A test
// that fakes sinks or discovery replaces those fields before it builds the
// object:
//
//   BaseActor::Parts parts = base_actor::testing::TestParts(log, manager, true, clock_, sleeper_);
//   parts.resolve = [](const std::string&) { ... };
//   auto actor = std::make_shared<BaseActor>(std::move(parts));
#pragma once

#include <memory>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/logger.h"
#include "leader_actions/base_actor/base_actor.h"
#include "sinks/sink_factory.h"
#include "utils/host.h"

namespace merrow::base_actor::testing {

inline BaseActor::Parts TestParts(base::LoggerPtr log, std::shared_ptr<state_manager::StateManager> stateManager,
                                  bool reconciliation, base::Clock& clock, base::Sleeper& sleeper) {
  return BaseActor::Parts{.log = std::move(log),
                          .stateManager = std::move(stateManager),
                          .reconciliation = reconciliation,
                          .walk = base::Context::Background(),
                          .clock = clock,
                          .sleeper = sleeper,
                          .sinks = std::make_shared<sinks::BackupSinkFactory>(base::RealClock(), base::RealSleeper()),
                          .resolve = utils::ResolveHost};
}

}  // namespace merrow::base_actor::testing
