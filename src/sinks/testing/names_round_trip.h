// A round trip of object names that need percent-encoding in a URL, for the
// tests of every sink: a blank, "+", "%", "&", "=", "?", "#" and non-ASCII
// letters, in file and directory names.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/context.h"
#include "sinks/sink.h"
#include "utils/testing/files.h"

namespace merrow::sinks::testing {

inline const std::vector<std::string>& AwkwardNames() {
  static const std::vector<std::string> names = {
      "a b", "a+b", "100%", "100%25", "x&y=z", "q?r", "h#1", "\xc3\xa9t\xc3\xa9 \xe2\x82\xac", "plain",
  };
  return names;
}

// Uploads a tree of such names below the sink's base target (a directory of
// files, a file by CopyToRemote), reads each back, downloads the tree into
// `scratch`/out, compares every file and deletes the tree.
inline void ExpectAwkwardNamesRoundTrip(Sink& sink, const std::string& scratch) {
  const base::ContextPtr ctx = base::Context::Background();
  const std::string target = sink.BaseTarget() + "/8/" + AwkwardNames()[0];
  const std::string src = scratch + "/src";
  ASSERT_EQ(::mkdir(src.c_str(), 0755), 0);
  const std::string sub = src + "/dir " + AwkwardNames()[1] + AwkwardNames()[4];
  ASSERT_EQ(::mkdir(sub.c_str(), 0755), 0);
  for (const std::string& name : AwkwardNames()) {
    utils::testing::WriteFile(src + "/" + name, "data of " + name);
    utils::testing::WriteFile(sub + "/" + name, "nested " + name);
  }
  base::Status up = sink.CopyFilesToRemoteRecursive(ctx, src, target);
  ASSERT_TRUE(up.ok()) << up.error().Text();
  StringReader single("single");
  base::Status put = sink.CopyToRemote(ctx, single, target + "/" + AwkwardNames()[0] + " single");
  ASSERT_TRUE(put.ok()) << put.error().Text();

  for (const std::string& name : AwkwardNames()) {
    SCOPED_TRACE(name);
    auto cat = sink.CatRemoteFile(ctx, target + "/" + name);
    ASSERT_TRUE(cat.ok()) << cat.error().Text();
    EXPECT_EQ(*cat, "data of " + name);
  }
  const std::string out = scratch + "/out";
  base::Status down = sink.CopyToLocal(ctx, target, out);
  ASSERT_TRUE(down.ok()) << down.error().Text();
  const std::string outSub = out + "/dir " + AwkwardNames()[1] + AwkwardNames()[4];
  for (const std::string& name : AwkwardNames()) {
    SCOPED_TRACE(name);
    EXPECT_EQ(utils::testing::ReadFile(out + "/" + name), "data of " + name);
    EXPECT_EQ(utils::testing::ReadFile(outSub + "/" + name), "nested " + name);
  }
  EXPECT_EQ(utils::testing::ReadFile(out + "/" + AwkwardNames()[0] + " single"), "single");

  base::Status del = sink.DeleteRemote(ctx, target);
  ASSERT_TRUE(del.ok()) << del.error().Text();
  EXPECT_FALSE(sink.CatRemoteFile(ctx, target + "/" + AwkwardNames()[0]).ok());
}

}  // namespace merrow::sinks::testing
