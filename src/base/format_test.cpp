#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace merrow::base::format_test {
namespace {

using namespace std::chrono_literals;

struct Inner {
  std::string Name;
  int Port = 0;
  MERROW_FIELDS(Inner, Name, Port)
};

struct Outer {
  Inner In;
  std::vector<Inner> List;
  std::optional<int> Opt;
  std::shared_ptr<Inner> Ptr;
  MERROW_FIELDS(Outer, In, List, Opt, Ptr)
};

enum class SlotStatus : uint8_t { kStarted = 1, kNotFound = 2 };
std::string ToString(SlotStatus s) { return s == SlotStatus::kStarted ? "STARTED" : "NOT_FOUND"; }

struct Version {
  int major = 0, minor = 0;
  std::string String() const { return std::to_string(major) + "." + std::to_string(minor); }
};

struct Kind {
  int code = 0;
};

struct Case {
  std::string got;
  std::string want;
};

void ExpectAll(const std::vector<Case>& cases) {
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(cases[i].got, cases[i].want) << "case " << i;
  }
}

TEST(FormatTest, Integers) {
  ExpectAll({
      {Sprintf("%v %d", 3, -5), "3 -5"},
      {Sprintf("%+d %+v", 5, 5), "+5 5"},
      {Sprintf("% d", 5), " 5"},
      {Sprintf("|%5d|%-5d|", 42, 42), "|   42|42   |"},
      {Sprintf("%05d", -42), "-0042"},
      {Sprintf("%x %X %#x %o %#o %b", 255, 255, 255, 8, 8, 5), "ff FF 0xff 10 010 101"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%.3d", 7), "007"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Sprintf("%d", uint8_t{200}), "200"},
      {Sprintf("%q %c %U", 'x', 0x65E5, 0x41), "'x' 日 U+0041"},
      {Sprintf("%*d|%-*d|", 5, 42, 4, 7), "   42|7   |"},
  });
}

TEST(FormatTest, Floats) {
  const double inf = std::numeric_limits<double>::infinity();
  ExpectAll({
      {Sprintf("%v", 1.5), "1.5"},
      {Sprintf("%v", 1.0), "1"},
      {Sprintf("%v", 0.1 + 0.2), "0.30000000000000004"},
      {Sprintf("%v", 123456.0), "123456"},
      {Sprintf("%v", 1e6), "1e+06"},
      {Sprintf("%v", 1234567.0), "1.234567e+06"},
      {Sprintf("%v", 0.0001), "0.0001"},
      {Sprintf("%v", 0.00001), "1e-05"},
      {Sprintf("%v", 1e100), "1e+100"},
      {Sprintf("%v", -0.0), "-0"},
      {Sprintf("%v", 0.0), "0"},
      {Sprintf("%v %v %v", std::nan(""), inf, -inf), "NaN +Inf -Inf"},
      {Sprintf("%v", 2.5f), "2.5"},
      {Sprintf("%f", 1.0), "1.000000"},
      {Sprintf("%.2f", 3.14159), "3.14"},
      {Sprintf("%6.2f|", 3.14159), "  3.14|"},
      {Sprintf("%08.3f", -3.14159), "-003.142"},
      {Sprintf("%+.1f", 2.0), "+2.0"},
      {Sprintf("%e", 1234.5678), "1.234568e+03"},
      {Sprintf("%.2E", 0.000123), "1.23E-04"},
      {Sprintf("%g", 100000000.0), "1e+08"},
      {Sprintf("%.3g", 1234.0), "1.23e+03"},
      {Sprintf("%.3g", 1.0), "1"},
      {Sprintf("%.3g", 100.0), "100"},
      {Sprintf("%.*f", 1, 2.25), "2.2"},
      {Sprintf("%5.1f|", inf), " +Inf|"},
  });
}

TEST(FormatTest, TextAndBool) {
  ExpectAll({
      {Sprintf("%s-%v", "abc", std::string("def")), "abc-def"},
      {Sprintf("%s", std::string_view("sv")), "sv"},
      {Sprintf("%q", "a\"b\n"), "\"a\\\"b\\n\""},
      {Sprintf("%q", "é\x01"), "\"é\\x01\""},
      {Sprintf("%+q", "é"), "\"\\u00e9\""},
      {Sprintf("%#q", "a\"b"), "`a\"b`"},
      {Sprintf("%.2s|%.1q", "héllo", "héllo"), "hé|\"h\""},
      {Sprintf("|%6s|%-6s|", "ab", "ab"), "|    ab|ab    |"},
      {Sprintf("|%4s|", "日本"), "|  日本|"},
      {Sprintf("%05s|%05d", "ab", 3u), "   ab|00003"},
      {Sprintf("%s|%v", static_cast<const char*>(nullptr), std::vector<bool>{true, false}), "<nil>|[true false]"},
      {Sprintf("%x %X % x %#x", "hi", "hi", "hi", "hi"), "6869 6869 68 69 0x6869"},
      {Sprintf("%v %t", true, false), "true false"},
      {Sprintf("%6v|", true), "  true|"},
  });
}

TEST(FormatTest, WrongVerbsAndArgumentCounts) {
  ExpectAll({
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 3), "%!s(int=3)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%z", 3), "%!z(int=3)"},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%v"), "%!v(MISSING)"},
      {Sprintf("%d", 1, 2, "x"), "1%!(EXTRA int=2, string=x)"},
      {Sprintf("no verbs", 1.5), "no verbs%!(EXTRA float64=1.5)"},
      {Sprintf("abc%"), "abc%!(NOVERB)"},
      {Sprintf("100%% %d%%", 5), "100% 5%"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%w", 3), "%!w(int=3)"},
      {Sprintf("%é", 3), "%!é(int=3)"},
  });
}

TEST(FormatTest, ListsMapsRecords) {
  Outer o;
  o.In = {"a", 1};
  o.List = {{"b", 2}};
  std::unordered_map<int, std::string> by_id = {{10, "z"}, {2, "y"}, {1, "x"}};
  ExpectAll({
      {Sprintf("%v", std::vector<int>{1, 2, 3}), "[1 2 3]"},
      {Sprintf("%v", std::vector<int>{}), "[]"},
      {Sprintf("%v", std::vector<std::vector<int>>{{1, 2}, {3}}), "[[1 2] [3]]"},
      {Sprintf("%s", std::vector<std::string>{"a", "b"}), "[a b]"},
      {Sprintf("%q", std::vector<std::string>{"a", "b"}), "[\"a\" \"b\"]"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v", by_id), "map[1:x 2:y 10:z]"},
      {Sprintf("%v", std::map<std::string, std::vector<int>>{}), "map[]"},
      {Sprintf("%v", o), "{{a 1} [{b 2}] <nil> <nil>}"},
      {Sprintf("%+v", o), "{In:{Name:a Port:1} List:[{Name:b Port:2}] Opt:<nil> Ptr:<nil>}"},
  });
  o.Opt = 7;
  o.Ptr = std::make_shared<Inner>(Inner{"p", 3});
  EXPECT_EQ(Sprintf("%+v", o), "{In:{Name:a Port:1} List:[{Name:b Port:2}] Opt:7 Ptr:{Name:p Port:3}}");
  EXPECT_EQ(Sprintf("%v", std::optional<std::string>("x")), "x");
}

struct Zones {
  std::optional<std::vector<std::string>> Names;
  std::optional<std::map<int, int>> ById;
  std::optional<int> Count;
  MERROW_FIELDS(Zones, Names, ById, Count)
};

TEST(FormatTest, AbsentListsAndMapsPrintAsGoNilSlicesAndMaps) {
  Zones z;
  ExpectAll({
      {Sprintf("%v", z), "{[] map[] <nil>}"},
      {Sprintf("%+v", z), "{Names:[] ById:map[] Count:<nil>}"},
      {Sprintf("zones %v", z.Names), "zones []"},
      {Sprintf("%q", z.Names), "[]"},
      {Sprintf("%v", std::optional<std::string>()), "<nil>"},
  });
  z.Names = std::vector<std::string>{"a", "b"};
  z.ById.emplace();
  EXPECT_EQ(Sprintf("%+v", z), "{Names:[a b] ById:map[] Count:<nil>}");
}

TEST(FormatTest, TextForms) {
  ExpectAll({
      {Sprintf("%v %s %d %q", SlotStatus::kStarted, SlotStatus::kNotFound, SlotStatus::kNotFound,
               SlotStatus::kStarted),
       "STARTED NOT_FOUND 2 \"STARTED\""},
      {Sprintf("%v", std::vector<SlotStatus>{SlotStatus::kStarted}), "[STARTED]"},
      {Sprintf("version %v", Version{1, 2}), "version 1.2"},
      {Sprintf("%v %s", 90s, 1500ms), "1m30s 1.5s"},
      {Sprintf("%d", 2us), "2000"},
  });
}

TEST(FormatTest, Durations) {
  using std::chrono::nanoseconds;
  ExpectAll({
      {FormatDuration(0ns), "0s"},
      {FormatDuration(1ns), "1ns"},
      {FormatDuration(999ns), "999ns"},
      {FormatDuration(1us), "1µs"},
      {FormatDuration(1500ns), "1.5µs"},
      {FormatDuration(500ms), "500ms"},
      {FormatDuration(1500ms), "1.5s"},
      {FormatDuration(1s), "1s"},
      {FormatDuration(90s), "1m30s"},
      {FormatDuration(2h), "2h0m0s"},
      {FormatDuration(1h + 2min + 3s + 4ms), "1h2m3.004s"},
      {FormatDuration(-1500ms), "-1.5s"},
      {FormatDuration(nanoseconds(std::numeric_limits<int64_t>::min())), "-2562047h47m16.854775808s"},
  });
}

TEST(FormatTest, Quote) {
  ExpectAll({
      {Quote(""), "\"\""},
      {Quote("a\tb\\"), "\"a\\tb\\\\\""},
      {Quote("\a\v\x7f"), "\"\\a\\v\\x7f\""},
      {Quote("\xff"), "\"\\xff\""},
      {Quote("日本😀"), "\"日本😀\""},
      {Quote("\u00a0\u2028\ufeff"), "\"\\u00a0\\u2028\\ufeff\""},
      {Quote("\U000F0000"), "\"\\U000f0000\""},
  });
}

TEST(FormatTest, ErrorsAndWrapping) {
  Error cause = Error::WithKind("disk full", Kind{7});
  EXPECT_EQ(Sprintf("%v|%s|%w", cause, cause, cause), "disk full|disk full|disk full");

  Error e = Errorf("cannot write %q; reason: %w", "f.txt", cause);
  EXPECT_EQ(e.Text(), "cannot write \"f.txt\"; reason: disk full");
  ASSERT_NE(e.Cause(), nullptr);
  EXPECT_EQ(e.Cause()->Text(), "disk full");
  ASSERT_NE(e.As<Kind>(), nullptr);
  EXPECT_EQ(e.As<Kind>()->code, 7);

  // Only %w wraps; a width before it consumes an argument of its own.
  EXPECT_EQ(Errorf("failed: %v", cause).Cause(), nullptr);
  Error other("other");
  Error e2 = Errorf("%*d %v %w", 3, 1, other, cause);
  EXPECT_EQ(e2.Text(), "  1 other disk full");
  ASSERT_NE(e2.Cause(), nullptr);
  EXPECT_EQ(e2.Cause()->Text(), "disk full");
  Error e3 = Errorf("bad %w", 3);
  EXPECT_EQ(e3.Text(), "bad %!w(int=3)");
  EXPECT_EQ(e3.Cause(), nullptr);
}

}  // namespace
}  // namespace merrow::base::format_test
