// Channel<T>: a queue of capacity 0 (rendezvous: Send returns once a receiver
// took the value) or 1 (Send returns once the value is stored), with try and
// timed operations and close. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>

#include "base/context.h"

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
  // channel is closed or `ctx` ended first.
  bool Send(T v, const Context* ctx = nullptr) {
    std::unique_lock l(mu_);
    uint64_t ticket = ++send_tickets_;
    while (true) {
      if (closed_) return false;
      if (ctx && ctx->Done()) return false;
      if (!has_value_ && (capacity_ == 1 || waiting_receivers_ > 0) && ticket == serving_ + 1) break;
      Wait(l, ctx);
    }
    ++serving_;
    value_ = std::move(v);
    has_value_ = true;
    cv_.notify_all();
    if (capacity_ == 0) {
      uint64_t mine = ++delivered_seq_;
      while (taken_seq_ < mine && !closed_) cv_.wait(l);
      return taken_seq_ >= mine;
    }
    return true;
  }

  // Never blocks: true when the value was stored (capacity 1, empty) or handed
  // to a waiting receiver (capacity 0).
  bool TrySend(T v) {
    std::lock_guard l(mu_);
    if (closed_ || has_value_) return false;
    if (capacity_ == 0 && waiting_receivers_ == 0) return false;
    if (serving_ != send_tickets_) return false;  // another sender is ahead
    ++send_tickets_;
    ++serving_;
    value_ = std::move(v);
    has_value_ = true;
    if (capacity_ == 0) ++delivered_seq_;
    cv_.notify_all();
    return true;
  }

  // Blocks until a value arrives; nullopt when closed and empty, or `ctx` ended.
  std::optional<T> Receive(const Context* ctx = nullptr) { return ReceiveUntil(std::nullopt, ctx); }

  std::optional<T> ReceiveFor(Duration timeout, const Context* ctx = nullptr) {
    return ReceiveUntil(std::chrono::steady_clock::now() + timeout, ctx);
  }

  std::optional<T> TryReceive() {
    std::lock_guard l(mu_);
    if (!has_value_) return std::nullopt;
    return TakeLocked();
  }

  void Close() {
    std::lock_guard l(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() const {
    std::lock_guard l(mu_);
    return closed_;
  }

 private:
  std::optional<T> ReceiveUntil(std::optional<TimePoint> until, const Context* ctx) {
    std::unique_lock l(mu_);
    ++waiting_receivers_;
    cv_.notify_all();
    std::optional<T> out;
    while (true) {
      if (has_value_) { out = TakeLocked(); break; }
      if (closed_) break;
      if (ctx && ctx->Done()) break;
      if (until && std::chrono::steady_clock::now() >= *until) break;
      if (until) {
        auto wake = *until;
        if (ctx && ctx->Deadline() && *ctx->Deadline() < wake) wake = *ctx->Deadline();
        if (ctx) wake = std::min(wake, std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
        cv_.wait_until(l, wake);
      } else {
        Wait(l, ctx);
      }
    }
    --waiting_receivers_;
    return out;
  }

  T TakeLocked() {
    T v = std::move(*value_);
    value_.reset();
    has_value_ = false;
    if (capacity_ == 0) ++taken_seq_;
    cv_.notify_all();
    return v;
  }

  void Wait(std::unique_lock<std::mutex>& l, const Context* ctx) {
    // A context cannot notify our condition variable, so poll it briefly.
    if (ctx) cv_.wait_for(l, std::chrono::milliseconds(20)); else cv_.wait(l);
  }

  const int capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool has_value_ = false;
  bool closed_ = false;
  int waiting_receivers_ = 0;
  uint64_t send_tickets_ = 0, serving_ = 0;
  uint64_t delivered_seq_ = 0, taken_seq_ = 0;
};

}  // namespace merrow::base
