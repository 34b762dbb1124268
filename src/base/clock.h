// Injectable time. Production code asks a Clock for "now" and a Sleeper for
// pauses, so that waits of minutes or hours run in virtual time in tests.
#pragma once

#include <chrono>
#include <memory>

#include "base/mutex.h"

namespace merrow::base {

using Duration = std::chrono::nanoseconds;
using TimePoint = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

class Context;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;        // monotonic
  virtual WallTime WallNow() const = 0;     // calendar time
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Sleeps for `d` or until `ctx` (may be null) is done. Returns false when the
  // context ended the sleep early.
  virtual bool Sleep(Duration d, const Context* ctx = nullptr) = 0;
};

// The process's real clock and sleeper (thread-safe singletons).
Clock& RealClock();
Sleeper& RealSleeper();

// A manual clock for tests: time moves only by Advance or by FakeSleeper.
class FakeClock : public Clock {
 public:
  TimePoint Now() const override;
  WallTime WallNow() const override;
  void Advance(Duration d);

 private:
  mutable base::Mutex mu_;
  Duration offset_ GUARDED_BY(mu_){0};
  TimePoint start_ = TimePoint{} + std::chrono::hours(24);
  WallTime wall_start_ = WallTime{} + std::chrono::hours(24 * 365 * 56);
};

// A sleeper that returns at once and advances the given FakeClock by the
// duration asked for; it also counts the calls and the total time slept. A
// sleep under an ended context returns false and advances nothing.
class FakeSleeper : public Sleeper {
 public:
  explicit FakeSleeper(FakeClock* clock = nullptr) : clock_(clock) {}
  bool Sleep(Duration d, const Context* ctx = nullptr) override;
  Duration total() const;
  int calls() const;

 private:
  FakeClock* clock_;
  mutable base::Mutex mu_;
  Duration total_ GUARDED_BY(mu_){0};
  int calls_ GUARDED_BY(mu_) = 0;
};

}  // namespace merrow::base
