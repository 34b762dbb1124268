// EventLoop: one thread that runs posted tasks one at a time, in the order
// they were posted, plus an optional periodic ticker, and a hook that runs
// after every task and tick. The Raft node keeps every call into the
// consensus library on this thread. Tasks must not block.
//
// Held through shared_ptr, so that completions arriving from other threads
// after the node is gone can still call Post safely (it then returns false
// and the task is dropped).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/logger.h"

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
  // As Post, but first waits while `limit` or more tasks are queued, for at
  // most `patience`: the back-pressure of a thread that feeds the loop from
  // outside. On the thread of any EventLoop it does not wait (two loops
  // feeding each other would wait for each other).
  bool PostWhenRoom(Task task, size_t limit, std::chrono::milliseconds patience);
  // True on the loop thread.
  bool InLoop() const { return std::this_thread::get_id() == thread_id_; }

  // Loop thread only. Runs `tick` every `every`, the first time one interval
  // from now; a late tick does not cause extra ones.
  void SetTicker(std::chrono::milliseconds every, Task tick);
  void ClearTicker();
  // Loop thread or before the first task. Runs `hook` after every task and tick.
  void SetAfterEach(Task hook);

  // Any thread but the loop's. The running task finishes; queued tasks are
  // dropped without running; the thread is joined. Idempotent.
  void Stop();

 private:
  explicit EventLoop(base::LoggerPtr log) : log_(std::move(log)) {}
  void Run();
  void RunGuarded(const Task& task);

  base::LoggerPtr log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable room_cv_;
  size_t waiting_for_room_ = 0;
  std::deque<Task> queue_;
  bool stopping_ = false;
  std::optional<std::chrono::steady_clock::time_point> next_tick_;
  std::chrono::milliseconds tick_every_{0};
  Task tick_;
  Task after_each_;
  std::thread thread_;
  std::thread::id thread_id_;
  std::mutex stop_mu_;
};

}  // namespace merrow::raft
