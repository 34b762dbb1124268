// Moved to utils/testing/files.h; kept so that code written before the move still builds.
#pragma once

#include "utils/testing/files.h"
