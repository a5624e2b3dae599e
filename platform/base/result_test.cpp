/*
 * Exercises Result through small halving functions: value and error access, early return with
 * OVRIN_TRY, value_or, the same type for value and error, void results and move-only values.
 */
#include "platform/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ovrin {
namespace {

Result<int, std::string> half(int v) {
  if (v % 2) return unexpected(std::string("odd"));
  return v / 2;
}

Result<int, std::string> quarter(int v) {
  auto h = half(v);
  OVRIN_TRY(h);
  return half(*h);
}

TEST(Result, HoldsValueOrErrorAndPropagates) {
  EXPECT_EQ(*quarter(8), 2);
  // quarter(6): half(6) gives 3, which passes OVRIN_TRY, and then half(3) fails with "odd".
  auto r = quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "odd");
  EXPECT_EQ(r.value_or(-1), -1);

  // Same type for value and error stays unambiguous.
  Result<std::string, std::string> ok = std::string("v");
  // unexpected() selects the error slot; a plain std::string would fill the value slot when T and
  // E are the same type.
  Result<std::string, std::string> bad = unexpected(std::string("e"));
  EXPECT_TRUE(ok.has_value());
  EXPECT_EQ(bad.error(), "e");
}

TEST(Result, VoidAndMoveOnly) {
  Result<void, int> fine;
  Result<void, int> failed = unexpected(3);
  EXPECT_TRUE(fine);
  EXPECT_EQ(failed.error(), 3);

  Result<std::unique_ptr<int>, int> p = std::make_unique<int>(4);
  // The rvalue value() moves the unique_ptr out instead of copying it.
  std::unique_ptr<int> taken = std::move(p).value();
  EXPECT_EQ(*taken, 4);
}

}  // namespace
}  // namespace ovrin
