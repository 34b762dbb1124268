/*
 * Checks that wrapping an Error keeps its text and its typed payload reachable, and that Result
 * and Status carry either success or an Error. The first two tests walk cause chains built by
 * Errorf and WithCause. The last one goes through a small parse function and a caller that passes
 * its error on.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/format.h"
#include "base/result.h"

namespace merrow::base {
namespace {

struct ErrorTestKind {
  int code = 0;
};
// Attached to no error here, so a lookup for it has to miss.
struct ErrorTestOtherKind {};

TEST(ErrorTest, WrappingWritesReasonAndKeepsTheChain) {
  const Error root = Error::WithKind("disk full", ErrorTestKind{28});
  const Error mid = Errorf("failed writing the snapshot; reason: %w", root);
  const Error top = Errorf("failed saving the state; reason: %w", mid);

  EXPECT_EQ(top.Text(), "failed saving the state; reason: failed writing the snapshot; reason: disk full");
  EXPECT_EQ(top.String(), top.Text());
  ASSERT_NE(top.Cause(), nullptr);
  EXPECT_EQ(top.Cause()->Text(), mid.Text());
  ASSERT_NE(top.Cause()->Cause(), nullptr);
  // Two wraps give two hops; root has no cause, so the chain ends there.
  EXPECT_EQ(top.Cause()->Cause()->Cause(), nullptr);

  // Kinds are found anywhere in the chain, by type only.
  ASSERT_NE(top.As<ErrorTestKind>(), nullptr);
  EXPECT_EQ(top.As<ErrorTestKind>()->code, 28);
  EXPECT_TRUE(top.Is<ErrorTestKind>());
  EXPECT_FALSE(top.Is<ErrorTestOtherKind>());
  // Same text as root but no payload: text alone does not make a kind.
  EXPECT_FALSE(Error("disk full").Is<ErrorTestKind>());
}

TEST(ErrorTest, TheNearestKindWinsAndCopiesShareIt) {
  const Error inner = Error::WithKind("inner", ErrorTestKind{1});
  const Error outer = Error::WithCause("outer: inner", Error::WithKind("x", ErrorTestKind{2}));
  EXPECT_EQ(outer.Text(), "outer: inner");  // free-form text, cause kept
  // outer has no payload of its own, so the search moves on to its cause.
  EXPECT_EQ(outer.As<ErrorTestKind>()->code, 2);

  const Error wrapped = Errorf("w; reason: %w", Error::WithCause("mid", inner));
  const Error copy = wrapped;
  EXPECT_EQ(copy.As<ErrorTestKind>()->code, 1);
  // Equality compares the full text only, not the payload or the cause.
  EXPECT_EQ(copy, wrapped);
  EXPECT_FALSE(copy == Error("w"));
}

Result<int> ErrorTestParse(const std::string& s) {
  if (s.empty()) return Error("empty input");
  return static_cast<int>(s.size());
}

Status ErrorTestUse(const std::string& s, int* out) {
  auto r = ErrorTestParse(s);
  // An error leaves the function here, so *r is read only when there is a value.
  MERROW_RETURN_IF_ERROR(r);
  *out = *r;
  return Ok();
}

TEST(ErrorTest, ResultHoldsValueOrError) {
  Result<int> good = ErrorTestParse("abc");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 3);
  EXPECT_THROW((void)good.error(), std::logic_error);

  Result<int> bad = ErrorTestParse("");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "empty input");
  EXPECT_THROW((void)bad.value(), std::logic_error);

  Result<std::string> converted = "text";  // built from a convertible value
  EXPECT_EQ(converted.value(), "text");
  Result<std::unique_ptr<int>> moved = std::make_unique<int>(7);
  // A unique_ptr can't be copied, so the Result is moved from to get it out.
  std::unique_ptr<int> p = std::move(moved).value();
  EXPECT_EQ(*p, 7);

  int out = 0;
  EXPECT_TRUE(ErrorTestUse("ab", &out).ok());
  EXPECT_EQ(out, 2);
  Status st = ErrorTestUse("", &out);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "empty input");
  EXPECT_THROW((void)Ok().error(), std::logic_error);
}

}  // namespace
}  // namespace merrow::base
