// Content: a JSON value read from text and held whole before it is interpreted, as the members
// of an internally tagged enumeration are until the tag is known. Unlike Value, an object keeps
// its members in text order with repeated keys, so the record read from it can still refuse a
// duplicate. Plain value type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/json/value.hpp"

namespace ovrin::json {

class Content {
 public:
  using Array = std::vector<Content>;
  using Object = std::vector<std::pair<std::string, Content>>;

  Content() noexcept = default;
  Content(const Content& other);
  Content(Content&& other) noexcept;
  Content& operator=(const Content& other);
  Content& operator=(Content&& other) noexcept;
  ~Content();

  explicit Content(bool b) noexcept : v_(b) {}
  explicit Content(uint64_t u) noexcept : v_(u) {}
  explicit Content(int64_t i) noexcept : v_(i) {}  // negative values only
  explicit Content(double d) noexcept : v_(d) {}
  explicit Content(std::string s) noexcept : v_(std::move(s)) {}

  Array& emplace_array();
  Object& emplace_object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_u64() const noexcept { return kind() == Kind::U64; }
  bool is_i64() const noexcept { return kind() == Kind::I64; }
  bool is_f64() const noexcept { return kind() == Kind::F64; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  bool operator==(const Content& other) const { return v_ == other.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

// The free JSON value of held content; of a key given twice, the later value wins.
Value to_value(const Content& c);
Value to_value(Content&& c);

}  // namespace ovrin::json
