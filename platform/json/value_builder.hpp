// ValueBuilder: builds a free Value through the same calls as Writer (begin_object, key, u64,
// ...), so that one description of a record drives both text writing and conversion to a
// value. Not thread-safe; one per value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace ovrin::json {

class ValueBuilder {
 public:
  void begin_object() {
    Value& s = slot();
    s.emplace_object();
    stack_.push_back(&s);
  }
  void end_object() { stack_.pop_back(); }
  void begin_array() {
    Value& s = slot();
    s.emplace_array();
    stack_.push_back(&s);
  }
  void end_array() { stack_.pop_back(); }
  void key(std::string_view k) { key_.assign(k); }

  void null() { slot() = Value(); }
  void boolean(bool b) { slot() = Value(b); }
  void u64(uint64_t v) { slot() = Value(v); }
  void i64(int64_t v) { slot() = Value(v); }
  void f64(double v);  // NaN and infinities become null
  void f32(float v) { f64(static_cast<double>(v)); }
  void string(std::string_view s) { slot() = Value(s); }
  void value(const Value& v) { slot() = v; }

  void fail(Error e) {
    if (!error_) error_ = std::move(e);
  }
  const std::optional<Error>& error() const noexcept { return error_; }

  Value take() && { return std::move(root_); }

 private:
  Value& slot();

  Value root_;
  std::vector<Value*> stack_;  // open containers, innermost last
  std::string key_;            // key of the next object member
  std::optional<Error> error_;
};

}  // namespace ovrin::json
