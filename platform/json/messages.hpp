// The texts of content errors ("invalid type: integer `5`, expected a string", ...): how a value
// that was found is described, how expected things are named, and the small UTF-8 checks the
// codec needs. Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "platform/json/content.hpp"
#include "platform/json/error.hpp"
#include "platform/json/value.hpp"

namespace ovrin::json {

// What was found: "null", "boolean `true`", "integer `5`", "floating point `2.0`",
// "string \"a\\tb\"", "sequence", "map".
std::string describe(const Value& v);
std::string describe(const Content& c);
std::string describe_float(double v);
std::string describe_string(std::string_view s);

// `s` between double quotes with \\ \" \t \r \n \0 escaped and other control characters as
// \u{hex} (lower-case, no leading zeros).
std::string debug_quoted(std::string_view s);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string variant_list(std::span<const std::string_view> names);

// "struct Name", or "struct variant Enum::Name" when the record is a variant of `enum_name`.
std::string expected_struct(std::string_view enum_name, std::string_view name);
// The same followed by " with N elements" (" with 1 element").
std::string expected_struct_len(std::string_view enum_name, std::string_view name, size_t fields);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(size_t found, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);

// A content error without a place.
inline Error data_error(std::string message) {
  return Error{Error::Category::Data, std::move(message), 0, 0};
}

// Whether `s` is well-formed UTF-8; and `s` with every ill-formed sequence replaced by U+FFFD.
bool is_valid_utf8(std::string_view s) noexcept;
std::string lossy_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence starting at p (p < end), or 0 when it is ill-formed
// or cut short.
inline size_t utf8_sequence_length(const unsigned char* p, const unsigned char* end) noexcept {
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  size_t avail = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) return (avail >= 2 && (p[1] & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[2] & 0xC0) != 0x80) return 0;
    unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
    return (p[1] >= lo && p[1] <= hi) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80) return 0;
    unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
    return (p[1] >= lo && p[1] <= hi) ? 4 : 0;
  }
  return 0;
}

}  // namespace ovrin::json
