// Test support: a network with faults on top of any transport. Every node's
// transport is wrapped in a FaultyTransport that asks one shared Faults
// object what becomes of each message it sends: delivered (at once or after
// a delay, so that messages may overtake each other), failed (the sender
// learns it was not delivered, as when the peer cannot be reached) or lost
// (the sender believes it was delivered). Partitions fail every message
// between nodes of different groups. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "raft/transport.h"

namespace merrow::raft::testing {

class Faults {
 public:
  explicit Faults(uint64_t seed) : rng_(seed), timer_([this] { RunTimer(); }) {}
  ~Faults() {
    {
      std::lock_guard l(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    timer_.join();
  }
  Faults(const Faults&) = delete;
  Faults& operator=(const Faults&) = delete;

  // Each message fails with probability `fail` and is lost with `lose`.
  void SetLoss(double fail, double lose) {
    std::lock_guard l(mu_);
    fail_ = fail;
    lose_ = lose;
  }
  // Each delivered message waits a random time up to `max`.
  void SetDelay(std::chrono::milliseconds max) {
    std::lock_guard l(mu_);
    max_delay_ = max;
  }
  // Messages between addresses of different groups fail; an address in no
  // group is cut off from all.
  void Partition(std::vector<std::set<std::string>> groups) {
    std::lock_guard l(mu_);
    groups_ = std::move(groups);
    partitioned_ = true;
  }
  void Heal() {
    std::lock_guard l(mu_);
    fail_ = lose_ = 0;
    max_delay_ = std::chrono::milliseconds(0);
    groups_.clear();
    partitioned_ = false;
  }
  bool CanTalk(const std::string& a, const std::string& b) {
    std::lock_guard l(mu_);
    return CanTalkLocked(a, b);
  }

  enum class Fate { Deliver, Fail, Lose };
  Fate Decide(const std::string& from, const std::string& to, std::chrono::milliseconds* delay) {
    std::lock_guard l(mu_);
    *delay = std::chrono::milliseconds(0);
    if (!CanTalkLocked(from, to)) return Fate::Fail;
    double p = std::uniform_real_distribution<double>(0, 1)(rng_);
    if (p < fail_) return Fate::Fail;
    if (p < fail_ + lose_) return Fate::Lose;
    if (max_delay_.count() > 0) {
      *delay = std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(0, max_delay_.count())(rng_));
    }
    return Fate::Deliver;
  }

  // Runs `f` on the timer thread after `d`.
  void After(std::chrono::milliseconds d, std::function<void()> f) {
    {
      std::lock_guard l(mu_);
      timers_.emplace(std::chrono::steady_clock::now() + d, std::move(f));
    }
    cv_.notify_all();
  }

 private:
  bool CanTalkLocked(const std::string& a, const std::string& b) const {
    if (!partitioned_) return true;
    for (const auto& g : groups_) {
      if (g.count(a) && g.count(b)) return true;
    }
    return false;
  }

  void RunTimer() {
    std::unique_lock l(mu_);
    while (!stopping_) {
      if (timers_.empty()) {
        cv_.wait(l);
        continue;
      }
      auto first = timers_.begin();
      if (first->first > std::chrono::steady_clock::now()) {
        cv_.wait_until(l, first->first);
        continue;
      }
      std::function<void()> f = std::move(first->second);
      timers_.erase(first);
      l.unlock();
      f();
      l.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::mt19937_64 rng_;
  double fail_ = 0, lose_ = 0;
  std::chrono::milliseconds max_delay_{0};
  bool partitioned_ = false;
  std::vector<std::set<std::string>> groups_;
  std::multimap<std::chrono::steady_clock::time_point, std::function<void()>> timers_;
  bool stopping_ = false;
  std::thread timer_;
};

class FaultyTransport : public Transport {
 public:
  FaultyTransport(std::shared_ptr<Transport> inner, std::shared_ptr<Faults> faults)
      : inner_(std::move(inner)), faults_(std::move(faults)) {}

  void Attach(RaftId self_id, const std::string& self_address, Deliver deliver) override {
    {
      std::lock_guard l(mu_);
      self_ = self_address;
    }
    inner_->Attach(self_id, self_address, std::move(deliver));
  }

  void Send(Message message, Done done) override {
    std::string from;
    {
      std::lock_guard l(mu_);
      from = self_;
    }
    std::chrono::milliseconds delay{0};
    switch (faults_->Decide(from, message.server_address, &delay)) {
      case Faults::Fate::Fail:
        done(base::Error(kNoConnection));
        return;
      case Faults::Fate::Lose:
        done(base::Ok());
        return;
      case Faults::Fate::Deliver:
        break;
    }
    if (delay.count() == 0) {
      inner_->Send(std::move(message), std::move(done));
      return;
    }
    auto shared = std::make_shared<Message>(std::move(message));
    faults_->After(delay, [inner = inner_, shared, done = std::move(done)]() mutable {
      inner->Send(std::move(*shared), std::move(done));
    });
  }

  void Close() override { inner_->Close(); }
  void SetMemberCheck(MemberCheck check) override { inner_->SetMemberCheck(std::move(check)); }
  void SetRoomCheck(RoomCheck check) override { inner_->SetRoomCheck(std::move(check)); }

 private:
  std::shared_ptr<Transport> inner_;
  std::shared_ptr<Faults> faults_;
  std::mutex mu_;
  std::string self_;
};

}  // namespace merrow::raft::testing
