#include "base/context.h"

#include <algorithm>
#include <map>
#include <utility>

#include "base/detached.h"
#include "base/mutex.h"

namespace merrow::base {

namespace {

// now + d without overflow (TimePoint::max() stands for "never").
TimePoint ContextAddSaturated(TimePoint t, Duration d) {
  if (d <= Duration::zero()) return t;
  if (d > TimePoint::max() - t) return TimePoint::max();
  return t + d;
}

// One thread for the whole process ends contexts when their deadlines pass, so
// that OnDone callbacks run on time even when nobody polls. Never destroyed:
// contexts may end while the process exits.
class ContextDeadlineWatcher {
 public:
  static ContextDeadlineWatcher& Get() {
    static auto* watcher = new ContextDeadlineWatcher();
    return *watcher;
  }

  uint64_t Add(TimePoint deadline, std::weak_ptr<const Context> ctx) {
    base::MutexLock g(mu_);
    if (!started_) {
      StartDetached("ctx-deadlines", nullptr, [this] { Run(); });
      started_ = true;
    }
    const uint64_t id = ++last_id_;
    const bool sooner = due_.empty() || deadline < due_.begin()->first.first;
    due_.emplace(std::make_pair(deadline, id), std::move(ctx));
    if (sooner) cv_.notify_one();
    return id;
  }

  void Remove(TimePoint deadline, uint64_t id) {
    base::MutexLock g(mu_);
    due_.erase({deadline, id});
  }

 private:
  void Run() {
    base::MutexLock l(mu_);
    while (true) {
      if (due_.empty()) {
        cv_.wait(l);
        continue;
      }
      const TimePoint first = due_.begin()->first.first;
      if (std::chrono::steady_clock::now() < first) {
        cv_.wait_until(l, first);
        continue;
      }
      std::vector<std::weak_ptr<const Context>> expired;
      const TimePoint now = std::chrono::steady_clock::now();
      while (!due_.empty() && due_.begin()->first.first <= now) {
        expired.push_back(std::move(due_.begin()->second));
        due_.erase(due_.begin());
      }
      // Contexts are ended (and maybe destroyed) without our lock.
      l.unlock();
      for (auto& weak : expired) {
        if (auto ctx = weak.lock()) ctx->Done();
      }
      expired.clear();
      l.lock();
    }
  }

  base::Mutex mu_;
  base::CondVar cv_;
  bool started_ GUARDED_BY(mu_) = false;
  uint64_t last_id_ GUARDED_BY(mu_) = 0;
  std::map<std::pair<TimePoint, uint64_t>, std::weak_ptr<const Context>> due_ GUARDED_BY(mu_);
};

}  // namespace

ContextPtr Context::Background() {
  // Never destroyed: threads may still hold it while the process exits.
  static const ContextPtr* background = [] {
    auto* c = new ContextPtr(new Context());
    (*c)->background_ = true;
    return c;
  }();
  return *background;
}

ContextPtr Context::WithCancel(const ContextPtr& parent) { return Make(parent, std::nullopt); }

ContextPtr Context::WithDeadline(const ContextPtr& parent, TimePoint deadline) { return Make(parent, deadline); }

ContextPtr Context::WithTimeout(const ContextPtr& parent, Duration timeout) {
  return Make(parent, ContextAddSaturated(std::chrono::steady_clock::now(), timeout));
}

ContextPtr Context::Make(const ContextPtr& parent, std::optional<TimePoint> deadline) {
  ContextPtr c(new Context());
  c->deadline_ = deadline;
  const bool inherited = parent && parent->deadline_ && (!deadline || *parent->deadline_ <= *deadline);
  if (inherited) c->deadline_ = parent->deadline_;
  // The parent's watch covers an inherited deadline: its end reaches us.
  if (deadline && !inherited && *deadline > std::chrono::steady_clock::now()) {
    const uint64_t id = ContextDeadlineWatcher::Get().Add(*deadline, std::weak_ptr<const Context>(c));
    base::MutexLock g(c->mu_);
    if (!c->done_) c->watch_id_ = id;  // else the watcher has dropped it already
  }
  if (!parent || parent->background_) return c;

  c->parent_ = parent;
  std::weak_ptr<Context> weak = c;
  const Context* p = parent.get();
  uint64_t hook = parent->OnDone([weak, p] {
    ContextPtr child = weak.lock();
    if (!child) return;
    bool deadline;
    {
      base::MutexLock g(p->mu_);
      deadline = p->deadline_hit_;
    }
    child->Finish(deadline);
  });
  bool unhook = false;
  {
    base::MutexLock g(c->mu_);
    if (c->done_) unhook = true;  // the parent had ended already
    else c->parent_hook_ = hook;
  }
  if (unhook) parent->RemoveOnDone(hook);
  return c;
}

Context::~Context() {
  if (watch_id_ != 0) ContextDeadlineWatcher::Get().Remove(*deadline_, watch_id_);
  if (parent_ && parent_hook_ != 0) parent_->RemoveOnDone(parent_hook_);
}

void Context::Cancel() {
  if (background_) return;
  Finish(false);
}

void Context::Finish(bool deadline) const {
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks;
  uint64_t hook = 0;
  uint64_t watch = 0;
  {
    base::MutexLock g(mu_);
    if (done_) return;
    done_ = true;
    deadline_hit_ = deadline;
    callbacks.swap(callbacks_);
    hook = parent_hook_;
    parent_hook_ = 0;
    watch = watch_id_;
    watch_id_ = 0;
  }
  cv_.notify_all();
  // An ended context no longer needs to hear from its parent or the watcher.
  if (watch != 0) ContextDeadlineWatcher::Get().Remove(*deadline_, watch);
  if (hook != 0) parent_->RemoveOnDone(hook);
  if (callbacks.empty()) return;
  // A callback may drop the last other reference to this context.
  auto keep = weak_from_this().lock();
  for (auto& cb : callbacks) cb.second();
}

bool Context::DeadlinePassed(base::MutexLock&) const {
  return deadline_ && std::chrono::steady_clock::now() >= *deadline_;
}

bool Context::Done() const {
  base::MutexLock l(mu_);
  if (done_) return true;
  if (!DeadlinePassed(l)) return false;
  l.unlock();
  Finish(true);
  return true;
}

std::optional<Error> Context::Err() const {
  if (!Done()) return std::nullopt;
  bool deadline;
  {
    base::MutexLock g(mu_);
    deadline = deadline_hit_;
  }
  if (deadline) return Error::WithKind(kDeadlineExceeded, DeadlineExceededError{});
  return Error::WithKind(kContextCanceled, ContextCanceledError{});
}

std::optional<Duration> Context::Remaining() const {
  if (!deadline_) return std::nullopt;
  auto left = *deadline_ - std::chrono::steady_clock::now();
  return std::max<Duration>(std::chrono::duration_cast<Duration>(left), Duration::zero());
}

bool Context::WaitFor(Duration d) const {
  const TimePoint until = ContextAddSaturated(std::chrono::steady_clock::now(), d);
  base::MutexLock l(mu_);
  while (true) {
    if (done_) return true;
    if (DeadlinePassed(l)) {
      l.unlock();
      Finish(true);
      return true;
    }
    const TimePoint now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    TimePoint wake = until;
    if (deadline_ && *deadline_ < wake) wake = *deadline_;
    if (wake == TimePoint::max()) {
      cv_.wait(l);
    } else {
      cv_.wait_until(l, wake);
    }
  }
}

void Context::Wait() const {
  while (!WaitFor(Duration::max())) {
  }
}

uint64_t Context::OnDone(std::function<void()> f) {
  base::MutexLock l(mu_);
  const uint64_t id = next_id_++;
  if (!done_ && !DeadlinePassed(l)) {
    callbacks_.emplace_back(id, std::move(f));
    return id;
  }
  const bool expired = !done_;
  l.unlock();
  if (expired) Finish(true);
  f();
  return id;
}

void Context::RemoveOnDone(uint64_t id) {
  base::MutexLock g(mu_);
  auto it = std::find_if(callbacks_.begin(), callbacks_.end(), [id](const auto& cb) { return cb.first == id; });
  if (it != callbacks_.end()) callbacks_.erase(it);
}

}  // namespace merrow::base
