#include "pkg/version.h"

#ifndef MERROW_BUILD_VERSION
#error "MERROW_BUILD_VERSION must be defined by the build"
#endif
#ifndef MERROW_BUILD_COMMIT_ID
#error "MERROW_BUILD_COMMIT_ID must be defined by the build"
#endif
#ifndef MERROW_BUILD_TIME
#error "MERROW_BUILD_TIME must be defined by the build"
#endif

namespace merrow::pkg {

// Constant-initialised, so usable from any static initialiser.
constinit const std::string_view BuildVersion = MERROW_BUILD_VERSION;
constinit const std::string_view BuildCommitId = MERROW_BUILD_COMMIT_ID;
constinit const std::string_view BuildTime = MERROW_BUILD_TIME;

}  // namespace merrow::pkg
