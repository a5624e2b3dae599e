// Value: an in-memory JSON value (null, boolean, number, string, array, object). Objects keep
// their members in ascending byte order of the keys, one member per key, so every writer lists
// them in that order. Plain value type: thread-safety is that of the standard containers.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ovrin::json {

// The kinds of a JSON value. Numbers are an unsigned 64-bit integer, a signed 64-bit integer
// (negative values only) or a 64-bit float.
enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

template <class I>
concept PlainInteger = std::integral<I> && !std::same_as<I, bool> && !std::same_as<I, char> &&
                       !std::same_as<I, wchar_t> && !std::same_as<I, char8_t> &&
                       !std::same_as<I, char16_t> && !std::same_as<I, char32_t>;

class Value {
 public:
  using Array = std::vector<Value>;
  using Object = std::map<std::string, Value, std::less<>>;

  Value() noexcept = default;
  // Defined out of line: keeps the variant's destructor out of every caller.
  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Value(std::nullptr_t) noexcept {}  // NOLINT: implicit by design
  Value(bool b) noexcept : v_(b) {}  // NOLINT
  template <PlainInteger I>
  Value(I i) noexcept : v_(from_integer(i)) {}             // NOLINT
  Value(double d) noexcept : v_(d) {}                      // NOLINT
  Value(float f) noexcept : v_(static_cast<double>(f)) {}  // NOLINT
  Value(const char* s) : v_(std::string(s)) {}             // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}        // NOLINT
  Value(std::string s) noexcept : v_(std::move(s)) {}      // NOLINT
  Value(Array a) noexcept;                                 // NOLINT
  Value(Object o) noexcept;                                // NOLINT
  // Other pointers would silently become booleans.
  Value(const void*) = delete;

  // Value::array({1, "two", nullptr}); Value::object({{"a", 1}, {"b", Value::array()}}).
  // A key given twice in object() keeps the later value.
  static Value array(std::initializer_list<Value> items = {});
  static Value object(std::initializer_list<std::pair<std::string_view, Value>> members = {});

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_u64() const noexcept { return kind() == Kind::U64; }
  bool is_i64() const noexcept { return kind() == Kind::I64; }
  bool is_f64() const noexcept { return kind() == Kind::F64; }
  bool is_number() const noexcept { return is_u64() || is_i64() || is_f64(); }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Strict accessors: the value must be of that kind (a wrong kind is a bug and throws).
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

  // Makes this an empty array or object and returns it.
  Array& emplace_array();
  Object& emplace_object();

  // Lenient accessors: nothing when the value does not hold that.
  std::optional<bool> get_bool() const;
  std::optional<uint64_t> get_u64() const;  // a non-negative integer
  std::optional<int64_t> get_i64() const;   // an integer that fits
  std::optional<double> get_f64() const;    // any number
  const std::string* get_string() const;

  // The member `key` of an object, or null when this is not an object or has no such member.
  const Value* get(std::string_view key) const;
  Value* get(std::string_view key);
  bool contains(std::string_view key) const { return get(key) != nullptr; }

  // Object member access. The mutable form turns a null into an empty object and inserts a
  // missing key as null; the const form returns a null value for a missing key.
  Value& operator[](std::string_view key);
  const Value& operator[](std::string_view key) const;
  // Array element access; the index must be in range.
  Value& operator[](size_t i) { return as_array().at(i); }
  const Value& operator[](size_t i) const { return as_array().at(i); }

  // Appends to an array (a null becomes an empty array first).
  void push_back(Value v);
  // Sets an object member, replacing an earlier value (a null becomes an empty object first).
  void insert(std::string key, Value v);

  // Number of elements or members; 0 for other kinds.
  size_t size() const noexcept;
  bool empty() const noexcept { return size() == 0; }

  // Kinds must match: the integer 1 differs from the float 1.0.
  bool operator==(const Value& other) const { return v_ == other.v_; }

 private:
  using Storage =
      std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object>;

  template <class I>
  static Storage from_integer(I i) noexcept {
    if constexpr (std::is_signed_v<I>) {
      if (i < 0) return Storage(std::in_place_index<3>, static_cast<int64_t>(i));
    }
    return Storage(std::in_place_index<2>, static_cast<uint64_t>(i));
  }

  Storage v_;
};

}  // namespace ovrin::json
