// Channel<T>: a queue of capacity 0 (rendezvous: Send returns once a receiver
// took the value) or 1 (Send returns once the value is stored), with try and
// timed operations and close. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>

#include "base/context.h"
#include "base/mutex.h"

namespace merrow::base {

template <class T>
class Channel {
 public:
  explicit Channel(int capacity = 0) : capacity_(capacity) {
    if (capacity != 0 && capacity != 1) throw std::invalid_argument("Channel capacity must be 0 or 1");
  }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks until delivered (capacity 0) or stored (capacity 1). False when the
  // channel is closed or `ctx` ended first. A value handed over on a capacity-0
  // channel always reaches its receiver, even if the channel closes meanwhile.
  bool Send(T v, const Context* ctx = nullptr) {
    base::MutexLock l(mu_);
    while (true) {
      if (ctx && CtxDone(l, ctx)) return false;
      if (closed_) return false;
      if (!has_value_ && (capacity_ == 1 || waiting_receivers_ > 0)) break;
      Wait(l, ctx, std::nullopt);
    }
    Put(std::move(v));
    if (capacity_ == 0) {
      // A receiver is waiting and takes the value before it gives up.
      const uint64_t mine = delivered_seq_;
      while (taken_seq_ < mine) cv_.wait(l);
    }
    return true;
  }

  // Never blocks: true when the value was stored (capacity 1, empty) or handed
  // to a waiting receiver (capacity 0).
  bool TrySend(T v) {
    base::MutexLock l(mu_);
    if (closed_ || has_value_) return false;
    if (capacity_ == 0 && waiting_receivers_ == 0) return false;
    Put(std::move(v));
    return true;
  }

  // Blocks until a value arrives; nullopt when closed and empty, or `ctx` ended.
  std::optional<T> Receive(const Context* ctx = nullptr) { return ReceiveUntil(std::nullopt, ctx); }

  // As Receive, giving up after `timeout`.
  std::optional<T> ReceiveFor(Duration timeout, const Context* ctx = nullptr) {
    const TimePoint now = std::chrono::steady_clock::now();
    if (timeout > TimePoint::max() - now) return ReceiveUntil(std::nullopt, ctx);  // forever
    return ReceiveUntil(now + timeout, ctx);
  }

  // Never blocks: the stored value (capacity 1) or one a sender is handing
  // over (capacity 0), else nullopt.
  std::optional<T> TryReceive() {
    base::MutexLock l(mu_);
    if (!has_value_) return std::nullopt;
    return TakeLocked();
  }

  // Wakes every waiter: senders fail, receivers get a stored value first and
  // then nullopt. Idempotent.
  void Close() {
    base::MutexLock l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    base::MutexLock l(mu_);
    return closed_;
  }

 private:
  std::optional<T> ReceiveUntil(std::optional<TimePoint> until, const Context* ctx) EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    ++waiting_receivers_;
    cv_.notify_all();  // a capacity-0 sender may be waiting for us
    std::optional<T> out;
    while (true) {
      if (has_value_) {
        out = TakeLocked();
        break;
      }
      if (closed_) break;
      bool stop = until && std::chrono::steady_clock::now() >= *until;
      if (!stop && ctx) stop = CtxDone(l, ctx);
      if (stop) {
        // A sender may have handed us a value while the lock was free.
        if (has_value_) out = TakeLocked();
        break;
      }
      if (has_value_ || closed_) continue;
      Wait(l, ctx, until);
    }
    --waiting_receivers_;
    return out;
  }

  void Put(T v) REQUIRES(mu_) {
    value_ = std::move(v);
    has_value_ = true;
    ++delivered_seq_;
    cv_.notify_all();
  }

  T TakeLocked() REQUIRES(mu_) {
    T v = std::move(*value_);
    value_.reset();
    has_value_ = false;
    ++taken_seq_;
    cv_.notify_all();
    return v;
  }

  // Asks `ctx` without holding our lock: ending a context on its deadline runs
  // its callbacks, which may use this channel. (Unlocks and retakes the
  // caller's lock through `l`, which the analysis cannot follow.)
  static bool CtxDone(base::MutexLock& l, const Context* ctx) NO_THREAD_SAFETY_ANALYSIS {
    l.unlock();
    const bool done = ctx->Done();
    l.lock();
    return done;
  }

  void Wait(base::MutexLock& l, const Context* ctx, std::optional<TimePoint> until) {
    // A context cannot notify our condition variable, so poll it briefly.
    if (ctx) {
      TimePoint wake = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
      if (until && *until < wake) wake = *until;
      if (auto d = ctx->Deadline(); d && *d < wake) wake = *d;
      cv_.wait_until(l, wake);
    } else if (until) {
      cv_.wait_until(l, *until);
    } else {
      cv_.wait(l);
    }
  }

  const int capacity_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::optional<T> value_ GUARDED_BY(mu_);
  bool has_value_ GUARDED_BY(mu_) = false;
  bool closed_ GUARDED_BY(mu_) = false;
  int waiting_receivers_ GUARDED_BY(mu_) = 0;
  uint64_t delivered_seq_ GUARDED_BY(mu_) = 0, taken_seq_ GUARDED_BY(mu_) = 0;  // values put and taken so far
};

}  // namespace merrow::base
