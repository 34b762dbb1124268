// Context: a deadline plus cancellation, with a parent. Every wait, command and
// remote call takes one. A child ends when its parent ends. Thread-safe;
// shared through ContextPtr.
//
// Deadlines follow the monotonic real clock, never an injected Clock: a
// context also bounds real work (a command, a remote call, a download) that
// virtual time cannot shorten. Code whose waits should run in virtual time in
// tests takes its pauses from an injected Sleeper (passing the context, so
// that a cancellation still ends them) and measures them with an injected
// Clock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"

namespace merrow::base {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root: never cancelled, no deadline.
  static ContextPtr Background();
  static ContextPtr WithCancel(const ContextPtr& parent);
  // The deadline is the sooner of `deadline` and the parent's.
  static ContextPtr WithDeadline(const ContextPtr& parent, TimePoint deadline);
  static ContextPtr WithTimeout(const ContextPtr& parent, Duration timeout);

  // Ends this context and its children (reason "context canceled"). Idempotent.
  void Cancel();
  bool Done() const;
  // Null while running; else "context canceled" or "context deadline exceeded"
  // (with the kind ContextCanceledError or DeadlineExceededError). A child
  // ended by its parent reports the parent's reason.
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<Duration> Remaining() const;
  // Blocks until Done or `d` passed. Returns true when the context is done.
  bool WaitFor(Duration d) const;
  // Blocks until Done.
  void Wait() const;

  // Runs `f` once when the context ends (at once, on the calling thread, if it
  // already has). Returns an id for RemoveOnDone. `f` must not block.
  //
  // A cancellation (own or a parent's) runs the callbacks on the cancelling
  // thread. A passed deadline runs them on the first thread that notices it:
  // one process-wide watcher thread wakes at every pending deadline, and Done,
  // Err, WaitFor, Wait and OnDone look at the clock themselves, so a deadline
  // is seen at once even if the watcher is a little late.
  //
  // Done may already answer true while another thread still runs the
  // callbacks, and RemoveOnDone does not wait for a callback that has started:
  // whatever a callback uses must outlive it (share it with the callback).
  uint64_t OnDone(std::function<void()> f);
  void RemoveOnDone(uint64_t id);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  Context() = default;
  // Ends the context with the given reason unless it has ended already.
  void Finish(bool deadline) const;
  // True when the deadline has passed (the caller then ends the context
  // without holding the lock).
  bool DeadlinePassed(base::MutexLock& l) const REQUIRES(mu_);
  static ContextPtr Make(const ContextPtr& parent, std::optional<TimePoint> deadline);

  mutable base::Mutex mu_;
  mutable base::CondVar cv_;
  std::optional<TimePoint> deadline_;
  mutable bool done_ GUARDED_BY(mu_) = false;
  mutable bool deadline_hit_ GUARDED_BY(mu_) = false;
  bool background_ = false;  // the root: Cancel does nothing
  ContextPtr parent_;
  mutable uint64_t parent_hook_ GUARDED_BY(mu_) = 0;  // our OnDone id at the parent, 0 when none
  uint64_t next_id_ GUARDED_BY(mu_) = 1;
  mutable std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_ GUARDED_BY(mu_);
  mutable uint64_t watch_id_ GUARDED_BY(mu_) = 0;  // entry at the deadline watcher, 0 when none
};

// The error texts of an ended context.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

// Kind markers carried by Context::Err(), so that a wrapped context error can
// still be told apart: err.Is<ContextCanceledError>().
struct ContextCanceledError {};
struct DeadlineExceededError {};

// Waits on `cv` until `ready` holds or `ctx` ends, and returns whether
// `ready` holds. The context wakes the waiter through a callback that holds
// `owner` (which owns `mu` and `cv`) alive, should it run late. `ready` runs
// under `mu`, the owner's own mutex under another name, which the analysis
// cannot tie together.
//
// The context is never asked whether it ended while `mu` is held: the thread
// that first sees a passed deadline runs the context's callbacks, this
// wait's wake among them, which takes `mu`. The callback's flag tells the
// waiter instead.
template <class Owner, class Ready>
bool WaitOrDone(const std::shared_ptr<Owner>& owner, Mutex& mu, CondVar& cv, const ContextPtr& ctx,
                Ready ready) NO_THREAD_SAFETY_ANALYSIS {
  auto ended = std::make_shared<std::atomic<bool>>(false);
  const uint64_t hook = ctx->OnDone([owner, ended, &mu, &cv] {
    ended->store(true);
    MutexLock l(mu);
    cv.notify_all();
  });
  bool got = false;
  {
    MutexLock l(mu);
    cv.wait(l, [&]() NO_THREAD_SAFETY_ANALYSIS { return ready() || ended->load(); });
    got = ready();
  }
  ctx->RemoveOnDone(hook);
  return got;
}

}  // namespace merrow::base
