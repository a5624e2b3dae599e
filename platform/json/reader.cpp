/*
 * A pull reader over a borrowed byte range. Callers step through containers and scalars
 * themselves, or let read_tree build a whole Value or Content, while skip_value consumes a value
 * without storing it. Only the first failure is recorded, in error_ with failed_ set; later
 * failures just return false, and line and column are computed from a byte offset when the error
 * is made. Nesting is bounded by kMaxDepth, and first_ is set for a container just opened at its
 * depth. Strings are scanned in plain runs and copied only when an escape forces decoding.
 */
#include "platform/json/reader.hpp"

#include <charconv>
#include <cstring>
#include <limits>
#include <type_traits>

#include "platform/json/messages.hpp"
#include "platform/text/byte_scan.hpp"

namespace ovrin::json {

enum class Reader::Code : uint8_t {
  EofList,
  EofObject,
  EofString,
  EofValue,
  ExpectedColon,
  ExpectedListCommaOrEnd,
  ExpectedObjectCommaOrEnd,
  ExpectedIdent,
  ExpectedValue,
  InvalidEscape,
  InvalidNumber,
  NumberOutOfRange,
  InvalidUnicodeCodePoint,
  ControlCharacter,
  KeyMustBeAString,
  LoneLeadingSurrogate,
  TrailingComma,
  TrailingCharacters,
  UnexpectedEndOfHexEscape,
  RecursionLimit,
};

namespace {

namespace byte_scan = text::byte_scan;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// First byte in [p, end) that ends a plain run inside a string: a quote, a backslash, a
// control character or a non-ASCII byte (which is then checked as UTF-8).
const unsigned char* skip_plain(const unsigned char* p, const unsigned char* end) {
  // Tests eight bytes per step. Each mask flags matching bytes within their own byte lane, so on
  // the little-endian load the lowest set bit shifted right by 3 is the index of the first
  // stopping byte. The tail loop applies the same four tests to the last few bytes.
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t m = byte_scan::bytes_equal(w, '"') | byte_scan::bytes_equal(w, '\\') |
                 byte_scan::bytes_below(w, 0x20) | (w & byte_scan::kHighs);
    if (m) return p + (__builtin_ctzll(m) >> 3);
    p += 8;
  }
  while (p < end && *p != '"' && *p != '\\' && *p >= 0x20 && *p < 0x80) ++p;
  return p;
}

// decode_escape passes only non-surrogate code points up to 0x10FFFF. For example, U+00E9 gives
// 0xC0|(0xE9>>6) = C3 and 0x80|(0xE9&0x3F) = A9.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    char b[3] = {static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                 static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

// Returns -1 for any byte that is not a hex digit, which read_hex4 reports as an error.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Whether a float text that from_chars found out of range is too large (rather than too close
// to zero): the decimal exponent of its first non-zero digit is positive.
bool too_large(const unsigned char* p, const unsigned char* end) {
  if (p < end && *p == '-') ++p;
  long long lead = 0;  // exponent of the first non-zero digit, before the written exponent
  bool seen_nonzero = false, after_point = false;
  long long int_digits = 0, frac_zeros = 0;
  for (; p < end && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      after_point = true;
      continue;
    }
    if (!seen_nonzero) {
      if (*p == '0') {
        if (after_point) ++frac_zeros;
        continue;
      }
      seen_nonzero = true;
      if (after_point) lead = -(frac_zeros + 1);
    }
    if (!after_point) ++int_digits;
  }
  // Worked cases: "123.4e-5" has 3 integer digits, so lead is 2 and 2-5 = -3, which is too small.
  // "0.0012e400" has 2 leading fraction zeros, so lead is -3 and -3+400 is positive, which is too
  // large.
  if (seen_nonzero && int_digits > 0) lead = int_digits - 1;
  long long exp = 0;
  bool neg_exp = false;
  if (p < end) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) neg_exp = *p++ == '-';
    // Exponent digits stop accumulating once exp reaches a million, so a very long exponent cannot
    // overflow long long; such a value is far outside double range anyway.
    for (; p < end && exp < 1'000'000; ++p) exp = exp * 10 + (*p - '0');
  }
  return lead + (neg_exp ? -exp : exp) > 0;
}

}  // namespace

// Reads exactly one value. finish then rejects any text left after it with trailing characters,
// and the first recorded error is returned.
Result<Value, Error> parse(std::string_view text) {
  Reader r(text);
  Value v;
  if (!r.read_value(v) || !r.finish()) return unexpected(r.take_error());
  return v;
}

// The reader keeps pointers into text without copying, so the caller's buffer must outlive it and
// every string_view it hands out.
Reader::Reader(std::string_view text) noexcept
    : begin_(reinterpret_cast<const unsigned char*>(text.data())),
      p_(begin_),
      end_(begin_ + text.size()) {}

void Reader::place(Error& e, size_t offset) const {
  const unsigned char* stop = begin_ + offset;
  const unsigned char* line_start = begin_;
  size_t line = 1;
  for (const unsigned char* q = begin_; q < stop;) {
    const void* nl = std::memchr(q, '\n', static_cast<size_t>(stop - q));
    if (!nl) break;
    q = static_cast<const unsigned char*>(nl) + 1;
    line_start = q;
    ++line;
  }
  e.line = line;
  e.column = static_cast<size_t>(stop - line_start);
}

// The four Eof codes get category Eof; all others are Syntax. The place comes from the offset
// given, not from the current position.
bool Reader::fail_code(Code code, size_t offset) {
  const char* text = "";
  Error::Category category = Error::Category::Syntax;
  switch (code) {
    case Code::EofList:
      text = "EOF while parsing a list";
      category = Error::Category::Eof;
      break;
    case Code::EofObject:
      text = "EOF while parsing an object";
      category = Error::Category::Eof;
      break;
    case Code::EofString:
      text = "EOF while parsing a string";
      category = Error::Category::Eof;
      break;
    case Code::EofValue:
      text = "EOF while parsing a value";
      category = Error::Category::Eof;
      break;
    case Code::ExpectedColon:
      text = "expected `:`";
      break;
    case Code::ExpectedListCommaOrEnd:
      text = "expected `,` or `]`";
      break;
    case Code::ExpectedObjectCommaOrEnd:
      text = "expected `,` or `}`";
      break;
    case Code::ExpectedIdent:
      text = "expected ident";
      break;
    case Code::ExpectedValue:
      text = "expected value";
      break;
    case Code::InvalidEscape:
      text = "invalid escape";
      break;
    case Code::InvalidNumber:
      text = "invalid number";
      break;
    case Code::NumberOutOfRange:
      text = "number out of range";
      break;
    case Code::InvalidUnicodeCodePoint:
      text = "invalid unicode code point";
      break;
    case Code::ControlCharacter:
      text = "control character (\\u0000-\\u001F) found while parsing a string";
      break;
    case Code::KeyMustBeAString:
      text = "key must be a string";
      break;
    case Code::LoneLeadingSurrogate:
      text = "lone leading surrogate in hex escape";
      break;
    case Code::TrailingComma:
      text = "trailing comma";
      break;
    case Code::TrailingCharacters:
      text = "trailing characters";
      break;
    case Code::UnexpectedEndOfHexEscape:
      text = "unexpected end of hex escape";
      break;
    case Code::RecursionLimit:
      text = "recursion limit exceeded";
      break;
  }
  Error e{category, text, 0, 0};
  place(e, offset);
  return fail(std::move(e));
}

bool Reader::fail(Error e) {
  if (!failed_) {
    if (e.line == 0) place(e, offset());
    error_ = std::move(e);
    failed_ = true;
  }
  return false;
}

bool Reader::fail_data(std::string message) { return fail(data_error(std::move(message))); }

// Unlike fail_data, the error is placed at a given earlier offset instead of the current position.
bool Reader::fail_data_at(size_t offset, std::string message) {
  Error e = data_error(std::move(message));
  place(e, offset);
  return fail(std::move(e));
}

// The offending value is read to be named, so for a scalar the data error is placed just after it.
// If that value is malformed, its syntax error is recorded instead and the type error is never
// made.
bool Reader::fail_invalid_type(std::string_view expected) {
  std::string found;
  if (!describe_next(found)) return false;
  return fail_data(invalid_type(found, expected));
}

bool Reader::fail_expected_value() {
  return fail_peek(peek() == -1 ? Code::EofValue : Code::ExpectedValue);
}

// Arrays and maps are named from their first byte without being consumed. Scalars are read whole,
// so a malformed one fails with its own syntax error.
bool Reader::describe_next(std::string& out) {
  int c = peek();
  switch (c) {
    case 'n':
      if (!read_ident("null", 4)) return false;
      out = "null";
      return true;
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = b ? "boolean `true`" : "boolean `false`";
      return true;
    }
    case '"': {
      std::string_view s;
      if (!read_string_view(s)) return false;
      out = describe_string(s);
      return true;
    }
    case '[':
      out = "sequence";
      return true;
    case '{':
      out = "map";
      return true;
    case -1:
      return fail_peek(Code::EofValue);
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    if (!read_number(n)) return false;
    if (n.kind == Kind::U64) {
      out = "integer `" + std::to_string(n.u) + "`";
    } else if (n.kind == Kind::I64) {
      out = "integer `" + std::to_string(n.i) + "`";
    } else {
      out = describe_float(n.f);
    }
    return true;
  }
  return fail_peek(Code::ExpectedValue);
}

// The caller has matched word[0], so checking starts at the second letter. "nul" at end of input
// fails with EOF while parsing a value, and "nulx" fails with expected ident.
bool Reader::read_ident(const char* word, size_t len) {
  ++p_;  // the first letter, checked by the caller
  for (size_t i = 1; i < len; ++i) {
    if (p_ == end_) return fail_here(Code::EofValue);
    if (*p_++ != static_cast<unsigned char>(word[i])) return fail_here(Code::ExpectedIdent);
  }
  return true;
}

bool Reader::read_null() {
  if (peek() != 'n') return fail_invalid_type("null");
  return read_ident("null", 4);
}

bool Reader::read_bool(bool& out) {
  int c = peek();
  if (c == 't') {
    out = true;
    return read_ident("true", 4);
  }
  if (c == 'f') {
    out = false;
    return read_ident("false", 5);
  }
  return fail_invalid_type("a boolean");
}

bool Reader::read_number(Number& out) {
  int c = peek();
  if (c == -1) return fail_peek(Code::EofValue);
  if (c != '-' && !is_digit(static_cast<unsigned char>(c))) return fail_invalid_type("a number");
  const unsigned char* start = p_;
  bool neg = c == '-';
  if (neg) ++p_;
  if (p_ == end_) return fail_here(Code::EofValue);
  uint64_t mant = 0;
  bool overflow = false;
  // A leading zero must stand alone: "01" fails as an invalid number, while "0" and "0.5" pass.
  if (*p_ == '0') {
    ++p_;
    if (p_ < end_ && is_digit(*p_)) return fail_peek(Code::InvalidNumber);
  } else if (is_digit(*p_)) {
    for (; p_ < end_ && is_digit(*p_); ++p_) {
      uint64_t d = *p_ - '0';
      // Overflow is detected before multiplying. Digits are still consumed so the text can be
      // parsed as a double below; for example, 18446744073709551616 (2^64) becomes F64.
      if (mant > (std::numeric_limits<uint64_t>::max() - d) / 10) {
        overflow = true;
      } else {
        mant = mant * 10 + d;
      }
    }
  } else {
    // The bad byte after a minus, as in "-a", is consumed before the failure is placed at the
    // current position.
    ++p_;
    return fail_here(Code::InvalidNumber);
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    is_float = true;
    ++p_;
    if (p_ == end_) return fail_here(Code::EofValue);
    if (!is_digit(*p_)) return fail_peek(Code::InvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return fail_here(Code::EofValue);
    if (!is_digit(*p_)) return fail_peek(Code::InvalidNumber);
    while (p_ < end_ && is_digit(*p_)) ++p_;
  }
  // Plain integers stay exact: non-negative ones as U64, and negative ones down to -2^63 as I64,
  // since 0 - mant wraps to the right bits. "-0" has mant 0, so it goes to from_chars and becomes
  // F64 -0.0, keeping its sign.
  if (!is_float && !overflow) {
    if (!neg) {
      out.kind = Kind::U64;
      out.u = mant;
      return true;
    }
    if (mant != 0 && mant <= (uint64_t{1} << 63)) {
      out.kind = Kind::I64;
      out.i = static_cast<int64_t>(0 - mant);
      return true;
    }
  }
  double f = 0;
  auto res =
      std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), f);
  // from_chars reports both overflow and underflow as out of range, and too_large tells them
  // apart. 1e400 fails as out of range, while 1e-400 becomes a zero with the written sign.
  if (res.ec == std::errc::result_out_of_range) {
    if (too_large(start, p_)) return fail_here(Code::NumberOutOfRange);
    f = neg ? -0.0 : 0.0;
  }
  out.kind = Kind::F64;
  out.f = f;
  return true;
}

// Accumulates four digits, most significant first, so "00e9" gives 0xE9. End of input is EofString
// because the escape lies inside a string.
bool Reader::read_hex4(uint32_t& out) {
  out = 0;
  for (int i = 0; i < 4; ++i) {
    if (p_ == end_) return fail_here(Code::EofString);
    int h = hex_value(*p_);
    if (h < 0) return fail_peek(Code::UnexpectedEndOfHexEscape);
    out = out * 16 + static_cast<uint32_t>(h);
    ++p_;
  }
  return true;
}

bool Reader::decode_escape(std::string* out) {
  if (p_ == end_) return fail_here(Code::EofString);
  char simple = 0;
  switch (*p_++) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u': {
      uint32_t cp = 0;
      if (!read_hex4(cp)) return false;
      // A low surrogate cannot begin a pair.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail_here(Code::InvalidUnicodeCodePoint);
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        if (p_ == end_) return fail_here(Code::EofString);
        if (*p_ != '\\') return fail_peek(Code::LoneLeadingSurrogate);
        ++p_;
        if (p_ == end_) return fail_here(Code::EofString);
        if (*p_ != 'u') return fail_peek(Code::LoneLeadingSurrogate);
        ++p_;
        uint32_t low = 0;
        if (!read_hex4(low)) return false;
        if (low < 0xDC00 || low > 0xDFFF) return fail_here(Code::LoneLeadingSurrogate);
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      // A null out means the string is only being validated, as in skip_string.
      if (out) append_utf8(*out, cp);
      return true;
    }
    default:
      return fail_here(Code::InvalidEscape);
  }
  if (out) *out += simple;
  return true;
}

// Works in three modes set by its arguments. With both set, the view points straight into the
// input when there is no escape, and into *decoded otherwise. With only decoded, the string is
// copied into it. With neither, the string is only validated. run marks the first byte not yet
// copied.
bool Reader::scan_string(std::string* decoded, std::string_view* view) {
  ++p_;  // the opening quote
  const unsigned char* run = p_;
  bool decoding = false;  // *decoded holds the text up to `run`
  while (true) {
    p_ = skip_plain(p_, end_);
    if (p_ == end_) return fail_here(Code::EofString);
    unsigned char c = *p_;
    if (c == '"') {
      const char* r = reinterpret_cast<const char*>(run);
      size_t n = static_cast<size_t>(p_ - run);
      if (decoding) {
        decoded->append(r, n);
        // This view points into the decoded buffer (scratch_ for next_key and read_string_view),
        // so it lasts only until that buffer is next written.
        if (view) *view = *decoded;
      } else if (view) {
        *view = std::string_view(r, n);
      } else if (decoded) {
        decoded->assign(r, n);
      }
      ++p_;
      return true;
    }
    // A well-formed multi-byte sequence stays part of the current plain run; an ill-formed or
    // truncated one fails the string.
    if (c >= 0x80) {
      size_t len = utf8_sequence_length(p_, end_);
      if (len == 0) return fail_peek(Code::InvalidUnicodeCodePoint);
      p_ += len;
      continue;
    }
    if (c == '\\') {
      // The first escape switches to decoding: *decoded is cleared once, then receives each plain
      // run followed by each decoded escape. Without decoded, escapes are still checked.
      if (decoded) {
        if (!decoding) {
          decoded->clear();
          decoding = true;
        }
        decoded->append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
      }
      ++p_;
      if (!decode_escape(decoded)) return false;
      run = p_;
      continue;
    }
    // Only a raw control byte below 0x20 reaches here, since skip_plain stops at nothing else
    // besides the cases handled above.
    ++p_;
    return fail_here(Code::ControlCharacter);
  }
}

bool Reader::read_string(std::string& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  return scan_string(&out, nullptr);
}

bool Reader::read_string_view(std::string_view& out) {
  if (peek() != '"') return fail_invalid_type("a string");
  return scan_string(&scratch_, &out);
}

bool Reader::skip_string() { return scan_string(nullptr, nullptr); }

bool Reader::begin_array() {
  if (peek() != '[') return fail_invalid_type("a sequence");
  // The depth check comes before the bracket is consumed. Past kMaxDepth open containers, reading
  // fails with recursion limit exceeded, which also bounds the recursion of read_tree and
  // skip_value.
  if (depth_ >= kMaxDepth) return fail_peek(Code::RecursionLimit);
  ++p_;
  ++depth_;
  first_[static_cast<size_t>(depth_)] = true;
  return true;
}

// Returns true when an element follows and must be read by the caller. Returns false either at the
// closing bracket, which is consumed and lowers depth_, or on failure; callers tell these apart by
// failed_.
bool Reader::next_element() {
  if (failed_) return false;
  int c = peek();
  auto first = first_[static_cast<size_t>(depth_)];
  if (first) {
    first = false;
    if (c == ']') {
      ++p_;
      --depth_;
      return false;
    }
    if (c == -1) return fail_peek(Code::EofList);
    return true;
  }
  if (c == ',') {
    ++p_;
    c = peek();
    // After a comma, a closing bracket is a trailing comma, as in [1,].
    if (c == ']') return fail_peek(Code::TrailingComma);
    if (c == -1) return fail_peek(Code::EofValue);
    return true;
  }
  if (c == ']') {
    ++p_;
    --depth_;
    return false;
  }
  if (c == -1) return fail_peek(Code::EofList);
  return fail_peek(Code::ExpectedListCommaOrEnd);
}

// Requires the list to close now. A comma followed by ] is reported as a trailing comma, and any
// further element as trailing characters.
bool Reader::end_array() {
  int c = peek();
  if (c == ']') {
    ++p_;
    --depth_;
    return true;
  }
  if (c == ',') {
    ++p_;
    if (peek() == ']') return fail_peek(Code::TrailingComma);
    return fail_peek(Code::TrailingCharacters);
  }
  if (c == -1) return fail_peek(Code::EofList);
  return fail_peek(Code::TrailingCharacters);
}

bool Reader::begin_object() {
  if (peek() != '{') return fail_invalid_type("a map");
  if (depth_ >= kMaxDepth) return fail_peek(Code::RecursionLimit);
  ++p_;
  ++depth_;
  first_[static_cast<size_t>(depth_)] = true;
  return true;
}

// On success, key is the unescaped name (in the input or in scratch_), key_end_ is the offset just
// past its closing quote, and the colon has been consumed, so the member value comes next.
bool Reader::next_key(std::string_view& key) {
  if (failed_) return false;
  int c = peek();
  auto first = first_[static_cast<size_t>(depth_)];
  if (first) {
    first = false;
    if (c == '}') {
      ++p_;
      --depth_;
      return false;
    }
    if (c == -1) return fail_peek(Code::EofObject);
  } else if (c == ',') {
    ++p_;
    c = peek();
    if (c == '}') return fail_peek(Code::TrailingComma);
    if (c == -1) return fail_peek(Code::EofValue);
  } else if (c == '}') {
    ++p_;
    --depth_;
    return false;
  } else if (c == -1) {
    return fail_peek(Code::EofObject);
  } else {
    return fail_peek(Code::ExpectedObjectCommaOrEnd);
  }
  if (c != '"') return fail_peek(Code::KeyMustBeAString);
  if (!scan_string(&scratch_, &key)) return false;
  key_end_ = offset();
  return read_colon();
}

bool Reader::read_colon() {
  int c = peek();
  if (c == ':') {
    ++p_;
    return true;
  }
  if (c == -1) return fail_peek(Code::EofObject);
  return fail_peek(Code::ExpectedColon);
}

// Requires } right after the member just read; anything else fails as expected value, and end of
// input as EOF while parsing an object.
bool Reader::end_single_member() {
  int c = peek();
  if (c == '}') {
    ++p_;
    --depth_;
    return true;
  }
  if (c == -1) return fail_here(Code::EofObject);
  return fail_here(Code::ExpectedValue);
}

bool Reader::finish() {
  if (failed_) return false;
  if (peek() == -1) return true;
  return fail_peek(Code::TrailingCharacters);
}

// Recursion follows the nesting of the text; begin_object and begin_array cap it at kMaxDepth.
template <class Node>
bool Reader::read_tree(Node& out) {
  int c = peek();
  switch (c) {
    case '{': {
      if (!begin_object()) return false;
      auto& obj = out.emplace_object();
      std::string_view k;
      while (next_key(k)) {
        Node* slot = nullptr;
        if constexpr (std::is_same_v<Node, Value>) {
          // For Value, an existing key found by lower_bound is reset so that the later duplicate's
          // value replaces it. For Content, every member is appended in text order, repeated keys
          // included.
          auto it = obj.lower_bound(k);
          if (it == obj.end() || it->first != k) {
            it = obj.emplace_hint(it, std::string(k), Value());
          } else {
            it->second = Value();  // the later value wins
          }
          slot = &it->second;
        } else {
          slot = &obj.emplace_back(std::string(k), Content()).second;
        }
        if (!read_tree(*slot)) return false;
      }
      // next_key returns false both at } and on failure; failed_ tells which.
      return !failed_;
    }
    case '[': {
      if (!begin_array()) return false;
      auto& arr = out.emplace_array();
      while (next_element()) {
        // The slot is appended first and filled in place through arr.back().
        arr.emplace_back();
        if (!read_tree(arr.back())) return false;
      }
      return !failed_;
    }
    case '"': {
      std::string s;
      if (!scan_string(&s, nullptr)) return false;
      out = Node(std::move(s));
      return true;
    }
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      out = Node(b);
      return true;
    }
    case 'n':
      out = Node();
      return read_ident("null", 4);
    case -1:
      return fail_peek(Code::EofValue);
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    if (!read_number(n)) return false;
    if (n.kind == Kind::U64) {
      out = Node(n.u);
    } else if (n.kind == Kind::I64) {
      out = Node(n.i);
    } else {
      out = Node(n.f);
    }
    return true;
  }
  return fail_peek(Code::ExpectedValue);
}

bool Reader::read_value(Value& out) { return read_tree(out); }
bool Reader::read_content(Content& out) { return read_tree(out); }

// Follows the same grammar as read_tree but stores nothing. Strings are only validated, and
// numbers are parsed into a discarded Number, so an out-of-range float still fails.
bool Reader::skip_value() {
  int c = peek();
  switch (c) {
    case '{': {
      if (!begin_object()) return false;
      std::string_view k;
      while (next_key(k)) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case '[': {
      if (!begin_array()) return false;
      while (next_element()) {
        if (!skip_value()) return false;
      }
      return !failed_;
    }
    case '"':
      return skip_string();
    case 't':
      return read_ident("true", 4);
    case 'f':
      return read_ident("false", 5);
    case 'n':
      return read_ident("null", 4);
    case -1:
      return fail_peek(Code::EofValue);
    default:
      break;
  }
  if (c == '-' || is_digit(static_cast<unsigned char>(c))) {
    Number n;
    return read_number(n);
  }
  return fail_peek(Code::ExpectedValue);
}

}  // namespace ovrin::json
