#include "raft/event_loop.h"

#include <exception>

namespace merrow::raft {

namespace {
thread_local bool t_on_a_loop = false;
}  // namespace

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
      t_on_a_loop = true;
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

bool EventLoop::PostWhenRoom(Task task, size_t limit, std::chrono::milliseconds patience) {
  {
    std::unique_lock l(mu_);
    if (!t_on_a_loop && queue_.size() >= limit) {
      ++waiting_for_room_;
      room_cv_.wait_for(l, patience, [&] { return stopping_ || queue_.size() < limit; });
      --waiting_for_room_;
    }
    if (stopping_) return false;
    queue_.push_back(std::move(task));
  }
  cv_.notify_one();
  return true;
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
  room_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::deque<Task> dropped;
  {
    std::lock_guard l(mu_);
    dropped.swap(queue_);
    tick_ = nullptr;
    after_each_ = nullptr;
  }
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

void EventLoop::Run() {
  std::unique_lock l(mu_);
  while (!stopping_) {
    Task task;
    auto now = std::chrono::steady_clock::now();
    if (next_tick_ && now >= *next_tick_) {
      next_tick_ = now + tick_every_;
      task = tick_;
    } else if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      if (waiting_for_room_ > 0) room_cv_.notify_all();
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
    if (task) RunGuarded(task);
    if (hook) RunGuarded(hook);
    task = nullptr;
    l.lock();
  }
}

}  // namespace merrow::raft
