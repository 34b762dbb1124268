#include "base/detached.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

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
  std::string name;
  LoggerPtr log;
  std::function<void()> task;
};

// One kept thread. It waits on its own lock for the task handed to it, so
// that waking the threads of a fan-out one after another contends on nothing
// shared.
struct PooledWorker {
  Mutex mu;
  CondVar cv;
  std::optional<PooledTask> next GUARDED_BY(mu);  // handed over by StartPooled
};

// The kept threads that wait for a task; the one that finished last is taken
// first, so that the others reach their idle end.
// Never destroyed: its threads may still run while the process ends.
struct Pool {
  Mutex mu;
  std::vector<PooledWorker*> idle GUARDED_BY(mu);

  // An idle thread taken off the list for a task, or null.
  PooledWorker* TakeIdle() {
    MutexLock l(mu);
    if (idle.empty()) return nullptr;
    PooledWorker* w = idle.back();
    idle.pop_back();
    return w;
  }

  // Runs `first`, then every task handed to the thread, until none comes for
  // kPooledIdle.
  void Serve(PooledTask first) {
    PooledWorker self;
    std::string current;  // the thread's name
    PooledTask t = std::move(first);
    for (;;) {
      if (t.name != current) {
        current = t.name;
        ::pthread_setname_np(::pthread_self(), current.c_str());
      }
      RunTask(t.name, t.log, t.task);
      // The task's captures go as they would with its own thread's end.
      t = PooledTask{};
      {
        MutexLock l(mu);
        idle.push_back(&self);
      }
      MutexLock wl(self.mu);
      if (!self.cv.wait_for(wl, kPooledIdle, [&]() REQUIRES(self.mu) { return self.next.has_value(); })) {
        wl.unlock();
        {
          MutexLock l(mu);
          auto it = std::find(idle.begin(), idle.end(), &self);
          if (it != idle.end()) {
            idle.erase(it);
            return;
          }
        }
        // StartPooled took this thread off the list: its task is on the way.
        wl.lock();
        self.cv.wait(wl, [&]() REQUIRES(self.mu) { return self.next.has_value(); });
      }
      t = std::move(*self.next);
      self.next.reset();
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
  PooledTask t{ThreadName(name), std::move(log), std::move(task)};
  if (PooledWorker* w = pool.TakeIdle()) {
    // Under the thread's lock: once the task is taken, the thread may end.
    MutexLock l(w->mu);
    w->next = std::move(t);
    w->cv.notify_one();
    return;
  }
  // No idle thread: a new one starts with the task. Throws, as std::thread
  // does, when none can start; the task then ran nowhere.
  std::thread([&pool, t = std::move(t)]() mutable { pool.Serve(std::move(t)); }).detach();
}

}  // namespace merrow::base
