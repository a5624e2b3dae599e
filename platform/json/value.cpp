/*
 * Out-of-line definitions for Value: the defaulted copy, move and destructor, the array() and
 * object() factories, the lenient get_* accessors, and member access that turns a null into an
 * empty array or object on first write.
 */
#include "platform/json/value.hpp"

#include <limits>

namespace ovrin::json {

Value::Value(const Value& other) = default;
Value::Value(Value&& other) noexcept = default;
Value& Value::operator=(const Value& other) = default;
Value& Value::operator=(Value&& other) noexcept = default;
Value::~Value() = default;
Value::Value(Array a) noexcept : v_(std::move(a)) {}
Value::Value(Object o) noexcept : v_(std::move(o)) {}

Value::Array& Value::emplace_array() { return v_.emplace<Array>(); }
Value::Object& Value::emplace_object() { return v_.emplace<Object>(); }

Value Value::array(std::initializer_list<Value> items) { return Value(Array(items)); }

// insert_or_assign lets a key given twice keep its later value.
Value Value::object(std::initializer_list<std::pair<std::string_view, Value>> members) {
  Object obj;
  for (const auto& [k, v] : members) obj.insert_or_assign(std::string(k), v);
  return Value(std::move(obj));
}

std::optional<bool> Value::get_bool() const {
  if (is_bool()) return as_bool();
  return std::nullopt;
}

std::optional<uint64_t> Value::get_u64() const {
  if (is_u64()) return as_u64();
  return std::nullopt;
}

// A U64 is also accepted up to INT64_MAX. For example, 5 gives 5, but 2^63 gives nothing.
std::optional<int64_t> Value::get_i64() const {
  if (is_i64()) return as_i64();
  if (is_u64() && as_u64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(as_u64());
  }
  return std::nullopt;
}

// Every number kind converts. Integers above 2^53 may round to the nearest double.
std::optional<double> Value::get_f64() const {
  switch (kind()) {
    case Kind::U64:
      return static_cast<double>(as_u64());
    case Kind::I64:
      return static_cast<double>(as_i64());
    case Kind::F64:
      return as_f64();
    case Kind::Null:
    case Kind::Bool:
    case Kind::String:
    case Kind::Array:
    case Kind::Object:
      return std::nullopt;
  }
  // Reached only if kind() yields a value outside the listed enumerators.
  return std::nullopt;
}

const std::string* Value::get_string() const { return std::get_if<std::string>(&v_); }

const Value* Value::get(std::string_view key) const {
  const auto* obj = std::get_if<Object>(&v_);
  if (!obj) return nullptr;
  auto it = obj->find(key);
  return it == obj->end() ? nullptr : &it->second;
}

Value* Value::get(std::string_view key) {
  // Reuses the const lookup. Casting away const is sound here because *this is not const.
  return const_cast<Value*>(static_cast<const Value&>(*this).get(key));
}

// A null becomes an empty object first; any other non-object kind makes as_object() throw.
Value& Value::operator[](std::string_view key) {
  if (is_null()) v_ = Object{};
  auto& obj = as_object();
  // lower_bound yields both the match test and the insertion hint, so a missing key costs one
  // search.
  auto it = obj.lower_bound(key);
  if (it == obj.end() || it->first != key) it = obj.emplace_hint(it, std::string(key), Value());
  return it->second;
}

const Value& Value::operator[](std::string_view key) const {
  // A function-local static gives the returned reference a lifetime beyond the call.
  static const Value null_value;
  const Value* v = get(key);
  return v ? *v : null_value;
}

void Value::push_back(Value v) {
  // A value that is neither null nor an array makes as_array() throw.
  if (is_null()) v_ = Array{};
  as_array().push_back(std::move(v));
}

void Value::insert(std::string key, Value v) {
  if (is_null()) v_ = Object{};
  as_object().insert_or_assign(std::move(key), std::move(v));
}

size_t Value::size() const noexcept {
  if (const auto* a = std::get_if<Array>(&v_)) return a->size();
  if (const auto* o = std::get_if<Object>(&v_)) return o->size();
  return 0;
}

}  // namespace ovrin::json
