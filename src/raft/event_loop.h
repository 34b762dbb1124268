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
#include <vector>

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
  // Any thread. Runs `go` at once while fewer than `limit` tasks are queued;
  // else on the loop thread, once the queue has shrunk below `limit` (or in
  // Stop, once the loop has stopped). The back-pressure of whatever feeds
  // the loop from outside. `go` must not block.
  void WhenRoom(size_t limit, Task go);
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
  struct RoomWaiter {
    size_t limit;
    Task go;
  };
  void Run();
  void RunGuarded(const Task& task);
  // Moves the waiters that have room now into `ready` (mu_ held).
  void TakeRoomWaiters(std::vector<RoomWaiter>* ready);

  base::LoggerPtr log_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<RoomWaiter> room_waiters_;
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
