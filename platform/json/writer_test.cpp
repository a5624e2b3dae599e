/*
 * Tests the text that Writer and the float formatters produce: plain versus exponent float layout
 * at both widths, null for non-finite values, the minimal escape set, pretty and compact layouts,
 * key ordering, integer extremes and keeping the first failure.
 */
#include "platform/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace ovrin::json {
namespace {

TEST(FloatText, SixtyFourBitForms) {
  struct Case {
    double v;
    const char* text;
  };
  // Cases sit around each bound: 9999999999999998.0 and 1e15 have exponent 15 and stay plain with
  // ".0", while 1e16 switches to exponent form; 0.00001 has exponent -5 and stays plain, while
  // 0.000001 does not.
  const Case cases[] = {
      {2.0, "2.0"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {12.25, "12.25"},
      {1e16, "1e+16"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e15, "1000000000000000.0"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e-7, "1e-7"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.5e300, "1.5e+300"},
      {-2.5e-8, "-2.5e-8"},
      {2.5e20, "2.5e+20"},
      {123456789.125, "123456789.125"},
      {-3.0, "-3.0"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {5e-324, "5e-324"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f64(c.v), c.text) << c.text;
}

TEST(FloatText, ThirtyTwoBitFormsUseTheShortDigitsOfTheNarrowValue) {
  struct Case {
    float v;
    const char* text;
  };
  // The digits come from the float itself, so 0.1f prints as 0.1 rather than the longer digits of
  // its widened double; the plain range runs from exponent -6 to 12.
  const Case cases[] = {
      {0.1f, "0.1"},    {0.000001f, "0.000001"},
      {1e-7f, "1e-7"},  {1e12f, "1000000000000.0"},
      {1e13f, "1e+13"}, {16777216.0f, "16777216.0"},
      {-0.0f, "-0.0"},  {3.4028235e38f, "3.4028235e+38"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_f32(c.v), c.text) << c.text;
}

TEST(FloatText, NonFiniteValuesAreWrittenAsNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The formatters name non-finite values; only the writers turn them into null.
  EXPECT_EQ(format_f64(nan), "NaN");
  EXPECT_EQ(format_f64(-inf), "-inf");
  Writer w;
  w.begin_array();
  w.f64(nan);
  w.f64(inf);
  w.f32(-std::numeric_limits<float>::infinity());
  w.end_array();
  EXPECT_EQ(w.str(), "[null,null,null]");
  EXPECT_EQ(to_string(Value::array({nan, 1.5})), "[null,1.5]");
}

TEST(StringEscapes, OnlyQuotesBackslashesAndControlCharacters) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"tab\t quote\" one\x01 \xC3\xA9", "\"tab\\t quote\\\" one\\u0001 \xC3\xA9\""},
      {"back\\slash /slash", "\"back\\\\slash /slash\""},
      {"\b\f\n\r", "\"\\b\\f\\n\\r\""},
      {std::string("nul\0", 4) + "\x1F\x7F", "\"nul\\u0000\\u001f\x7F\""},
      {"", "\"\""},
      {"a long run of plain text that spans several words\"",
       "\"a long run of plain text that "
       "spans several words\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(Value(c.in)), c.out);
}

TEST(Layout, PrettyRecordIsSevenLines) {
  Writer w(Layout::Pretty);
  w.begin_object();
  w.key("a");
  w.u64(1);
  w.key("b");
  w.begin_array();
  w.u64(1);
  w.u64(2);
  w.end_array();
  w.end_object();
  // Each element and member starts on its own line, indented two spaces per depth, and a closing
  // bracket returns to its parent's indentation.
  EXPECT_EQ(w.str(), "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(Layout, EmptyContainersStayOnTheirLine) {
  Value v = Value::object({{"list", Value::array()},
                           {"map", Value::object()},
                           {"nested", Value::array({Value::array(), Value::object()})}});
  // Empty containers close right after opening, with no newline inside, in both layouts.
  EXPECT_EQ(to_pretty(v),
            "{\n  \"list\": [],\n  \"map\": {},\n  \"nested\": [\n    [],\n    {}\n  ]\n}");
  EXPECT_EQ(to_string(v), R"({"list":[],"map":{},"nested":[[],{}]})");
  EXPECT_EQ(to_pretty(Value::array()), "[]");
}

TEST(Layout, ObjectValuesListMembersInKeyOrder) {
  Value v;
  v["b"] = 1;
  v["a"] = Value::array({true, false, nullptr});
  v["B"] = "x";
  // Byte order puts the uppercase "B" before the lowercase keys, whatever the insertion order.
  EXPECT_EQ(to_string(v), R"({"B":"x","a":[true,false,null],"b":1})");
}

TEST(Numbers, IntegersInPlainDecimal) {
  Value v = Value::array(
      {std::numeric_limits<uint64_t>::max(), std::numeric_limits<int64_t>::min(), 0, -1, 2.0});
  // 2.0 keeps its decimal point, which sets it apart from the integer 2 in the text.
  EXPECT_EQ(to_string(v), "[18446744073709551615,-9223372036854775808,0,-1,2.0]");
}

TEST(Writer, KeepsTheFirstFailure) {
  Writer w;
  w.fail(Error{Error::Category::Data, "first"});
  w.fail(Error{Error::Category::Data, "second"});
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error()->message, "first");
}

}  // namespace
}  // namespace ovrin::json
