// The largest public state the system allows, for benchmarks: 64 data-node,
// 2 management, 128 MySQL-server and 60 API slots, 200 managed hosts with
// their agents, 100 backups (desired and taken), every per-slot and per-host
// map filled, every slot started. For tests and benchmarks only.
#pragma once

#include "agent_state/state.h"
#include "base/logger.h"

namespace merrow::agent_state::testing {

PublicState MaximalPublicState(base::LoggerPtr log = nullptr);

}  // namespace merrow::agent_state::testing
