/*
 * Checks display_f64 against a table of doubles, then the extremes of the range, the smallest
 * subnormal and the largest finite value, and finally display_f32 on values whose shortest float
 * digits differ from their double digits.
 */
#include "platform/text/float_display.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ovrin::text {
namespace {

struct FloatCase {
  double in;
  std::string_view want;
};

TEST(DisplayF64, Table) {
  const FloatCase cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {1.0, "1"},
      {-1.0, "-1"},
      {0.5, "0.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.5e-5, "0.000015"},
      {1e-7, "0.0000001"},
      {123.456, "123.456"},
      {100.0, "100"},
      {1e15, "1000000000000000"},
      {1e21, "1000000000000000000000"},
      {1e23, "100000000000000000000000"},  // not the exact binary value 99999999999999991611392
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {-std::numeric_limits<double>::quiet_NaN(), "NaN"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(display_f64(c.in), c.want);
  }
}

// 5e-324 prints in scientific form as "5e-324", so exp is -324 and point is -323: "0." followed by
// 323 zeros, then the single digit 5.
TEST(DisplayF64, SmallestSubnormalWrittenInFull) {
  EXPECT_EQ(display_f64(5e-324), "0." + std::string(323, '0') + "5");
}

TEST(DisplayF64, MaxIsShortestDigitsThenZeros) {
  std::string s = display_f64(std::numeric_limits<double>::max());
  // The scientific form of the largest double is 17 digits with exponent 308, so point is 309: the
  // 17 digits followed by 292 zeros, 309 characters in all.
  EXPECT_EQ(s.size(), 309u);
  EXPECT_EQ(s.substr(0, 17), "17976931348623157");
  EXPECT_EQ(s.find_first_not_of('0', 17), std::string::npos);
}

TEST(DisplayF32, UsesFloatDigits) {
  EXPECT_EQ(display_f32(0.1f), "0.1");
  EXPECT_EQ(display_f32(16777216.0f), "16777216");
  // 1e-10f has exponent -10, so point is -9: "0." then nine zeros, then 1.
  EXPECT_EQ(display_f32(1e-10f), "0.0000000001");
}

}  // namespace
}  // namespace ovrin::text
