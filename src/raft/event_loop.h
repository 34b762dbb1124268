// EventLoop: runs posted tasks one at a time, in the order they were
// posted, plus an optional periodic ticker, and a hook that runs after every
// task and tick. The Raft node makes every call into the consensus library
// from a task of its loop. Tasks run on the loop's own thread, except those
// handed in through RunOrPost while the loop is idle: those run at once on
// the handing thread (saving the wake of the loop thread, which on a
// virtual machine can cost nearly as much as a disk sync), still one at a
// time and in order with every other task. Tasks must not block.
//
// Held through shared_ptr, so that completions arriving from other threads
// after the node is gone can still call Post safely (it then returns false
// and the task is dropped).
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/logger.h"
#include "base/mutex.h"

namespace merrow::raft {

class EventLoop {
 public:
  using Task = std::function<void()>;

  // Starts the thread. A task that throws is logged at error level through
  // `log` and ends the process (std::terminate).
  static std::shared_ptr<EventLoop> Start(base::LoggerPtr log);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Any thread. Queues `task`; false (and the task is dropped) once stopped.
  bool Post(Task task);
  // Any thread that holds no lock a task may take. Like Post, but when no
  // task is running or queued, runs `task` (and whatever it queues, up to a
  // bound) on this thread before returning; the loop thread takes over what
  // is left.
  bool RunOrPost(Task task);
  // Any thread. Runs `go` at once while fewer than `limit` tasks are queued;
  // else on the loop thread, once the queue has shrunk below `limit` (or in
  // Stop, once the loop has stopped). The back-pressure of whatever feeds
  // the loop from outside. `go` must not block.
  void WhenRoom(size_t limit, Task go);
  // True on the loop thread, and on a thread while it runs a task of this
  // loop.
  bool InLoop() const { return std::this_thread::get_id() == thread_id_ || running_here_ == this; }

  // In a task only. Runs `tick` every `every`, the first time one interval
  // from now; a late tick does not cause extra ones.
  void SetTicker(std::chrono::milliseconds every, Task tick);
  void ClearTicker();
  // Loop thread or before the first task. Runs `hook` after every task and tick.
  void SetAfterEach(Task hook);

  // Any thread but the loop's. The running task finishes (also one running
  // on another thread); queued tasks are dropped without running; the
  // thread is joined. Idempotent.
  void Stop();

 private:
  explicit EventLoop(base::LoggerPtr log) : log_(std::move(log)) {}
  struct RoomWaiter {
    size_t limit;
    Task go;
  };
  void Run();
  void RunGuarded(const Task& task);
  // Runs `task` and the hook (mu_ not held), then queued tasks while the
  // loop is not stopping, at most `more` of them; `l` holds mu_ before and
  // after, and busy_ is set throughout. (It unlocks and retakes mu_ through
  // `l`, which the analysis cannot follow.)
  void RunHere(base::MutexLock& l, Task task, int more) REQUIRES(mu_) NO_THREAD_SAFETY_ANALYSIS;
  // Whether the ticker's time has come (mu_ held).
  bool TickDue() const REQUIRES(mu_) { return next_tick_ && std::chrono::steady_clock::now() >= *next_tick_; }
  // Moves the waiters that have room now into `ready` (mu_ held).
  void TakeRoomWaiters(std::vector<RoomWaiter>* ready) REQUIRES(mu_);

  base::LoggerPtr log_;
  mutable base::Mutex mu_;
  base::CondVar cv_;
  std::vector<RoomWaiter> room_waiters_ GUARDED_BY(mu_);
  std::deque<Task> queue_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  // A task is running (on the loop thread or on a thread in RunOrPost).
  bool busy_ GUARDED_BY(mu_) = false;
  // The loop thread waits for such a task to end.
  bool loop_waiting_ GUARDED_BY(mu_) = false;
  base::CondVar idle_cv_;
  // The loop whose task this thread runs now, if any.
  static thread_local EventLoop* running_here_;
  std::optional<std::chrono::steady_clock::time_point> next_tick_ GUARDED_BY(mu_);
  std::chrono::milliseconds tick_every_ GUARDED_BY(mu_){0};
  Task tick_ GUARDED_BY(mu_);
  Task after_each_ GUARDED_BY(mu_);
  std::thread thread_;
  std::thread::id thread_id_;
  base::Mutex stop_mu_;
};

}  // namespace merrow::raft
