// Logs how long an operation took.
//
//   auto done = utils::TimerLog(log, "InstallNewVirelo", clock);
//   ...
//   // at the end of the scope, or when done() is called first:
//   // INFO "InstallNewVirelo took 1.5s"
//
// The line "%s took %v" (name, elapsed time) is written at info level once:
// when the object is called, or else when it is destroyed, so every way out of
// the timed scope logs it.
#pragma once

#include <source_location>
#include <string>

#include "base/clock.h"
#include "base/logger.h"

namespace merrow::utils {

class [[nodiscard]] TimerLog {
 public:
  // The line names the place where the TimerLog was made as its caller.
  // `clock` measures the time and must outlive the object.
  TimerLog(base::LoggerPtr log, std::string name, const base::Clock& clock,
           std::source_location loc = std::source_location::current());
  ~TimerLog();
  TimerLog(const TimerLog&) = delete;
  TimerLog& operator=(const TimerLog&) = delete;
  TimerLog(TimerLog&& other) noexcept;
  TimerLog& operator=(TimerLog&&) = delete;

  // Logs now (only the first call, and then not again at destruction).
  void operator()();

 private:
  base::LoggerPtr log_;
  std::string name_;
  const base::Clock* clock_;
  base::TimePoint start_;
  std::source_location loc_;
  bool done_ = false;
};

}  // namespace merrow::utils
