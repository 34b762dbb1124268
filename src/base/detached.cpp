#include "base/detached.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <utility>

#include "base/stacktrace.h"

namespace merrow::base {

void StartDetached(std::string_view name, LoggerPtr log, std::function<void()> task) {
  std::thread([name = std::string(name.substr(0, 15)), log = std::move(log), task = std::move(task)] {
    ::pthread_setname_np(::pthread_self(), name.c_str());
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
  }).detach();
}

}  // namespace merrow::base
