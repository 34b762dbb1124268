// Moved to grpctools/testing/walk.h; kept so that code written before the move still builds.
#pragma once

#include "grpctools/testing/walk.h"
