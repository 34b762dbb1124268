#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string_view>

#include "utils/password.h"
#include "utils/slices.h"
#include "utils/timer_log.h"

namespace merrow::utils {
namespace {

using namespace std::chrono_literals;

int CountOf(const std::string& s, std::string_view set) {
  return static_cast<int>(std::count_if(s.begin(), s.end(), [&](char c) { return set.find(c) != std::string_view::npos; }));
}

TEST(GeneratePseudoPasswordTest, CharacterClassesAndLength) {
  auto short_pw = GeneratePseudoPassword(4, 1);
  ASSERT_FALSE(short_pw.ok());
  EXPECT_EQ(short_pw.error().Text(), "password must be at least 5 characters");

  const std::string_view digits = "0123456789", symbols = "!@$*+-=.?";
  const std::string_view letters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  struct Case {
    int length, digits, symbols, letters;
  };
  for (const Case c : {Case{5, 2, 2, 1}, Case{20, 10, 10, 0}, Case{21, 10, 10, 1}, Case{64, 32, 32, 0}}) {
    for (int64_t seed : {int64_t{0}, int64_t{-7}, int64_t{123456789012345}}) {
      auto pw = GeneratePseudoPassword(c.length, seed);
      ASSERT_TRUE(pw.ok());
      EXPECT_EQ(static_cast<int>(pw->size()), c.length);
      EXPECT_EQ(CountOf(*pw, digits), c.digits) << *pw;
      EXPECT_EQ(CountOf(*pw, symbols), c.symbols) << *pw;
      EXPECT_EQ(CountOf(*pw, letters), c.letters) << *pw;
    }
  }
}

TEST(GeneratePseudoPasswordTest, SameSeedSamePasswordEverywhere) {
  // Pinned: every agent of every build must derive this same text.
  EXPECT_EQ(GeneratePseudoPassword(20, 12345).value(), "?7*?-.62$?532!-320*4");
  EXPECT_EQ(GeneratePseudoPassword(21, -1).value(), "=?!=31$=535?9106$-5@e");
  EXPECT_EQ(GeneratePseudoPassword(20, 12345).value(), GeneratePseudoPassword(20, 12345).value());
  EXPECT_NE(GeneratePseudoPassword(20, 12345).value(), GeneratePseudoPassword(20, 12346).value());
}

TEST(SubtractAMinusBTest, KeepsOrderAndDuplicates) {
  using V = std::vector<std::string>;
  struct Case {
    V a, b, want;
  };
  for (const auto& c : std::vector<Case>{{{"x", "y", "x", "z"}, {"y"}, {"x", "x", "z"}},
                                         {{}, {"y"}, {}},
                                         {{"a"}, {}, {"a"}},
                                         {{"a", "b"}, {"b", "a"}, {}}}) {
    EXPECT_EQ(SubtractAMinusB(c.a, c.b), c.want);
  }
  EXPECT_EQ(SubtractAMinusB(std::vector<int>{1, 2, 3}, std::vector<int>{2}), (std::vector<int>{1, 3}));
}

TEST(TimerLogTest, LogsTheElapsedTimeOnce) {
  base::LogCapture cap;
  base::FakeClock clock;
  {
    TimerLog done(cap.logger(), "InstallNewVirelo", clock);
    clock.Advance(1500ms);
  }
  {
    TimerLog done(cap.logger(), "PostInit", clock);
    clock.Advance(2min);
    done();
    clock.Advance(1h);
  }
  auto lines = cap.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("\tINFO\t"), std::string::npos);
  EXPECT_NE(lines[0].find("utils/misc_test.cpp:"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[0].ends_with("\tInstallNewVirelo took 1.5s")) << lines[0];
  EXPECT_TRUE(lines[1].ends_with("\tPostInit took 2m0s")) << lines[1];
}

}  // namespace
}  // namespace merrow::utils
