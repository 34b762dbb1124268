#include "base/strconv.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

namespace merrow::base {
namespace {

TEST(LowerAndTrimTest, TouchOnlyAsciiLettersAndTheCutset) {
  EXPECT_EQ(Lower("Content-TYPE: X-Amz-\xC3\x84"), "content-type: x-amz-\xC3\x84");
  EXPECT_EQ(Lower(""), "");
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {" \t\n\v\f\rkey = v \r\n", " \t\n\v\f\r", "key = v"},
      {"   ", " \t\n\v\f\r", ""},
      {"", " ", ""},
      {"\nname\t", " \t\r", "\nname"},
      {"a b", " ", "a b"},
  };
  for (const auto& [text, cutset, want] : cases) EXPECT_EQ(Trim(text, cutset), want) << '"' << text << '"';
  EXPECT_EQ(Trim(" \tx\r\n"), "x");
}

TEST(ClipTest, CutsLongValuesAtACharacterBoundaryAndSaysTheLength) {
  EXPECT_EQ(Clip("short", 5), "short");
  EXPECT_EQ(QuoteClipped("sh\"ort", 6), "\"sh\\\"ort\"");
  EXPECT_EQ(Clip("abcdef", 4), "abcd... (6 bytes)");
  EXPECT_EQ(QuoteClipped("abcdef", 4), "\"abcd\"... (6 bytes)");
  // "é" is two bytes, "€" three: a cut inside either keeps the bytes before it.
  EXPECT_EQ(Clip("abé", 3), "ab... (4 bytes)");
  EXPECT_EQ(Clip("a€b", 2), "a... (5 bytes)");
  EXPECT_EQ(Clip("a€b", 3), "a... (5 bytes)");
  EXPECT_EQ(Clip("a€b", 4), "a€... (5 bytes)");
  const std::string huge(1 << 20, 'x');
  EXPECT_EQ(QuoteClipped(huge).size(), kQuotedValueLimit + 2 + std::string("... (1048576 bytes)").size());
}

TEST(AtoiTest, ParsesAsGoDoes) {
  struct Case {
    const char* text;
    int64_t value;
    const char* error;
  };
  const Case cases[] = {
      {"8080", 8080, nullptr},
      {"+7", 7, nullptr},
      {"-7", -7, nullptr},
      {"007", 7, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"9223372036854775808", 0, "strconv.Atoi: parsing \"9223372036854775808\": value out of range"},
      {"", 0, "strconv.Atoi: parsing \"\": invalid syntax"},
      {"-", 0, "strconv.Atoi: parsing \"-\": invalid syntax"},
      {" 80", 0, "strconv.Atoi: parsing \" 80\": invalid syntax"},
      {"8080.0", 0, "strconv.Atoi: parsing \"8080.0\": invalid syntax"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<int64_t> r = Atoi(c.text);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.value);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

TEST(SplitHostPortTest, SplitsLikeGo) {
  struct Case {
    std::string in, host, port, error;
  } cases[] = {
      {"host-1:8080", "host-1", "8080", ""},
      {"127.0.0.3:1", "127.0.0.3", "1", ""},
      {"[::1]:80", "::1", "80", ""},
      {":80", "", "80", ""},
      {"host-1", "", "", "address host-1: missing port in address"},
      {"", "", "", "address : missing port in address"},
      {"a:b:c", "", "", "address a:b:c: too many colons in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]:80:1", "", "", "address [::1]:80:1: too many colons in address"},
      {"a]:80", "", "", "address a]:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.error.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().Text();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.error().Text(), c.error);
    }
  }
}

}  // namespace
}  // namespace merrow::base
