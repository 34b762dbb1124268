// Moved to config_virelo/testing/slots.h; kept so that code written before the move still builds.
#pragma once

#include "config_virelo/testing/slots.h"
