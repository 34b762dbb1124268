#include "base/detached.h"

#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/mutex.h"
#include "base/stacktrace.h"

namespace merrow::base {

namespace {

using namespace std::chrono_literals;

// A pooled thread that waits this long for a task ends: long enough for the
// tasks of one walk (a fan-out's hosts, then the next fan-out's), short
// enough that a fan-out over hundreds of hosts leaves no hundreds of
// threads behind for long.
constexpr auto kPooledIdle = 2s;

std::string ThreadName(std::string_view name) { return std::string(name.substr(0, 15)); }

void RunTask(const std::string& name, const LoggerPtr& log, const std::function<void()>& task) {
  try {
    task();
  } catch (...) {
    const std::string what = ExceptionText(std::current_exception());
    const std::string stack = StackTrace();
    if (log) {
      log->Errorf("Caught a failure in the task %q: %s\n%s", name, what, stack);
      log->Flush();
    } else {
      std::fprintf(stderr, "Caught a failure in the task \"%s\": %s\n%s\n", name.c_str(), what.c_str(),
                   stack.c_str());
      std::fflush(stderr);
    }
    std::abort();
  }
}

struct PooledTask {
  uint64_t id = 0;
  std::string name;
  LoggerPtr log;
  std::function<void()> task;
};

// The threads of StartPooled. Never destroyed: its threads may still run
// while the process ends.
struct Pool {
  base::Mutex mu;
  base::CondVar cv;
  std::deque<PooledTask> tasks GUARDED_BY(mu);
  size_t idle GUARDED_BY(mu) = 0;  // threads waiting for a task
  uint64_t last_id GUARDED_BY(mu) = 0;

  void Serve() {
    std::string current;  // the thread's name
    base::MutexLock l(mu);
    for (;;) {
      if (tasks.empty()) {
        ++idle;
        const bool got = cv.wait_for(l, kPooledIdle, [this]() REQUIRES(mu) { return !tasks.empty(); });
        --idle;
        if (!got) return;
      }
      PooledTask t = std::move(tasks.front());
      tasks.pop_front();
      l.unlock();
      if (t.name != current) {
        current = t.name;
        ::pthread_setname_np(::pthread_self(), current.c_str());
      }
      RunTask(t.name, t.log, t.task);
      // The task's captures go as they would with its own thread's end.
      t = PooledTask{};
      l.lock();
    }
  }
};

Pool& ThePool() {
  static Pool* pool = new Pool;
  return *pool;
}

}  // namespace

void StartDetached(std::string_view name, LoggerPtr log, std::function<void()> task) {
  std::thread([name = ThreadName(name), log = std::move(log), task = std::move(task)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
    RunTask(name, log, task);
  }).detach();
}

void StartPooled(std::string_view name, LoggerPtr log, std::function<void()> task) {
  Pool& pool = ThePool();
  uint64_t id = 0;
  {
    base::MutexLock l(pool.mu);
    id = ++pool.last_id;
    pool.tasks.push_back(PooledTask{id, ThreadName(name), std::move(log), std::move(task)});
    // Every waiting task has an idle thread on its way to it.
    if (pool.idle >= pool.tasks.size()) {
      pool.cv.notify_one();
      return;
    }
  }
  try {
    std::thread([&pool] { pool.Serve(); }).detach();
  } catch (...) {
    // No thread: unless another thread has taken the task meanwhile, it is
    // not left behind for a later one to find, and the caller learns why.
    base::MutexLock l(pool.mu);
    for (auto it = pool.tasks.begin(); it != pool.tasks.end(); ++it) {
      if (it->id == id) {
        pool.tasks.erase(it);
        throw;
      }
    }
  }
}

}  // namespace merrow::base
