/*
 * Tests the Value type: which kind each literal constructor picks, equality that requires the same
 * kind, sorted single-key objects, member and element access, and the lenient get_ accessors that
 * return nothing when a value does not fit.
 */
#include "platform/json/value.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/json/writer.hpp"

namespace ovrin::json {
namespace {

TEST(Value, LiteralsPickTheirKind) {
  EXPECT_EQ(Value().kind(), Kind::Null);
  EXPECT_EQ(Value(nullptr).kind(), Kind::Null);
  EXPECT_EQ(Value(true).kind(), Kind::Bool);
  EXPECT_EQ(Value(0).kind(), Kind::U64);
  // A non-negative signed integer is expected to become U64, so only negative integers become I64.
  EXPECT_EQ(Value(int8_t{5}).kind(), Kind::U64);
  EXPECT_EQ(Value(-1).kind(), Kind::I64);
  EXPECT_EQ(Value(1.0).kind(), Kind::F64);
  EXPECT_EQ(Value(0.5f).as_f64(), 0.5);
  EXPECT_EQ(Value("x").kind(), Kind::String);
  EXPECT_EQ(Value(std::string_view("x")).as_string(), "x");
  EXPECT_EQ(Value::array({1, "two"}).size(), 2u);
  EXPECT_TRUE(Value::object().is_object());
}

TEST(Value, EqualityRequiresTheSameKind) {
  EXPECT_NE(Value(1), Value(1.0));
  // Both sides are U64 here, so the width of the source literal does not affect equality.
  EXPECT_EQ(Value(uint64_t{1}), Value(1));
  EXPECT_NE(Value(0), Value(false));
  EXPECT_NE(Value(), Value(""));
  EXPECT_EQ(Value::array({1, Value::object({{"a", nullptr}})}),
            Value::array({1, Value::object({{"a", nullptr}})}));
}

TEST(Value, ObjectsKeepOneMemberPerKeyInByteOrder) {
  // The duplicate "b" keeps its later value 3, and iteration starts at "a" whatever the insertion
  // order.
  Value v = Value::object({{"b", 1}, {"a", 2}, {"b", 3}});
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v.as_object().begin()->first, "a");
  EXPECT_EQ(v["b"], Value(3));
  v.insert("a", "replaced");
  EXPECT_EQ(to_string(v), R"({"a":"replaced","b":3})");
}

TEST(Value, MemberAccess) {
  Value v;
  v["x"]["y"] = 1;  // nulls become objects on the way
  EXPECT_EQ(to_string(v), R"({"x":{"y":1}})");
  const Value& c = v;
  EXPECT_TRUE(c["missing"].is_null());
  EXPECT_EQ(c.size(), 1u);  // const access inserts nothing
  ASSERT_NE(c.get("x"), nullptr);
  EXPECT_EQ(c.get("x")->get("y")->as_u64(), 1u);
  EXPECT_EQ(c.get("nope"), nullptr);
  EXPECT_EQ(Value(5).get("x"), nullptr);
  EXPECT_TRUE(c.contains("x"));

  Value list;
  list.push_back(1);
  list.push_back("b");
  EXPECT_EQ(list[1], Value("b"));
  EXPECT_EQ(to_string(list), R"([1,"b"])");
}

TEST(Value, LenientNumberAccess) {
  EXPECT_EQ(Value(-3).get_i64(), -3);
  EXPECT_EQ(Value(3).get_i64(), 3);
  // UINT64_MAX is above the int64 range, so the lenient accessor yields nothing rather than a
  // wrapped negative.
  EXPECT_EQ(Value(UINT64_MAX).get_i64(), std::nullopt);
  EXPECT_EQ(Value(-3).get_u64(), std::nullopt);
  EXPECT_EQ(Value(2.5).get_u64(), std::nullopt);
  EXPECT_EQ(Value(-3).get_f64(), -3.0);
  EXPECT_EQ(Value("3").get_f64(), std::nullopt);
  EXPECT_EQ(Value(true).get_bool(), true);
  EXPECT_EQ(*Value("s").get_string(), "s");
  EXPECT_EQ(Value(1).get_string(), nullptr);
}

}  // namespace
}  // namespace ovrin::json
