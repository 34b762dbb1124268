// Context: a deadline plus cancellation, with a parent. Every wait, command and
// remote call takes one. Deadlines use the monotonic real clock. A child ends
// when its parent ends. Thread-safe; shared through ContextPtr.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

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
  // Null while running; else "context canceled" or "context deadline exceeded".
  std::optional<Error> Err() const;
  std::optional<TimePoint> Deadline() const { return deadline_; }
  // Time left until the deadline (nullopt without one; zero when passed).
  std::optional<Duration> Remaining() const;
  // Blocks until Done or `d` passed. Returns true when the context is done.
  bool WaitFor(Duration d) const;
  // Blocks until Done.
  void Wait() const;

  // Runs `f` once when the context ends (at once if it already has). Returns
  // an id for RemoveOnDone. `f` must not block.
  uint64_t OnDone(std::function<void()> f);
  void RemoveOnDone(uint64_t id);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

 private:
  Context() = default;
  void Finish(bool deadline);
  void CheckDeadline() const;
  static ContextPtr Make(const ContextPtr& parent, std::optional<TimePoint> deadline);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::optional<TimePoint> deadline_;
  mutable bool done_ = false;
  mutable bool deadline_hit_ = false;
  ContextPtr parent_;
  uint64_t parent_hook_ = 0;
  uint64_t next_id_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  std::shared_ptr<void> timer_;  // wakes waiters at the deadline
};

// The error texts of an ended context.
inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kDeadlineExceeded = "context deadline exceeded";

}  // namespace merrow::base
