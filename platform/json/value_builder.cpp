/*
 * Places each incoming value at the root, at the end of the innermost open array, or under the
 * pending key of the innermost open object.
 */
#include "platform/json/value_builder.hpp"

#include <cmath>

namespace ovrin::json {

void ValueBuilder::f64(double v) {
  if (std::isfinite(v)) {
    slot() = Value(v);
  } else {
    slot() = Value();
  }
}

Value& ValueBuilder::slot() {
  if (stack_.empty()) return root_;
  Value& top = *stack_.back();
  if (top.is_array()) {
    auto& arr = top.as_array();
    arr.emplace_back();
    return arr.back();
  }
  auto& obj = top.as_object();
  auto it = obj.lower_bound(key_);
  if (it == obj.end() || it->first != key_) {
    it = obj.emplace_hint(it, std::move(key_), Value());
  } else {
    // A repeated key resets the existing member, so the last write wins.
    it->second = Value();
  }
  key_.clear();
  return it->second;
}

}  // namespace ovrin::json
