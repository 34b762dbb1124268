// The process logger: one spdlog logger writing to standard output. A line is
//   <RFC 3339 UTC time with nanoseconds>\t<LEVEL>\t<dir/file:line>\t<message>
// e.g. "2026-12-17T01:29:32.123456789Z\tINFO\tutils/exec.cpp:42\tstarted";
// the fraction drops its trailing zeros (".5Z", none on a whole second).
// Messages use the Go-style formatter (base/format.h). The caller comes from
// std::source_location. Thread-safe. spdlog stays in logger.cpp.
#pragma once

#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/format.h"

namespace merrow::base {

enum class LogLevel { Debug = 0, Info, Warn, Error, DPanic, Panic, Fatal };
// "DEBUG", "INFO", "WARN", "ERROR", "DPANIC", "PANIC", "FATAL"
std::string_view LevelName(LogLevel l);

// A format text that remembers where the call was written.
struct LogFormat {
  std::string_view text;
  std::source_location loc;
  LogFormat(const char* t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}  // NOLINT
  LogFormat(std::string_view t, std::source_location l = std::source_location::current()) : text(t), loc(l) {}  // NOLINT
};

class Logger;
using LoggerPtr = std::shared_ptr<Logger>;

class Logger {
 public:
  // A logger writing to standard output at `level` and above.
  static LoggerPtr NewStdout(LogLevel level);
  // A logger handing each finished line (without newline) to `sink`; for tests.
  static LoggerPtr NewCapture(LogLevel level, std::function<void(const std::string&)> sink);
  // Writes nothing.
  static LoggerPtr NewNop();

  ~Logger();
  LogLevel level() const { return level_; }
  bool Enabled(LogLevel l) const { return l >= level_; }

  template <class... A>
  void Debugf(LogFormat f, const A&... a) { Logf(LogLevel::Debug, f, a...); }
  template <class... A>
  void Infof(LogFormat f, const A&... a) { Logf(LogLevel::Info, f, a...); }
  template <class... A>
  void Warnf(LogFormat f, const A&... a) { Logf(LogLevel::Warn, f, a...); }
  template <class... A>
  void Errorf(LogFormat f, const A&... a) { Logf(LogLevel::Error, f, a...); }
  template <class... A>
  void Logf(LogLevel l, LogFormat f, const A&... a) {
    if (!Enabled(l)) return;
    Write(l, f.loc, Sprintf(f.text, a...));
  }
  // Writes one line with an already formatted message.
  void Write(LogLevel l, const std::source_location& loc, std::string_view message);
  void Flush();

  struct Impl;

 private:
  Logger(LogLevel level, std::unique_ptr<Impl> impl);
  LogLevel level_;
  std::unique_ptr<Impl> impl_;
};

// The line text for one entry (exposed for tests of the format).
std::string FormatLogLine(WallTime t, LogLevel l, const std::source_location& loc, std::string_view message);

// Collects lines in memory; thread-safe. Use with Logger::NewCapture:
//   LogCapture cap; auto log = cap.logger();  ...  cap.Lines()
class LogCapture {
 public:
  explicit LogCapture(LogLevel level = LogLevel::Debug);
  LoggerPtr logger() const { return logger_; }
  std::vector<std::string> Lines() const;
  // True when some line contains `needle`.
  bool Contains(std::string_view needle) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  LoggerPtr logger_;
};

}  // namespace merrow::base
