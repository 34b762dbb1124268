#include "leader_actions/base_actor/parallel.h"

#include <algorithm>
#include <utility>

#include "base/detached.h"
#include "base/format.h"

namespace merrow::base_actor {

void ParallelFuncResults::Put(ParallelFuncResult r) {
  base::MutexLock l(mu_);
  const bool failed = r.Err.has_value();
  items_.push_back(std::move(r));
  // Waking the collector for every success of a large fan-out would cost a
  // switch of threads per host for nothing: it returns only at a failure or
  // once every result is in.
  if (failed || items_.size() >= wake_at_) cv_.notify_all();
}

std::optional<ParallelFuncResult> ParallelFuncResults::Next(const base::ContextPtr& limit, size_t pending) {
  {
    base::MutexLock l(mu_);
    wake_at_ = std::max<size_t>(pending, 1);
  }
  if (!base::WaitOrDone(shared_from_this(), mu_, cv_, limit, [this]() REQUIRES(mu_) { return !items_.empty(); })) return std::nullopt;
  base::MutexLock l(mu_);
  ParallelFuncResult r = std::move(items_.front());
  items_.pop_front();
  return r;
}

base::Status ParallelFunc(const base::LoggerPtr& log, const std::vector<std::string>& ips, const PerHostFunc& f,
                          const base::ContextPtr& limit) {
  if (ips.empty()) {
    log->Infof("No ips to execute parallel function on");
    return base::Ok();
  }
  auto results = std::make_shared<ParallelFuncResults>();
  log->Debugf("Executing function on %d hosts", ips.size());
  // One copy of the function shared by every task, so that it outlives this
  // call when hosts are still running after an early return.
  auto shared = std::make_shared<const PerHostFunc>(f);
  for (const std::string& ip : ips) {
    base::StartPooled("per-host", log, [shared, results, ip] { (*shared)(ip, results); });
  }
  size_t received = 0;
  while (received < ips.size()) {
    std::optional<ParallelFuncResult> r = results->Next(limit, ips.size() - received);
    if (!r) return *limit->Err();
    log->Debugf("Received status update from Node executing func {%s %s}", r->Ip,
                r->Err ? r->Err->Text() : std::string("<nil>"));
    if (r->Err) return base::Errorf("error executing parallel func on ip %s; reason: %w", r->Ip, *r->Err);
    ++received;
    log->Debugf("Responses: %d/%d", received, ips.size());
  }
  log->Debugf("Finished executing func on all Nodes");
  return base::Ok();
}

base::Status Func(const base::LoggerPtr& log, const std::string& ip, const PerHostFunc& f,
                  const base::ContextPtr& limit) {
  return ParallelFunc(log, {ip}, f, limit);
}

}  // namespace merrow::base_actor
