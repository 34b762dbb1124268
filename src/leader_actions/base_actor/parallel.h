// The fan-out of one per-host function over many hosts (ParallelFunc, Func)
// and the host-by-host walk (SerialFunc) that every leader actor uses.
//
// A fan-out may return before every host has finished (the first error, or
// the end of its limit). The hosts still running keep going to their own end:
// their function, its captures and the result queue are shared by the tasks,
// and the queue has room for one result per host, so a late result never
// blocks its task and is simply dropped with the queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/logger.h"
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
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<ParallelFuncResult> items_;
  size_t wake_at_ = 1;  // the queue length at which a waiting collector is woken
};

// Errors of one SerialFunc step: Put never blocks either.
class SerialFuncErrors : public std::enable_shared_from_this<SerialFuncErrors> {
 public:
  void Put(std::optional<base::Error> err);
  // The value put, or nullopt (outer) when `limit` ended first.
  std::optional<std::optional<base::Error>> Next(const base::ContextPtr& limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::optional<base::Error>> items_;
};

// Must put exactly one result for its host into the queue on every path.
using PerHostFunc = std::function<void(const std::string& ip, const std::shared_ptr<ParallelFuncResults>& results)>;
// Must put exactly one value (empty on success) into the queue on every path.
using SerialHostFunc = std::function<void(const std::string& ip, const std::shared_ptr<SerialFuncErrors>& errors)>;

// Runs `f` once per entry of `ips` (repeated hosts each get their own task),
// all at once, and waits for every result or the end of `limit`. The first
// failed host ends the wait with "error executing parallel func on ip %s;
// reason: %w"; the end of the limit with the limit's own error.
base::Status ParallelFunc(const base::LoggerPtr& log, const std::vector<std::string>& ips, const PerHostFunc& f,
                          const base::ContextPtr& limit);
// ParallelFunc with the single host.
base::Status Func(const base::LoggerPtr& log, const std::string& ip, const PerHostFunc& f,
                  const base::ContextPtr& limit);
// Runs `f` host after host, each under a fresh limit of `perHost`.
base::Status SerialFunc(const std::vector<std::string>& ips, const SerialHostFunc& f, base::Duration perHost);

}  // namespace merrow::base_actor
