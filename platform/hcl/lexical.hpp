// The character level of the HCL reader: identifiers, newlines, operators, number values,
// heredoc lines and positions over one text held in memory. Used by the parser only.
// Not thread-safe (the position cache is mutable); one instance per parse.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/hcl/body.hpp"
#include "platform/hcl/expression.hpp"

namespace ovrin::hcl {

inline bool is_digit(int c) noexcept { return c >= '0' && c <= '9'; }
inline bool is_hex_digit(int c) noexcept {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_digit_value(int c) noexcept { return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10; }

using NumberValue = std::variant<uint64_t, int64_t, double>;

// Decimal digits: u64 when it fits, else the nearest double.
NumberValue integer_value(std::string_view digits);
// A literal with fraction or exponent; out of range gives infinity or zero.
NumberValue float_value(std::string_view literal);
// The value of the literal with a minus in front: from -0 down to -2^63 an i64 (so that "-0"
// reads back as written), beyond that a double.
void negate(Number& n);

// Removes from every line the leading spaces and tabs that all lines holding something else
// share (blank lines do not count).
std::string strip_common_indent(std::string_view lines);

class Lexical {
 public:
  static constexpr size_t npos = std::string_view::npos;

  // A leading byte order mark is not part of the text.
  explicit Lexical(std::string_view text);

  std::string_view text() const noexcept { return s_; }
  size_t size() const noexcept { return s_.size(); }
  // The byte at `i`, or -1 past the end.
  int peek(size_t i) const noexcept {
    return i < s_.size() ? static_cast<unsigned char>(s_[i]) : -1;
  }
  // 1 for "\n", 2 for "\r\n", 0 otherwise.
  size_t newline_len(size_t i) const noexcept;

  // Bytes of the identifier character at `i` (a letter or '_' to start; also digits and '-'
  // to continue), 0 when there is none.
  size_t ident_char(size_t i, bool start) const;
  size_t ident_len(size_t i) const;

  std::optional<BinaryOp> binary_op_at(size_t i, size_t& len) const noexcept;

  // When the line starting at `i` holds only `marker` (after spaces or tabs), the offset just
  // past the marker; npos otherwise.
  size_t marker_line_end(size_t i, std::string_view marker) const noexcept;

  // What stands at `i`, for "found ..." in messages: "end of input", "a newline", or the word
  // or character in debug quotes.
  std::string describe(size_t i) const;
  // The run of letters, digits, '_' and '.' at `i` (for a bad number), at most 32 bytes.
  std::string_view word_at(size_t i) const;

  size_t first_invalid_utf8() const;

  // Line and column of a byte offset. Cheap for offsets asked in increasing order.
  Position position_at(size_t offset);

 private:
  std::string_view s_;
  size_t cache_offset_ = 0;
  Position cache_{1, 1};
};

}  // namespace ovrin::hcl
