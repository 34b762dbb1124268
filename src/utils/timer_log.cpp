#include "utils/timer_log.h"

namespace merrow::utils {

TimerLog::TimerLog(base::LoggerPtr log, std::string name, const base::Clock& clock, std::source_location loc)
    : log_(std::move(log)), name_(std::move(name)), clock_(&clock), start_(clock.Now()), loc_(loc) {}

TimerLog::TimerLog(TimerLog&& other) noexcept
    : log_(std::move(other.log_)), name_(std::move(other.name_)), clock_(other.clock_), start_(other.start_),
      loc_(other.loc_), done_(other.done_) {
  other.done_ = true;
}

TimerLog::~TimerLog() { (*this)(); }

void TimerLog::operator()() {
  if (done_) return;
  done_ = true;
  if (log_ && log_->Enabled(base::LogLevel::Info)) {
    log_->Write(base::LogLevel::Info, loc_, base::Sprintf("%s took %v", name_, clock_->Now() - start_));
  }
}

}  // namespace merrow::utils
