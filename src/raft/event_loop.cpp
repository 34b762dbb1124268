#include "raft/event_loop.h"

#include <algorithm>
#include <exception>
#include <iterator>

namespace merrow::raft {

std::shared_ptr<EventLoop> EventLoop::Start(base::LoggerPtr log) {
  std::shared_ptr<EventLoop> loop(new EventLoop(log ? std::move(log) : base::Logger::NewNop()));
  base::Mutex started_mu;
  base::CondVar started_cv;
  bool started = false;
  EventLoop* raw = loop.get();
  raw->thread_ = std::thread([raw, &started_mu, &started_cv, &started] {
    {
      // Notified under the lock: the starter's stack holds both.
      base::MutexLock l(started_mu);
      raw->thread_id_ = std::this_thread::get_id();
      started = true;
      started_cv.notify_all();
    }
    raw->Run();
  });
  base::MutexLock l(started_mu);
  started_cv.wait(l, [&] { return started; });
  return loop;
}

namespace {
// Tasks a thread in RunOrPost runs beyond its own before it hands the rest
// to the loop thread.
constexpr int kMaxRunHere = 64;
}  // namespace

thread_local EventLoop* EventLoop::running_here_ = nullptr;

EventLoop::~EventLoop() { Stop(); }

bool EventLoop::Post(Task task) {
  {
    base::MutexLock l(mu_);
    if (stopping_) return false;
    queue_.push_back(std::move(task));
    // Whoever runs a task now looks at the queue when it is done.
    if (busy_) return true;
  }
  cv_.notify_one();
  return true;
}

bool EventLoop::RunOrPost(Task task) {
  base::MutexLock l(mu_);
  if (stopping_) return false;
  // Never inside a task (of this loop or another one's): it would run in
  // the middle of that task. Nor while a tick is due: the loop thread,
  // woken for it, would only find the loop taken again and again.
  if (busy_ || !queue_.empty() || running_here_ != nullptr || TickDue()) {
    queue_.push_back(std::move(task));
    bool wake = !busy_;
    l.unlock();
    if (wake) cv_.notify_one();
    return true;
  }
  busy_ = true;
  RunHere(l, std::move(task), kMaxRunHere);
  busy_ = false;
  bool wake = !queue_.empty() || loop_waiting_;
  bool stopping = stopping_;
  l.unlock();
  if (wake) cv_.notify_one();
  if (stopping) idle_cv_.notify_all();
  return true;
}

void EventLoop::RunHere(base::MutexLock& l, Task task, int more) {
  EventLoop* outer = running_here_;
  running_here_ = this;
  std::vector<RoomWaiter> ready;
  for (;;) {
    Task hook = after_each_;
    l.unlock();
    for (RoomWaiter& w : ready) RunGuarded(w.go);
    ready.clear();
    if (task) RunGuarded(task);
    if (hook) RunGuarded(hook);
    task = nullptr;
    hook = nullptr;
    l.lock();
    if (stopping_ || queue_.empty() || more-- <= 0 || TickDue()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
    if (!room_waiters_.empty()) TakeRoomWaiters(&ready);
  }
  running_here_ = outer;
}

void EventLoop::WhenRoom(size_t limit, Task go) {
  {
    base::MutexLock l(mu_);
    if (!stopping_ && queue_.size() >= limit) {
      room_waiters_.push_back(RoomWaiter{limit, std::move(go)});
      return;
    }
  }
  go();
}

void EventLoop::SetTicker(std::chrono::milliseconds every, Task tick) {
  {
    base::MutexLock l(mu_);
    tick_every_ = every;
    tick_ = std::move(tick);
    next_tick_ = std::chrono::steady_clock::now() + every;
  }
  // From a task running on another thread, the loop thread sleeps with no
  // ticker (or a later one) and must learn of this one.
  cv_.notify_one();
}

void EventLoop::ClearTicker() {
  base::MutexLock l(mu_);
  tick_ = nullptr;
  next_tick_.reset();
}

void EventLoop::SetAfterEach(Task hook) {
  base::MutexLock l(mu_);
  after_each_ = std::move(hook);
}

void EventLoop::Stop() {
  base::MutexLock stop(stop_mu_);
  {
    base::MutexLock l(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::deque<Task> dropped;
  std::vector<RoomWaiter> waiters;
  {
    base::MutexLock l(mu_);
    // A task running on a thread in RunOrPost finishes first.
    idle_cv_.wait(l, [&]() REQUIRES(mu_) { return !busy_; });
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
  running_here_ = this;
  base::MutexLock l(mu_);
  while (!stopping_) {
    if (busy_) {
      // A thread in RunOrPost runs a task; it wakes this one when done.
      loop_waiting_ = true;
      cv_.wait(l);
      loop_waiting_ = false;
      continue;
    }
    Task task;
    auto now = std::chrono::steady_clock::now();
    if (next_tick_ && now >= *next_tick_) {
      next_tick_ = now + tick_every_;
      task = tick_;
    } else if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
    } else {
      if (next_tick_) {
        cv_.wait_until(l, *next_tick_);
      } else {
        cv_.wait(l);
      }
      continue;
    }
    busy_ = true;
    std::vector<RoomWaiter> ready;
    if (!room_waiters_.empty()) TakeRoomWaiters(&ready);
    Task hook = after_each_;
    l.unlock();
    for (RoomWaiter& w : ready) RunGuarded(w.go);
    if (task) RunGuarded(task);
    if (hook) RunGuarded(hook);
    task = nullptr;
    hook = nullptr;
    l.lock();
    busy_ = false;
  }
}

}  // namespace merrow::raft
