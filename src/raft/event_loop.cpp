#include "raft/event_loop.h"

#include <algorithm>
#include <exception>
#include <iterator>

namespace merrow::raft {

std::shared_ptr<EventLoop> EventLoop::Start(base::LoggerPtr log) {
  std::shared_ptr<EventLoop> loop(new EventLoop(log ? std::move(log) : base::Logger::NewNop()));
  std::mutex started_mu;
  std::condition_variable started_cv;
  bool started = false;
  EventLoop* raw = loop.get();
  raw->thread_ = std::thread([raw, &started_mu, &started_cv, &started] {
    {
      // Notified under the lock: the starter's stack holds both.
      std::lock_guard l(started_mu);
      raw->thread_id_ = std::this_thread::get_id();
      started = true;
      started_cv.notify_all();
    }
    raw->Run();
  });
  std::unique_lock l(started_mu);
  started_cv.wait(l, [&] { return started; });
  return loop;
}

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Post(Task task) {
  {
    std::lock_guard l(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
}

void EventLoop::WhenRoom(size_t limit, Task go) {
  {
    std::lock_guard l(mu_);
    if (!stopping_ && queue_.size() >= limit) {
      room_waiters_.push_back(RoomWaiter{limit, std::move(go)});
      return;
    }
  }
  go();
}

void EventLoop::SetTicker(std::chrono::milliseconds every, Task tick) {
  std::lock_guard l(mu_);
  tick_every_ = every;
  tick_ = std::move(tick);
  next_tick_ = std::chrono::steady_clock::now() + every;
}

void EventLoop::ClearTicker() {
  std::lock_guard l(mu_);
  tick_ = nullptr;
  next_tick_.reset();
}

void EventLoop::SetAfterEach(Task hook) {
  std::lock_guard l(mu_);
  after_each_ = std::move(hook);
}

void EventLoop::Stop() {
  std::lock_guard stop(stop_mu_);
  {
    std::lock_guard l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::deque<Task> dropped;
  std::vector<RoomWaiter> waiters;
  {
    std::lock_guard l(mu_);
    dropped.swap(queue_);
    waiters.swap(room_waiters_);
    tick_ = nullptr;
    after_each_ = nullptr;
  }
  for (RoomWaiter& w : waiters) w.go();
}

void EventLoop::RunGuarded(const Task& task) {
  try {
    task();
  } catch (const std::exception& e) {
    log_->Errorf("RAFT: unhandled failure on the raft loop: %s", e.what());
    log_->Flush();
    std::terminate();
  } catch (...) {
    log_->Errorf("RAFT: unhandled failure on the raft loop");
    log_->Flush();
    std::terminate();
  }
}

void EventLoop::TakeRoomWaiters(std::vector<RoomWaiter>* ready) {
  size_t queued = queue_.size();
  auto it = std::stable_partition(room_waiters_.begin(), room_waiters_.end(),
                                  [&](const RoomWaiter& w) { return queued >= w.limit; });
  std::move(it, room_waiters_.end(), std::back_inserter(*ready));
  room_waiters_.erase(it, room_waiters_.end());
}

void EventLoop::Run() {
  std::unique_lock l(mu_);
  std::vector<RoomWaiter> ready;
  while (!stopping_) {
    Task task;
    auto now = std::chrono::steady_clock::now();
    if (next_tick_ && now >= *next_tick_) {
      next_tick_ = now + tick_every_;
      task = tick_;
    } else if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      if (!room_waiters_.empty()) TakeRoomWaiters(&ready);
    } else {
      if (next_tick_) {
        cv_.wait_until(l, *next_tick_);
      } else {
        cv_.wait(l);
      }
      continue;
    }
    Task hook = after_each_;
    l.unlock();
    for (RoomWaiter& w : ready) RunGuarded(w.go);
    ready.clear();
    if (task) RunGuarded(task);
    if (hook) RunGuarded(hook);
    task = nullptr;
    l.lock();
  }
}

}  // namespace merrow::raft
