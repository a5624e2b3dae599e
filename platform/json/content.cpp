/*
 * Converts held Content into a free Value with one recursive template that serves both a const
 * source, whose strings and keys are copied, and a non-const source, whose strings and keys are
 * moved out. The special members are defaulted out of line here. emplace_array and emplace_object
 * replace whatever the variant held with an empty array or object and return a reference to it.
 */
#include "platform/json/content.hpp"

#include <type_traits>

namespace ovrin::json {
namespace {

// C is Content (members are moved out) or const Content (copied).
template <class C>
Value convert(C& c) {
  // kMove is true only when convert is reached from to_value(Content&&). Strings and object keys
  // are then moved, leaving the source holding moved-from members.
  constexpr bool kMove = !std::is_const_v<C>;
  switch (c.kind()) {
    case Kind::Null:
      return Value();
    case Kind::Bool:
      return Value(c.as_bool());
    case Kind::U64:
      return Value(c.as_u64());
    case Kind::I64:
      return Value(c.as_i64());
    case Kind::F64:
      return Value(c.as_f64());
    case Kind::String:
      if constexpr (kMove) return Value(std::move(c.as_string()));
      return Value(c.as_string());
    case Kind::Array: {
      Value::Array out;
      out.reserve(c.as_array().size());
      for (auto& e : c.as_array()) out.push_back(convert(e));
      return Value(std::move(out));
    }
    case Kind::Object: {
      Value::Object out;
      // Value::Object takes members through insert_or_assign, so for the text-ordered members
      // ("a",1),("a",2) the later 2 overwrites the 1.
      for (auto& [k, v] : c.as_object()) {
        if constexpr (kMove) {
          out.insert_or_assign(std::move(k), convert(v));
        } else {
          out.insert_or_assign(k, convert(v));
        }
      }
      return Value(std::move(out));
    }
  }
  return Value();
}

}  // namespace

Content::Content(const Content& other) = default;
Content::Content(Content&& other) noexcept = default;
Content& Content::operator=(const Content& other) = default;
Content& Content::operator=(Content&& other) noexcept = default;
Content::~Content() = default;

Content::Array& Content::emplace_array() { return v_.emplace<Array>(); }
Content::Object& Content::emplace_object() { return v_.emplace<Object>(); }

Value to_value(const Content& c) { return convert(c); }
// A named rvalue reference is an lvalue of non-const Content here, so C is deduced as Content and
// convert moves from it.
Value to_value(Content&& c) { return convert(c); }

}  // namespace ovrin::json
