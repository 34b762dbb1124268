#include "base/clock.h"

#include <thread>

#include "base/context.h"
#include "base/mutex.h"

namespace merrow::base {

namespace {

class RealClockImpl final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::steady_clock::now(); }
  WallTime WallNow() const override { return std::chrono::system_clock::now(); }
};

class RealSleeperImpl final : public Sleeper {
 public:
  bool Sleep(Duration d, const Context* ctx) override {
    if (ctx != nullptr) return !ctx->WaitFor(d);
    if (d > Duration::zero()) std::this_thread::sleep_for(d);
    return true;
  }
};

}  // namespace

// Both are never destroyed: threads may still use them while the process exits.
Clock& RealClock() {
  static Clock* clock = new RealClockImpl();
  return *clock;
}

Sleeper& RealSleeper() {
  static Sleeper* sleeper = new RealSleeperImpl();
  return *sleeper;
}

TimePoint FakeClock::Now() const {
  base::MutexLock g(mu_);
  return start_ + offset_;
}

WallTime FakeClock::WallNow() const {
  base::MutexLock g(mu_);
  return wall_start_ + std::chrono::duration_cast<WallTime::duration>(offset_);
}

void FakeClock::Advance(Duration d) {
  base::MutexLock g(mu_);
  offset_ += d;
}

bool FakeSleeper::Sleep(Duration d, const Context* ctx) {
  {
    base::MutexLock g(mu_);
    ++calls_;
  }
  if (ctx != nullptr && ctx->Done()) return false;
  if (d > Duration::zero()) {
    {
      base::MutexLock g(mu_);
      total_ += d;
    }
    if (clock_ != nullptr) clock_->Advance(d);
  }
  return true;
}

Duration FakeSleeper::total() const {
  base::MutexLock g(mu_);
  return total_;
}

int FakeSleeper::calls() const {
  base::MutexLock g(mu_);
  return calls_;
}

}  // namespace merrow::base
