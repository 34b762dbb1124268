// Moved to raft_api/testing/agents.h; kept so that code written before the move still builds.
#pragma once

#include "raft_api/testing/agents.h"
