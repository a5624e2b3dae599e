/*
 * Builds the readable texts of content errors. describe_node serves both Value and Content through
 * their shared kind and accessor interface, and the remaining helpers compose fixed phrase
 * templates around names and found values. Every UTF-8 walk here relies on utf8_sequence_length,
 * which returns 0 for an ill-formed or truncated sequence. is_valid_utf8 stops at the first such
 * sequence. lossy_utf8 and debug_quoted emit a replacement for one byte and resume at the next.
 */
#include "platform/json/messages.hpp"

#include "platform/json/writer.hpp"

namespace ovrin::json {
namespace {

// N must offer kind() and the as_ accessors; Value and Content both do, so one body describes
// either.
template <class N>
std::string describe_node(const N& n) {
  switch (n.kind()) {
    case Kind::Null:
      return "null";
    case Kind::Bool:
      return n.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::U64:
      return "integer `" + std::to_string(n.as_u64()) + "`";
    case Kind::I64:
      return "integer `" + std::to_string(n.as_i64()) + "`";
    case Kind::F64:
      return describe_float(n.as_f64());
    case Kind::String:
      return describe_string(n.as_string());
    case Kind::Array:
      return "sequence";
    case Kind::Object:
      return "map";
  }
  return "map";
}

// Collects hex digits least significant first into buf, then appends them in reverse. For example,
// 0x1B gives "1b". The do-while still emits "0" for cp 0, and eight slots cover all 32 bits.
void append_hex(std::string& out, uint32_t cp) {
  static constexpr char kDigits[] = "0123456789abcdef";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kDigits[cp & 0xF];
    cp >>= 4;
  } while (cp);
  while (n) out += buf[--n];
}

}  // namespace

std::string describe(const Value& v) { return describe_node(v); }
std::string describe(const Content& c) { return describe_node(c); }

std::string describe_float(double v) { return "floating point `" + format_f64(v) + "`"; }

std::string describe_string(std::string_view s) { return "string " + debug_quoted(s); }

std::string debug_quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    switch (c) {
      case '\\':
        out += "\\\\";
        ++p;
        continue;
      case '"':
        out += "\\\"";
        ++p;
        continue;
      case '\t':
        out += "\\t";
        ++p;
        continue;
      case '\r':
        out += "\\r";
        ++p;
        continue;
      case '\n':
        out += "\\n";
        ++p;
        continue;
      case '\0':
        out += "\\0";
        ++p;
        continue;
      default:
        break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += "\\u{";
      append_hex(out, c);
      out += '}';
      ++p;
      continue;
    }
    // Printable ASCII gets length 1 here and is copied byte by byte below; non-ASCII sequences are
    // copied whole once they prove well-formed.
    size_t len = utf8_sequence_length(p, end);
    if (len == 0) {  // cannot happen for text read by the reader; shown rather than dropped
      out += "\\u{fffd}";
      ++p;
      continue;
    }
    if (len == 2 && c == 0xC2 && p[1] < 0xA0) {  // C1 control characters
      out += "\\u{";
      append_hex(out, p[1]);
      out += '}';
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
    }
    p += len;
  }
  out += '"';
  return out;
}

std::string variant_list(std::span<const std::string_view> names) {
  std::string out;
  // One name gives "`a`", two are joined by " or ", and three or more get the "one of " prefix
  // with commas. An empty list yields an empty string.
  if (names.size() >= 3) out += "one of ";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += names.size() == 2 ? " or " : ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string expected_struct(std::string_view enum_name, std::string_view name) {
  std::string out = enum_name.empty() ? "struct " : "struct variant ";
  if (!enum_name.empty()) {
    out += enum_name;
    out += "::";
  }
  out += name;
  return out;
}

std::string expected_struct_len(std::string_view enum_name, std::string_view name, size_t fields) {
  std::string out = expected_struct(enum_name, name);
  out += " with ";
  out += std::to_string(fields);
  out += fields == 1 ? " element" : " elements";
  return out;
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  std::string out = "invalid type: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  std::string out = "invalid value: ";
  out += found;
  out += ", expected ";
  out += expected;
  return out;
}

std::string invalid_length(size_t found, std::string_view expected) {
  std::string out = "invalid length ";
  out += std::to_string(found);
  out += ", expected ";
  out += expected;
  return out;
}

std::string missing_field(std::string_view name) {
  std::string out = "missing field `";
  out += name;
  out += '`';
  return out;
}

std::string duplicate_field(std::string_view name) {
  std::string out = "duplicate field `";
  out += name;
  out += '`';
  return out;
}

std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string out = "unknown variant `";
  out += name;
  // With no known variants the message ends "there are no variants" instead of an empty expected
  // clause.
  if (names.empty()) {
    out += "`, there are no variants";
    return out;
  }
  out += "`, expected ";
  out += variant_list(names);
  return out;
}

bool is_valid_utf8(std::string_view s) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // ASCII bytes are accepted without the sequence check.
    if (*p < 0x80) {
      ++p;
      continue;
    }
    size_t len = utf8_sequence_length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return true;
}

// Output is usually the input's size; each ill-formed byte grows it by two, since one byte becomes
// three.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    size_t len = utf8_sequence_length(p, end);
    // Replacement is per byte, so a truncated E2 82 at the end gives two U+FFFD. E2 lacks its
    // third byte, and a lone continuation byte 82 is ill-formed.
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++p;
      continue;
    }
    out.append(reinterpret_cast<const char*>(p), len);
    p += len;
  }
  return out;
}

}  // namespace ovrin::json
