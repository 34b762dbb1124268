// ParallelFor: a loop over indices on a bounded number of threads, for work
// that is split into many similar parts (the blocks and ranges of an object
// store's upload or download).
#pragma once

#include <cstdint>
#include <functional>

#include "base/context.h"
#include "base/result.h"

namespace merrow::base {

// Runs fn(c, i) for every i in [first, last) on `workers` threads of its own
// (at least one, and no more than there are indices), each taking the next
// index when it has finished one, so that at most `workers` calls run at
// once. Every call gets `c`, a context derived from `ctx` (Background when
// null). The first failure cancels `c`, and indices not yet taken are then
// skipped; that failure is returned. Otherwise, when `ctx` ended meanwhile,
// its error is returned. Returns once every thread has ended, so `fn` may
// use the caller's stack; it must be safe to call from several threads at
// once. When the system starts fewer threads, those do all the work; when
// it starts none, std::system_error is thrown, as std::thread throws it.
Status ParallelFor(const ContextPtr& ctx, int64_t first, int64_t last, int64_t workers,
                   const std::function<Status(const ContextPtr& c, int64_t i)>& fn);

}  // namespace merrow::base
