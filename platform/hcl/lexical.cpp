/*
 * Turns number literals into values, negates them, strips the shared indent of heredoc lines, and
 * gives the parser a Lexical view that answers questions about single byte offsets: identifier and
 * newline lengths, operators, heredoc closing lines, text for messages and the first invalid UTF-8
 * byte. No query changes the text. Only position_at keeps state: the last offset it converted and
 * that offset's line and column. Offsets asked in increasing order therefore cost one pass over
 * the text in all.
 */
#include "platform/hcl/lexical.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include "platform/text/quote.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::hcl {

namespace {

// Setting bit 0x20 maps 'A'..'Z' onto 'a'..'z' and leaves lower case as it is, so one range test
// covers both cases.
bool is_ascii_letter(unsigned char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

// Whether a literal that does not fit a double is too large (rather than too small): its
// first significant digit stands left of the decimal point once the exponent is applied.
bool overflows(std::string_view literal) {
  size_t i = 0;
  int64_t int_digits = 0, leading_fraction_zeros = 0;
  bool significant = false;
  // Counts integer digits from the first nonzero one on, so 00123 gives 3.
  while (i < literal.size() && is_digit(literal[i])) {
    if (literal[i] != '0') significant = true;
    if (significant) ++int_digits;
    ++i;
  }
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    // Leading fraction zeros count only when the integer part was all zeros: 0.001 has two.
    while (!significant && i < literal.size() && literal[i] == '0') {
      ++leading_fraction_zeros;
      ++i;
    }
    while (i < literal.size() && is_digit(literal[i])) ++i;
  }
  int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool minus = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) minus = literal[i++] == '-';
    for (; i < literal.size() && is_digit(literal[i]); ++i) {
      // The clamp at 2^40 keeps exponent * 10 from overflowing on very long exponents and still
      // lies far beyond any double's range.
      exponent = std::min<int64_t>(exponent * 10 + (literal[i] - '0'), int64_t{1} << 40);
    }
    if (minus) exponent = -exponent;
  }
  // The power of ten of the first significant digit, plus one. 1e999 gives 1 + 999 = 1000, so
  // infinity. 1e-999 gives 1 - 999, so zero. 0.001e-400 gives -400 - 2, so zero.
  const int64_t magnitude = significant ? int_digits + exponent : exponent - leading_fraction_zeros;
  return magnitude > 0;
}

}  // namespace

NumberValue integer_value(std::string_view digits) {
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The digits must all be consumed and fit u64. 18446744073709551616 does not fit, so it is read
  // again as a double.
  if (ec == std::errc() && ptr == digits.data() + digits.size()) return v;
  return float_value(digits);
}

NumberValue float_value(std::string_view literal) {
  double d = 0;
  auto [ptr, ec] = std::from_chars(literal.data(), literal.data() + literal.size(), d);
  // from_chars reports out of range for both too large and too small values; overflows decides
  // which one it was.
  if (ec == std::errc::result_out_of_range) {
    d = overflows(literal) ? std::numeric_limits<double>::infinity() : 0.0;
  }
  return d;
}

void negate(Number& n) {
  if (const uint64_t* u = std::get_if<uint64_t>(&n.value)) {
    const uint64_t v = *u;
    // Up to 2^63 the negative fits i64: 5 becomes -5, 0 becomes i64 0, and 2^63 wraps to
    // INT64_MIN. Larger values become a negative double.
    if (v <= uint64_t{1} << 63) {
      n.value = static_cast<int64_t>(0 - v);  // modular: 2^63 becomes INT64_MIN
    } else {
      n.value = -static_cast<double>(v);
    }
  } else if (const int64_t* i = std::get_if<int64_t>(&n.value)) {
    // Integers are kept as u64 when not negative.
    if (*i <= 0) {
      // Negating a non-positive i64 gives its magnitude as u64. This also covers INT64_MIN, whose
      // magnitude does not fit i64.
      n.value = 0 - static_cast<uint64_t>(*i);
    } else {
      n.value = -*i;
    }
  } else {
    n.value = -std::get<double>(n.value);
  }
}

// The first pass finds the smallest indent among non-blank lines. The second removes up to that
// many leading spaces or tabs from each line and keeps the newlines. Example: for "    a\n  \n
// b\n" the common indent is 4, which gives "a\n\n  b\n".
std::string strip_common_indent(std::string_view lines) {
  auto indent_of = [](std::string_view line) {
    size_t k = 0;
    while (k < line.size() && (line[k] == ' ' || line[k] == '\t')) ++k;
    return k;
  };
  auto is_blank = [&](std::string_view line) {
    size_t k = indent_of(line);
    // A line of only spaces or tabs, optionally ending in the CR of a CRLF, is blank and sets no
    // limit.
    return k == line.size() || (k + 1 == line.size() && line[k] == '\r');
  };
  size_t common = std::string_view::npos;
  for (size_t i = 0; i < lines.size();) {
    size_t e = lines.find('\n', i);
    if (e == std::string_view::npos) e = lines.size();
    std::string_view line = lines.substr(i, e - i);
    if (!is_blank(line)) common = std::min(common, indent_of(line));
    i = e + 1;
  }
  // When every line is blank, or some line has no indent, the text comes back unchanged.
  if (common == std::string_view::npos || common == 0) return std::string(lines);
  std::string out;
  out.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    size_t e = lines.find('\n', i);
    e = e == std::string_view::npos ? lines.size() : e + 1;
    std::string_view line = lines.substr(i, e - i);
    // A blank line shorter than the common indent loses only the whitespace it has.
    line.remove_prefix(std::min(common, indent_of(line)));
    out += line;
    i = e;
  }
  return out;
}

Lexical::Lexical(std::string_view text) : s_(text) {
  // Offsets everywhere, positions included, count from after the byte order mark.
  if (s_.substr(0, 3) == "\xEF\xBB\xBF") s_.remove_prefix(3);
}

size_t Lexical::newline_len(size_t i) const noexcept {
  if (i >= s_.size()) return 0;
  if (s_[i] == '\n') return 1;
  // A lone CR is not a newline, so messages report it as a character.
  if (s_[i] == '\r' && i + 1 < s_.size() && s_[i + 1] == '\n') return 2;
  return 0;
}

size_t Lexical::ident_char(size_t i, bool start) const {
  if (i >= s_.size()) return 0;
  const unsigned char c = static_cast<unsigned char>(s_[i]);
  if (c < 0x80) {
    if (is_ascii_letter(c) || c == '_') return 1;
    // Digits and '-' only continue an identifier, so x-api-key is one name and 1a is none.
    return !start && (is_digit(c) || c == '-') ? 1 : 0;
  }
  // For non-ASCII, letters may start an identifier, and letters or numerals may continue one. An
  // invalid sequence ends the identifier. The byte length is returned so that callers step over
  // whole characters.
  const text::Utf8Char ch = text::decode_utf8_char(s_.substr(i));
  if (!ch.valid) return 0;
  if (text::is_alphabetic(ch.cp) || (!start && text::is_numeric(ch.cp))) return ch.len;
  return 0;
}

size_t Lexical::ident_len(size_t i) const {
  size_t n = ident_char(i, true);
  if (n == 0) return 0;
  size_t j = i + n;
  while (size_t k = ident_char(j, false)) j += k;
  return j - i;
}

std::optional<BinaryOp> Lexical::binary_op_at(size_t i, size_t& len) const noexcept {
  const int c = peek(i), d = peek(i + 1);
  // len is set to 2 first and lowered to 1 where a one-byte operator matches.
  len = 2;
  switch (c) {
    case '|':
      return d == '|' ? std::optional(BinaryOp::Or) : std::nullopt;
    case '&':
      return d == '&' ? std::optional(BinaryOp::And) : std::nullopt;
    case '=':
      return d == '=' ? std::optional(BinaryOp::Equal) : std::nullopt;
    case '!':
      return d == '=' ? std::optional(BinaryOp::NotEqual) : std::nullopt;
    case '<':
      if (d == '=') return BinaryOp::LessEqual;
      len = 1;
      // '<<' starts a heredoc, not a comparison, so it gives no operator.
      return d == '<' ? std::nullopt : std::optional(BinaryOp::Less);
    case '>':
      if (d == '=') return BinaryOp::GreaterEqual;
      len = 1;
      return BinaryOp::Greater;
    default:
      break;
  }
  len = 1;
  switch (c) {
    case '+':
      return BinaryOp::Add;
    case '-':
      return BinaryOp::Subtract;
    case '*':
      return BinaryOp::Multiply;
    case '/':
      return BinaryOp::Divide;
    case '%':
      return BinaryOp::Modulo;
    default:
      return std::nullopt;
  }
}

size_t Lexical::marker_line_end(size_t i, std::string_view marker) const noexcept {
  while (i < s_.size() && (s_[i] == ' ' || s_[i] == '\t')) ++i;
  if (s_.substr(i, marker.size()) != marker) return npos;
  const size_t end = i + marker.size();
  // The marker must be followed by a line end or the end of the text, so EOFX does not close EOF.
  return end == s_.size() || newline_len(end) > 0 ? end : npos;
}

std::string Lexical::describe(size_t i) const {
  if (i >= s_.size()) return "end of input";
  if (newline_len(i) > 0) return "a newline";
  size_t n = ident_len(i);
  // A token that starts with a digit is shown whole, for example "1a" instead of "1".
  if (n == 0 && is_digit(s_[i])) n = word_at(i).size();
  // Otherwise one character is shown, whole even when it is several bytes.
  if (n == 0) n = text::decode_utf8_char(s_.substr(i)).len;
  return text::debug_quoted(text::truncate_to_chars(s_.substr(i, n), 32));
}

std::string_view Lexical::word_at(size_t i) const {
  size_t j = i;
  while (j < s_.size() && j - i < 32) {
    const unsigned char c = static_cast<unsigned char>(s_[j]);
    if (!is_ascii_letter(c) && !is_digit(c) && c != '_' && c != '.') break;
    ++j;
  }
  return s_.substr(i, j - i);
}

size_t Lexical::first_invalid_utf8() const {
  // The whole text is validated first, so the character-by-character search runs only when
  // something is invalid.
  if (text::is_valid_utf8(s_)) return npos;
  for (size_t i = 0; i < s_.size();) {
    const text::Utf8Char ch = text::decode_utf8_char(s_.substr(i));
    if (!ch.valid) return i;
    i += ch.len;
  }
  return npos;
}

Position Lexical::position_at(size_t offset) {
  offset = std::min(offset, s_.size());
  // An offset earlier than the last one restarts the count from the top, so decreasing queries
  // cost a rescan.
  if (offset < cache_offset_) {
    cache_offset_ = 0;
    cache_ = Position{1, 1};
  }
  for (; cache_offset_ < offset; ++cache_offset_) {
    const unsigned char c = static_cast<unsigned char>(s_[cache_offset_]);
    if (c == '\n') {
      ++cache_.line;
      cache_.column = 1;
    } else if ((c & 0xC0) != 0x80) {
      ++cache_.column;
    }
  }
  return cache_;
}

}  // namespace ovrin::hcl
