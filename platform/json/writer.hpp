// Writer: JSON text appended to one growing buffer, in the compact layout (no whitespace) or the
// pretty one (two-space indentation, "[]" and "{}" for empty containers, ": " after keys), with
// the exact string and number forms every record relies on. Not thread-safe; one per text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace ovrin::json {

enum class Layout : uint8_t { Compact, Pretty };

class Writer {
 public:
  explicit Writer(Layout layout = Layout::Compact);

  // Containers: begin, then elements (arrays) or key + value pairs (objects), then end.
  void begin_object() { open('{'); }
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }
  void key(std::string_view k);

  void null();
  void boolean(bool b);
  void u64(uint64_t v);
  void i64(int64_t v);
  void f64(double v);  // NaN and infinities are written as null
  void f32(float v);   // shortest digits of the 32-bit value
  void string(std::string_view s);
  void value(const Value& v);

  // Records a writing failure (a path that is not UTF-8); the first one is kept and the text
  // is still completed.
  void fail(Error e);
  const std::optional<Error>& error() const noexcept { return error_; }

  const std::string& str() const& noexcept { return out_; }
  std::string take() && noexcept { return std::move(out_); }

 private:
  void open(char bracket);
  void close(char bracket);
  void before_value();
  void before_element();
  void newline_indent();

  std::string out_;
  std::optional<Error> error_;
  uint32_t depth_ = 0;
  bool pretty_;
  bool first_ = true;  // nothing written yet in the innermost open container
  bool after_key_ = false;
};

// Writes `s` as a JSON string (with its quotes) at the end of `out`.
void append_escaped(std::string& out, std::string_view s);

// The float texts: shortest round-trip digits at the value's width; plain form for 64-bit
// values with 1e-5 <= |x| < 1e16 and 32-bit ones with 1e-6 <= |x| < 1e13 (always with a
// decimal point), exponent form otherwise ("1e+16", "1.5e-7"). "NaN", "inf" and "-inf" for
// values that the writers put as null.
std::string format_f64(double v);
std::string format_f32(float v);
// The same into buf (at least 32 bytes); returns the length.
size_t format_f64_to(char* buf, double v);
size_t format_f32_to(char* buf, float v);

// A free value as compact or pretty text.
std::string to_string(const Value& v);
std::string to_pretty(const Value& v);

}  // namespace ovrin::json
