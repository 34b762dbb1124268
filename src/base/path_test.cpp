#include "base/path.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace merrow::base::path {
namespace {

using PathCases = std::vector<std::pair<std::string, std::string>>;

TEST(PathTest, Clean) {
  const PathCases cases = {
      // Already clean.
      {"", "."}, {"abc", "abc"}, {"abc/def", "abc/def"}, {".", "."}, {"..", ".."}, {"../..", "../.."},
      {"../../abc", "../../abc"}, {"/abc", "/abc"}, {"/", "/"},
      // Trailing and doubled slashes.
      {"abc/", "abc"}, {"./", "."}, {"../", ".."}, {"/abc/", "/abc"}, {"abc//def//ghi", "abc/def/ghi"},
      {"//abc", "/abc"}, {"///abc", "/abc"}, {"//abc//", "/abc"}, {"abc//", "abc"},
      // "." elements.
      {"abc/./def", "abc/def"}, {"/./abc/def", "/abc/def"}, {"abc/.", "abc"},
      // ".." elements: never above the root, kept at the front of a relative path.
      {"abc/def/ghi/../jkl", "abc/def/jkl"}, {"abc/def/../ghi/../jkl", "abc/jkl"}, {"abc/def/..", "abc"},
      {"abc/def/../..", "."}, {"/abc/def/../..", "/"}, {"abc/def/../../..", ".."}, {"/abc/def/../../..", "/"},
      {"/../abc", "/abc"}, {"abc/def/../../../ghi/jkl/../../../mno", "../../mno"},
      {"abc/./../def", "def"}, {"abc//./../def", "def"}, {"abc/../../././../def", "../../def"},
      // Names that only look like dots.
      {".../a", ".../a"}, {"a/..b/.c", "a/..b/.c"}, {"a/b../", "a/b.."},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Clean(in), want) << "Clean(\"" << in << "\")";
    EXPECT_EQ(Clean(want), want) << "Clean is not idempotent on \"" << want << "\"";
  }
}

TEST(PathTest, Join) {
  EXPECT_EQ(Join(), "");
  EXPECT_EQ(Join(""), "");
  EXPECT_EQ(Join("", ""), "");
  EXPECT_EQ(Join("a"), "a");
  EXPECT_EQ(Join("a", "b"), "a/b");
  EXPECT_EQ(Join("a", ""), "a");
  EXPECT_EQ(Join("", "b"), "b");
  EXPECT_EQ(Join("/", "a"), "/a");
  EXPECT_EQ(Join("/", ""), "/");
  EXPECT_EQ(Join("a/", "b"), "a/b");
  EXPECT_EQ(Join("a/", ""), "a");
  EXPECT_EQ(Join("/data", "../etc", "x/"), "/etc/x");
  const std::string dir = "/var/lib";
  EXPECT_EQ(Join(dir, std::string_view("raft"), "log.db"), "/var/lib/raft/log.db");
}

TEST(PathTest, DirBaseIsAbs) {
  const PathCases dirs = {
      {"", "."}, {".", "."}, {"/.", "/"}, {"/", "/"}, {"////", "/"}, {"/foo", "/"}, {"x/", "x"},
      {"abc", "."}, {"abc/def", "abc"}, {"abc////def", "abc"}, {"a/b/.x", "a/b"}, {"a/../b/c", "b"},
  };
  for (const auto& [in, want] : dirs) EXPECT_EQ(Dir(in), want) << "Dir(\"" << in << "\")";
  const PathCases bases = {
      {"", "."}, {".", "."}, {"/.", "."}, {"/", "/"}, {"////", "/"}, {"x/", "x"}, {"abc", "abc"},
      {"abc/def", "def"}, {"a/b/.x", ".x"}, {"a/b/c.", "c."}, {"a/b//", "b"},
  };
  for (const auto& [in, want] : bases) EXPECT_EQ(Base(in), want) << "Base(\"" << in << "\")";
  EXPECT_TRUE(IsAbs("/"));
  EXPECT_TRUE(IsAbs("/a/b"));
  EXPECT_FALSE(IsAbs(""));
  EXPECT_FALSE(IsAbs("a/b"));
  EXPECT_FALSE(IsAbs("./a"));
}

}  // namespace
}  // namespace merrow::base::path
