#include "base/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/regex.h"

namespace merrow::base {
namespace {

using namespace std::chrono_literals;

WallTime LoggerTestTime(std::chrono::nanoseconds since_midnight) {
  return WallTime(std::chrono::sys_days(std::chrono::year(2026) / 12 / 17).time_since_epoch() + since_midnight);
}

TEST(LoggerTest, LineFormat) {
  const std::source_location loc = std::source_location::current();
  const std::string caller = "base/logger_test.cpp:" + std::to_string(loc.line());
  const auto t = 1h + 29min + 32s;
  EXPECT_EQ(FormatLogLine(LoggerTestTime(t + 123456789ns), LogLevel::Info, loc, "started"),
            "2026-12-17T01:29:32.123456789Z\tINFO\t" + caller + "\tstarted");
  // The fraction drops trailing zeros, and disappears on a whole second.
  EXPECT_EQ(FormatLogLine(LoggerTestTime(t + 500ms), LogLevel::Warn, loc, "m"),
            "2026-12-17T01:29:32.5Z\tWARN\t" + caller + "\tm");
  EXPECT_EQ(FormatLogLine(LoggerTestTime(t + 1us), LogLevel::Error, loc, ""),
            "2026-12-17T01:29:32.000001Z\tERROR\t" + caller + "\t");
  EXPECT_EQ(FormatLogLine(LoggerTestTime(23h + 59min + 59s), LogLevel::Debug, loc, "a\tb"),
            "2026-12-17T23:59:59Z\tDEBUG\t" + caller + "\ta\tb");
  EXPECT_EQ(FormatLogLine(WallTime{}, LogLevel::Fatal, loc, "x"), "1970-01-01T00:00:00Z\tFATAL\t" + caller + "\tx");

  const std::vector<std::pair<LogLevel, std::string_view>> names = {
      {LogLevel::Debug, "DEBUG"}, {LogLevel::Info, "INFO"},   {LogLevel::Warn, "WARN"},  {LogLevel::Error, "ERROR"},
      {LogLevel::DPanic, "DPANIC"}, {LogLevel::Panic, "PANIC"}, {LogLevel::Fatal, "FATAL"},
  };
  for (const auto& [level, name] : names) EXPECT_EQ(LevelName(level), name);
}

const char* const kLoggerTestLineShape =
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z\t(INFO|WARN|ERROR)\tbase/logger_test\.cpp:\d+\t)";

TEST(LoggerTest, CaptureFiltersByLevelAndKeepsTheCaller) {
  LogCapture cap(LogLevel::Info);
  LoggerPtr log = cap.logger();
  EXPECT_FALSE(log->Enabled(LogLevel::Debug));
  EXPECT_TRUE(log->Enabled(LogLevel::Warn));
  log->Debugf("hidden %d", 1);
  const int line = __LINE__ + 1;
  log->Infof("started %d workers", 3);
  log->Warnf("plain text");
  log->Write(LogLevel::Error, std::source_location::current(), "written");

  const std::vector<std::string> lines = cap.Lines();
  ASSERT_EQ(lines.size(), 3u);
  Regex shape = Regex::MustCompile(kLoggerTestLineShape);
  for (const auto& l : lines) EXPECT_TRUE(shape.Match(l)) << l;
  EXPECT_NE(lines[0].find("\tINFO\tbase/logger_test.cpp:" + std::to_string(line) + "\tstarted 3 workers"),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tWARN\tbase/logger_test.cpp:" + std::to_string(line + 1) + "\tplain text"));
  EXPECT_TRUE(cap.Contains("\tERROR\t"));
  EXPECT_FALSE(cap.Contains("hidden"));

  LoggerPtr nop = Logger::NewNop();
  EXPECT_FALSE(nop->Enabled(LogLevel::Fatal));
  nop->Errorf("nothing %s", "here");
  nop->Flush();
}

TEST(LoggerTest, StdoutGetsOneLinePerEntry) {
  LoggerPtr log = Logger::NewStdout(LogLevel::Warn);
  ::testing::internal::CaptureStdout();
  log->Infof("dropped");
  log->Warnf("first");
  log->Errorf("second %q", "x");
  log->Flush();
  const std::string out = ::testing::internal::GetCapturedStdout();
  Regex shape = Regex::MustCompile(std::string(kLoggerTestLineShape) + R"(first\n)" +
                                   (std::string(kLoggerTestLineShape).substr(1)) + R"(second "x"\n$)");
  EXPECT_TRUE(shape.Match(out)) << out;
}

}  // namespace
}  // namespace merrow::base
