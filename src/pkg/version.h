// The build values: three texts fixed when the program is built.
#pragma once

#include <string_view>

namespace merrow::pkg {

// The agent version ("1.0"). Every Raft log entry carries it; agents compare
// it to tell their own build from another.
extern const std::string_view BuildVersion;
// The source revision: "dirty-" followed by the 40-digit revision hash.
extern const std::string_view BuildCommitId;
// When the program was built, as `date -u` prints it
// ("Tue Mar  5 14:02:11 UTC 2024").
extern const std::string_view BuildTime;

}  // namespace merrow::pkg
