// The overall limit of a wait of the toolkit (a slot start or stop, a MySQL
// server's readiness), measured on the actor's clock so that waits of hours
// run in virtual time in tests.
//
// A wait ends at its limit only through a status call that fails: every call
// gets a context of its own limit, cut to what is left of the wait's limit;
// a call made once the limit has passed gets a context that has already ended
// and so fails with "context deadline exceeded" without reaching the host.
// The pauses between calls are not cut short by the limit.
#pragma once

#include <algorithm>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace merrow::base_actor {

class WaitLimit {
 public:
  // The limit is `limit` (none when nullopt) or what is left of `parent`'s
  // deadline when the wait begins, whichever is sooner. Cancelling `parent`
  // ends every call of the wait.
  WaitLimit(const base::Clock& clock, base::ContextPtr parent, std::optional<base::Duration> limit)
      : clock_(clock), parent_(std::move(parent)) {
    std::optional<base::Duration> left = parent_->Remaining();
    if (limit && (!left || *limit < *left)) left = limit;
    if (left) deadline_ = clock_.Now() + *left;
  }

  // A context for one call of at most `perCall`.
  base::ContextPtr Call(base::Duration perCall) const {
    base::Duration d = perCall;
    if (deadline_) d = std::clamp<base::Duration>(*deadline_ - clock_.Now(), base::Duration::zero(), perCall);
    return base::Context::WithTimeout(parent_, d);
  }

 private:
  const base::Clock& clock_;
  base::ContextPtr parent_;
  std::optional<base::TimePoint> deadline_;
};

}  // namespace merrow::base_actor
