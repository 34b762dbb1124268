#include "base/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace merrow::base {
namespace {

struct RegexReplaceCase {
  const char* pattern;
  const char* repl;
  const char* text;
  const char* want;
};

TEST(RegexTest, ReplaceAllExpandsTemplatesAsGoDoes) {
  const std::vector<RegexReplaceCase> cases = {
      // Empty matches: none right after a previous match, never inside a character.
      {"a*", "X", "baaac", "XbXcX"},
      {"", "x", "abc", "xaxbxcx"},
      {"", "x", "", "x"},
      {"b", "x", "", ""},
      {"[a-c]*", "x", "abcbcdcdedef", "xdxdxexdxexfx"},
      {"[a-c]*", "x", "\u65e5", "x\u65e5x"},
      {"[^\u65e5]", "x", "abc\u65e5def", "xxx\u65e5xxx"},
      {"^[a-c]*", "x", "abcdabc", "xdabc"},
      {"[a-c]*$", "x", "abcdabc", "abcdx"},
      {"^[a-c]+", "x", "", ""},
      {"x", "xXx", "xxxXxxx", "xXxxXxxXxXxXxxXxxXx"},
      // $n, ${n}, $name, ${name}, $$.
      {"a+", "($0)", "banana", "b(a)n(a)n(a)"},
      {"a+", "(${0})$0", "banana", "b(a)an(a)an(a)a"},
      {"hello, (.+)", "goodbye, ${1}", "hello, world", "goodbye, world"},
      {"hello, (.+)", "goodbye, ${1}x", "hello, world", "goodbye, worldx"},
      {"hello, (?P<noun>.+)", "goodbye, $noun!", "hello, world", "goodbye, world!"},
      {"hello, (?P<noun>.+)", "goodbye, ${noun}", "hello, world", "goodbye, world"},
      {"a+", "$$", "aaa", "$"},
      {"a+", "$$1", "aaa", "$1"},
      // "$1x" names group "1x"; unknown, out-of-range and unmatched groups give "".
      {"hello, (.+)", "goodbye, $1x", "hello, world", "goodbye, "},
      {"hello, (.+)", "<$0><$1><$2><$3>", "hello, world", "<hello, world><world><><>"},
      {"hello, (.+)", "[$01][$nope]", "hello, world", "[][]"},
      {"(?P<x>hi)|(?P<y>bye)", "$y $x", "bye", "bye "},
      {"(?P<x>hi)|(?P<y>bye)", "$y $x", "hi", " hi"},
      {"(x)?", "$1", "123", "123"},
      {"(a)(b){0}(c)", ".$2|$3.", "xacxacx", "x.|c.x.|c.x"},
      {"((a(b){0}){3}){5}(h)", "y caramb$2", "say aaaaaaaaaaaaaaaah", "say ay caramba"},
      // A $ that starts no valid reference stays as it is.
      {"a+", "$", "aaa", "$"},
      {"a+", "${oops", "aaa", "${oops"},
      {"a+", "${}", "aaa", "${}"},
      {"a+", "$!$-", "aaa", "$!$-"},
  };
  for (const auto& c : cases) {
    Regex re = Regex::MustCompile(c.pattern);
    EXPECT_EQ(re.ReplaceAll(c.text, c.repl), c.want)
        << "pattern " << c.pattern << ", template " << c.repl << ", text " << c.text;
  }
  EXPECT_EQ(Regex::MustCompile("a+").ReplaceAllLiteral("banana", "$1"), "b$1n$1n$1");
  EXPECT_EQ(Regex::MustCompile("a*").ReplaceAllLiteral("baaac", "X"), "XbXcX");
}

TEST(RegexTest, FindAndMatch) {
  Regex re = Regex::MustCompile(R"((\w+)=(\w*))");
  EXPECT_EQ(re.NumGroups(), 2);
  EXPECT_EQ(re.pattern(), R"((\w+)=(\w*))");
  EXPECT_TRUE(re.Match("x a=1"));
  EXPECT_FALSE(re.Match("no pairs"));
  EXPECT_EQ(re.Find("x a=1 b=2"), "a=1");
  EXPECT_FALSE(re.Find("none").has_value());
  EXPECT_EQ(re.FindSubmatch("x b= y"), (std::vector<std::string>{"b=", "b", ""}));
  EXPECT_FALSE(re.FindSubmatch("none").has_value());
  EXPECT_EQ(re.FindAllSubmatch("a=1 b= c=3"),
            (std::vector<std::vector<std::string>>{{"a=1", "a", "1"}, {"b=", "b", ""}, {"c=3", "c", "3"}}));
  EXPECT_TRUE(re.FindAllSubmatch("").empty());

  // A group that did not take part is "".
  EXPECT_EQ(Regex::MustCompile("(a)|(b)").FindSubmatch("b"), (std::vector<std::string>{"b", "", "b"}));
  // Empty matches as Go finds them: none right after a previous match.
  EXPECT_EQ(Regex::MustCompile("a*").FindAllSubmatch("baaab"),
            (std::vector<std::vector<std::string>>{{""}, {"aaa"}, {""}}));
  // ^ holds only at the start of the text, also on later searches.
  EXPECT_EQ(Regex::MustCompile("^a").FindAllSubmatch("aaa").size(), 1u);
}

TEST(RegexTest, CompileErrorsAndQuoteMeta) {
  auto bad = Regex::Compile("(ab");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "error parsing regexp: missing closing ): `(ab`");
  EXPECT_THROW(Regex::MustCompile("a**"), std::invalid_argument);
  EXPECT_TRUE(Regex::Compile("[a-z]+").ok());

  EXPECT_EQ(QuoteMeta(R"(\.+*?()|[]{}^$)"), R"(\\\.\+\*\?\(\)\|\[\]\{\}\^\$)");
  EXPECT_EQ(QuoteMeta("foo-bar_1 /x"), "foo-bar_1 /x");
  const std::string odd = "1.5*[x](y)?^$|\\{2}";
  Regex quoted = Regex::MustCompile("^" + QuoteMeta(odd) + "$");
  EXPECT_TRUE(quoted.Match(odd));
  EXPECT_FALSE(quoted.Match("1x5*[x](y)?^$|\\{2}"));
}

}  // namespace
}  // namespace merrow::base
