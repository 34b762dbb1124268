#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "base/mutex.h"

namespace merrow::base {

Status ParallelFor(const ContextPtr& ctx, int64_t first, int64_t last, int64_t workers,
                   const std::function<Status(const ContextPtr& c, int64_t i)>& fn) {
  const ContextPtr child = Context::WithCancel(ctx ? ctx : Context::Background());
  std::atomic<int64_t> next{first};
  Mutex mu;
  std::optional<Error> failure;
  auto worker = [&] {
    for (;;) {
      const int64_t i = next.fetch_add(1);
      if (i >= last || child->Done()) return;
      Status st = fn(child, i);
      if (!st.ok()) {
        MutexLock lock(mu);
        if (!failure) failure = st.error();
        child->Cancel();
        return;
      }
    }
  };
  const int64_t n = std::min(std::max<int64_t>(1, workers), std::max<int64_t>(1, last - first));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int64_t t = 0; t < n; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      if (threads.empty()) throw;
      break;  // fewer threads: every index is still taken by one of them
    }
  }
  for (auto& t : threads) t.join();
  if (failure) return *failure;
  if (ctx && ctx->Done()) return *ctx->Err();
  return Ok();
}

}  // namespace merrow::base
