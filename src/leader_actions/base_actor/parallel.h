// The fan-out of one per-host function over many hosts (ParallelFunc, Func)
// that every leader actor uses.
//
// A fan-out may return before every host has finished (the first error, or
// the end of its limit). The hosts still running keep going to their own end:
// their function, its captures and the result queue are shared by the tasks,
// and the queue has room for one result per host, so a late result never
// blocks its task and is simply dropped with the queue.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
#include "base/mutex.h"
#include "base/result.h"

namespace merrow::base_actor {

// One host's outcome in a fan-out.
struct ParallelFuncResult {
  std::string Ip;
  std::optional<base::Error> Err;  // empty on success
};

// Results of one fan-out. Put never blocks: the queue is sized for one result
// per host when it is made, and a result beyond that is kept all the same.
class ParallelFuncResults : public std::enable_shared_from_this<ParallelFuncResults> {
 public:
  void Put(ParallelFuncResult r);
  // The next result, or nullopt when `limit` ended first. A collector that
  // waits for `pending` more results is woken by a failed one at once, by
  // successful ones only when all of them are in.
  std::optional<ParallelFuncResult> Next(const base::ContextPtr& limit, size_t pending = 1);

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<ParallelFuncResult> items_ GUARDED_BY(mu_);
  size_t wake_at_ GUARDED_BY(mu_) = 1;  // the queue length at which a waiting collector is woken
};

// Must put exactly one result for its host into the queue on every path.
using PerHostFunc = std::function<void(const std::string& ip, const std::shared_ptr<ParallelFuncResults>& results)>;

// Runs `f` once per entry of `ips` (repeated hosts each get their own task),
// all at once, and waits for every result or the end of `limit`. The first
// failed host ends the wait with "error executing parallel func on ip %s;
// reason: %w"; the end of the limit with the limit's own error.
base::Status ParallelFunc(const base::LoggerPtr& log, const std::vector<std::string>& ips, const PerHostFunc& f,
                          const base::ContextPtr& limit);
// ParallelFunc with the single host.
base::Status Func(const base::LoggerPtr& log, const std::string& ip, const PerHostFunc& f,
                  const base::ContextPtr& limit);

}  // namespace merrow::base_actor
