/*
 * Produces JSON text. Strings are escaped by copying plain runs found eight bytes at a time.
 * Floats are printed by to_chars in shortest scientific form and then laid out as plain or
 * exponent text. Writer appends tokens to one buffer and uses depth_, first_ and after_key_ to
 * decide where commas, newlines and indentation go. Writer::value walks a Value recursively
 * through the same public calls.
 */
#include "platform/json/writer.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/text/byte_scan.hpp"

namespace ovrin::json {
namespace {

// For each byte: 0 when written as is, else the letter of its escape ('u' for \u00XX).
constexpr std::array<char, 256> kEscape = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[c] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  return t;
}();

// Offset of the first byte in [p, end) that needs an escape, scanning 8 bytes at a time.
const char* skip_plain(const char* p, const char* end) {
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t m = text::byte_scan::bytes_equal(w, '"') | text::byte_scan::bytes_equal(w, '\\') |
                 text::byte_scan::bytes_below(w, 0x20);
    // The trailing-zero count divided by 8 turns the lowest set mask bit into a byte offset within
    // the word, so the mask bits must mark matching bytes.
    if (m) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < end && kEscape[static_cast<unsigned char>(*p)] == 0) ++p;
  return p;
}

// Lays out the shortest digits of a finite value, given in scientific form by to_chars.
size_t layout_float(char* buf, const char* sci, size_t sci_len, int plain_lo, int plain_hi) {
  const char* p = sci;
  const char* end = sci + sci_len;
  char* o = buf;
  // The sign is copied first, so digits[] holds only the significant digits with the point
  // removed.
  if (*p == '-') *o++ = *p++;
  char digits[24];
  size_t n = 0;
  while (p < end && *p != 'e') {
    if (*p != '.') digits[n++] = *p;
    ++p;
  }
  int exp = 0;
  // to_chars writes exponents such as "e+16" or "e-07"; the '+' is skipped because from_chars does
  // not accept it for integers.
  std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), end, exp);
  if (exp >= plain_lo && exp <= plain_hi) {
    if (exp >= 0) {
      size_t int_len = static_cast<size_t>(exp) + 1;
      // Example: 1e15 gives digits "1" and exp 15, so int_len is 16, fifteen zeros are padded, and
      // ".0" keeps the decimal point.
      if (n <= int_len) {
        std::memcpy(o, digits, n);
        o += n;
        std::memset(o, '0', int_len - n);
        o += int_len - n;
        *o++ = '.';
        *o++ = '0';
      } else {
        // Example: 12.25 is "1.225e+01"; int_len 2 splits it into "12" and "25".
        std::memcpy(o, digits, int_len);
        o += int_len;
        *o++ = '.';
        std::memcpy(o, digits + int_len, n - int_len);
        o += n - int_len;
      }
    } else {
      *o++ = '0';
      *o++ = '.';
      // Example: 0.00001 is "1e-05" with exp -5, so four zeros follow "0." before the digit.
      size_t zeros = static_cast<size_t>(-exp) - 1;
      std::memset(o, '0', zeros);
      o += zeros;
      std::memcpy(o, digits, n);
      o += n;
    }
  } else {
    *o++ = digits[0];
    if (n > 1) {
      *o++ = '.';
      std::memcpy(o, digits + 1, n - 1);
      o += n - 1;
    }
    *o++ = 'e';
    *o++ = exp < 0 ? '-' : '+';
    // The exponent is printed without padding, so "e-07" becomes "e-7".
    o = std::to_chars(o, o + 8, exp < 0 ? -exp : exp).ptr;
  }
  return static_cast<size_t>(o - buf);
}

template <class F>
size_t format_to(char* buf, F v, int plain_lo, int plain_hi) {
  // The text forms exist for format_f64 and format_f32; Writer::f64 and f32 turn non-finite values
  // into null before reaching here.
  if (std::isnan(v)) {
    std::memcpy(buf, "NaN", 3);
    return 3;
  }
  if (std::isinf(v)) {
    if (v < 0) {
      std::memcpy(buf, "-inf", 4);
      return 4;
    }
    std::memcpy(buf, "inf", 3);
    return 3;
  }
  char sci[40];
  auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  return layout_float(buf, sci, static_cast<size_t>(res.ptr - sci), plain_lo, plain_hi);
}

}  // namespace

void append_escaped(std::string& out, std::string_view s) {
  // Reserves room for the quotes and the unescaped case; escapes may still grow the string.
  out.reserve(out.size() + s.size() + 2);
  out += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  while (true) {
    const char* q = skip_plain(p, end);
    out.append(p, static_cast<size_t>(q - p));
    if (q == end) break;
    unsigned char c = static_cast<unsigned char>(*q);
    char e = kEscape[c];
    if (e == 'u') {
      static constexpr char kHex[] = "0123456789abcdef";
      char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(u, 6);
    } else {
      char two[2] = {'\\', e};
      out.append(two, 2);
    }
    // Resume after the escaped byte; the loop ends only once skip_plain reaches end.
    p = q + 1;
  }
  out += '"';
}

size_t format_f64_to(char* buf, double v) { return format_to(buf, v, -5, 15); }
size_t format_f32_to(char* buf, float v) { return format_to(buf, v, -6, 12); }

std::string format_f64(double v) {
  char buf[40];
  return std::string(buf, format_f64_to(buf, v));
}

std::string format_f32(float v) {
  char buf[40];
  return std::string(buf, format_f32_to(buf, v));
}

Writer::Writer(Layout layout) : pretty_(layout == Layout::Pretty) { out_.reserve(128); }

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(2 * static_cast<size_t>(depth_), ' ');
}

void Writer::before_element() {
  // Top-level values need no separator.
  if (depth_ == 0) return;
  if (!first_) out_ += ',';
  first_ = false;
  if (pretty_) newline_indent();
}

void Writer::before_value() {
  // A value right after its key continues that member, so no comma or newline is added.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  before_element();
}

void Writer::open(char bracket) {
  before_value();
  out_ += bracket;
  ++depth_;
  first_ = true;
}

void Writer::close(char bracket) {
  --depth_;
  // An empty container skips the newline, which keeps "[]" and "{}" on one line.
  if (!first_ && pretty_) newline_indent();
  out_ += bracket;
  // The closed container counts as an element of its parent, so the next sibling gets a comma.
  first_ = false;
}

void Writer::key(std::string_view k) {
  before_element();
  append_escaped(out_, k);
  if (pretty_) {
    out_.append(": ", 2);
  } else {
    out_ += ':';
  }
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_.append("null", 4);
}

void Writer::boolean(bool b) {
  before_value();
  if (b) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
}

void Writer::u64(uint64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void Writer::i64(int64_t v) {
  before_value();
  char buf[24];
  out_.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

void Writer::f64(double v) {
  // Non-finite values go to null(), which calls before_value itself.
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[40];
  out_.append(buf, format_f64_to(buf, v));
}

void Writer::f32(float v) {
  if (!std::isfinite(v)) return null();
  before_value();
  char buf[40];
  out_.append(buf, format_f32_to(buf, v));
}

void Writer::string(std::string_view s) {
  before_value();
  append_escaped(out_, s);
}

void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      return null();
    case Kind::Bool:
      return boolean(v.as_bool());
    case Kind::U64:
      return u64(v.as_u64());
    case Kind::I64:
      return i64(v.as_i64());
    case Kind::F64:
      return f64(v.as_f64());
    case Kind::String:
      return string(v.as_string());
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array()) value(e);
      return end_array();
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      return end_object();
  }
}

void Writer::fail(Error e) {
  if (!error_) error_ = std::move(e);
}

std::string to_string(const Value& v) {
  Writer w(Layout::Compact);
  w.value(v);
  return std::move(w).take();
}

std::string to_pretty(const Value& v) {
  Writer w(Layout::Pretty);
  w.value(v);
  return std::move(w).take();
}

}  // namespace ovrin::json
