// Texts that the agent carries in itself: the templates of the benchmark
// runner's configuration files (sysbench and DBT2). Their placeholders name
// the members of the Api service's template data (follower_actions/fa_v1/apis).
#pragma once

#include <string_view>

namespace merrow::resources {

// Settings of a sysbench run: software, MySQL servers, NDB nodes, benchmark.
extern const std::string_view AutobenchSysbench;
// Settings of a DBT2 run: the same first settings, then the DBT2 benchmark.
extern const std::string_view AutobenchDbt2;

}  // namespace merrow::resources
