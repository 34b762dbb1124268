/*
 * Builds finished log lines and passes them to spdlog, which serves only as a locked output.
 * Logger::Write checks the level, has FormatLogLine put time, level, caller and message together,
 * and logs the result to a sink: the shared stdout one or a function. LogCapture uses the function
 * sink to collect lines in a state that it and its logger own together.
 */
#include "base/logger.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <chrono>
#include <cstdio>
#include <mutex>

#include "base/mutex.h"

namespace merrow::base {

namespace {

// Hands each finished line to a function.
class LogFunctionSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  explicit LogFunctionSink(std::function<void(const std::string&)> f) : f_(std::move(f)) {}

 protected:
  // The payload is taken before spdlog's formatter runs, so the line has no newline. base_sink
  // holds its mutex during this call, so f_ must not log to the same logger, or it would lock that
  // mutex twice.
  void sink_it_(const spdlog::details::log_msg& msg) override { f_(std::string(msg.payload.data(), msg.payload.size())); }
  void flush_() override {}

 private:
  std::function<void(const std::string&)> f_;
};

// DPanic, Panic and Fatal all map to critical. The name in the line comes from LevelName, so this
// loses nothing in the output.
spdlog::level::level_enum LogSpdLevel(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return spdlog::level::debug;
    case LogLevel::Info: return spdlog::level::info;
    case LogLevel::Warn: return spdlog::level::warn;
    case LogLevel::Error: return spdlog::level::err;
    default: return spdlog::level::critical;
  }
}

// The level of a logger that writes nothing: above every real level.
constexpr LogLevel kLogNopLevel = static_cast<LogLevel>(static_cast<int>(LogLevel::Fatal) + 1);

// The caller as "dir/file:line": the file's last directory and its name.
void LogAppendCaller(std::string& out, const std::source_location& loc) {
  std::string_view file = loc.file_name();
  const size_t last = file.rfind('/');
  // With "/src/utils/exec.cpp" the slash before "utils" is found and "utils/exec.cpp" remains. A
  // path with fewer slashes is kept whole; last > 0 keeps last - 1 from wrapping around.
  if (last != std::string_view::npos && last > 0) {
    const size_t before = file.rfind('/', last - 1);
    if (before != std::string_view::npos) file.remove_prefix(before + 1);
  }
  out.append(file);
  out.push_back(':');
  out.append(std::to_string(loc.line()));
}

// RFC 3339 in UTC with the nanoseconds, trailing zeros trimmed (Go's RFC3339Nano).
void LogAppendTime(std::string& out, WallTime t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch());
  // floor, unlike a cast, rounds down before 1970 as well: 1 ns before the epoch gives day -1 and
  // a rest of 23:59:59.999999999.
  const auto day = floor<days>(ns);
  const year_month_day ymd{sys_days{day}};
  auto rest = ns - day;  // within the day, never negative
  const auto h = duration_cast<hours>(rest);
  rest -= h;
  const auto m = duration_cast<minutes>(rest);
  rest -= m;
  const auto s = duration_cast<seconds>(rest);
  rest -= s;
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<int>(h.count()), static_cast<int>(m.count()), static_cast<int>(s.count()));
  out.append(buf, static_cast<size_t>(n));
  long long frac = rest.count();
  // A fraction of 500000000 becomes ".500000000" and is trimmed to ".5". Without this test a whole
  // second would leave a bare ".".
  if (frac > 0) {
    n = std::snprintf(buf, sizeof buf, ".%09lld", frac);
    while (buf[n - 1] == '0') --n;
    out.append(buf, static_cast<size_t>(n));
  }
  out.push_back('Z');
}

std::shared_ptr<spdlog::logger> LogMakeSpd(spdlog::sink_ptr sink) {
  auto logger = std::make_shared<spdlog::logger>("merrow", std::move(sink));
  // The pattern is set on the sink itself, so a different one here would change the lines of each
  // logger sharing that sink.
  logger->set_pattern("%v");                // the line is built by FormatLogLine
  logger->set_level(spdlog::level::trace);  // filtered by Logger::Enabled
  return logger;
}

}  // namespace

struct Logger::Impl {
  std::shared_ptr<spdlog::logger> logger;  // null: writes nothing
};

std::string_view LevelName(LogLevel l) {
  switch (l) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
    case LogLevel::DPanic: return "DPANIC";
    case LogLevel::Panic: return "PANIC";
    case LogLevel::Fatal: return "FATAL";
  }
  return "UNKNOWN";
}

std::string FormatLogLine(WallTime t, LogLevel l, const std::source_location& loc, std::string_view message) {
  std::string line;
  line.reserve(64 + message.size());
  LogAppendTime(line, t);
  line.push_back('\t');
  line.append(LevelName(l));
  line.push_back('\t');
  LogAppendCaller(line, loc);
  line.push_back('\t');
  // The message is appended as it is, so a newline or tab in it shows up in the output.
  line.append(message);
  return line;
}

Logger::Logger(LogLevel level, std::unique_ptr<Impl> impl) : level_(level), impl_(std::move(impl)) {}

Logger::~Logger() {
  if (impl_ && impl_->logger) impl_->logger->flush();
}

LoggerPtr Logger::NewStdout(LogLevel level) {
  // Every stdout logger shares one sink, so lines never interleave.
  static auto* sink = new std::shared_ptr<spdlog::sinks::stdout_sink_mt>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  auto impl = std::make_unique<Impl>();
  // The logger gets its own shared_ptr to the sink. The static one is never deleted, so it stays
  // valid for calls made during exit.
  impl->logger = LogMakeSpd(*sink);
  // The constructor is private, which rules out std::make_shared.
  return LoggerPtr(new Logger(level, std::move(impl)));
}

LoggerPtr Logger::NewCapture(LogLevel level, std::function<void(const std::string&)> sink) {
  auto impl = std::make_unique<Impl>();
  impl->logger = LogMakeSpd(std::make_shared<LogFunctionSink>(std::move(sink)));
  return LoggerPtr(new Logger(level, std::move(impl)));
}

// The level makes Enabled false, so Logf returns before formatting; the null logger inside Impl
// stops Write as well.
LoggerPtr Logger::NewNop() { return LoggerPtr(new Logger(kLogNopLevel, std::make_unique<Impl>())); }

void Logger::Write(LogLevel l, const std::source_location& loc, std::string_view message) {
  // Write is public and can be called without Logf, so it checks the level again.
  if (!impl_->logger || !Enabled(l)) return;
  const std::string line = FormatLogLine(std::chrono::system_clock::now(), l, loc, message);
  // The string view overload logs the text unformatted, so braces in a message are not read as
  // placeholders.
  impl_->logger->log(LogSpdLevel(l), spdlog::string_view_t(line.data(), line.size()));
}

void Logger::Flush() {
  if (impl_->logger) impl_->logger->flush();
}

struct LogCapture::State {
  mutable base::Mutex mu;
  std::vector<std::string> lines GUARDED_BY(mu);
};

LogCapture::LogCapture(LogLevel level) : state_(std::make_shared<State>()) {
  // The lambda holds the state and not this, so the logger can outlive the LogCapture and still
  // write.
  logger_ = Logger::NewCapture(level, [state = state_](const std::string& line) {
    base::MutexLock g(state->mu);
    state->lines.push_back(line);
  });
}

// Returns a copy made under the lock, since other threads may append at any time.
std::vector<std::string> LogCapture::Lines() const {
  base::MutexLock g(state_->mu);
  return state_->lines;
}

// The search covers the whole line, so a level name or a caller matches too.
bool LogCapture::Contains(std::string_view needle) const {
  base::MutexLock g(state_->mu);
  for (const auto& line : state_->lines) {
    if (line.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace merrow::base
