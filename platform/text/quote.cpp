#include "platform/text/quote.hpp"

#include <unicode/uchar.h>

#include "platform/text/utf8.hpp"

namespace ovrin::text {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_hex_escape(std::string& out, char32_t c) {
  out += "\\u{";
  char buf[8];
  int n = 0;
  do {
    buf[n++] = kHex[c & 0xF];
    c >>= 4;
  } while (c != 0);
  while (n > 0) out.push_back(buf[--n]);
  out.push_back('}');
}

}  // namespace

bool is_printable(char32_t c) {
  // In ASCII only 0x20 through 0x7E print. The space counts as printable, while DEL (0x7F) and the
  // C0 controls are escaped.
  if (c < 0x80) return c >= 0x20 && c < 0x7F;
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
      return false;
    default:
      return true;
  }
}

void append_debug_quoted(std::string& out, std::string_view s) {
  // Reserves only a lower bound, the two quotes plus one byte per input byte; escapes grow the
  // string further.
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x20 && b < 0x7F && b != '\\' && b != '"') {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    Utf8Char c = decode_utf8_char(s.substr(i));
    if (!c.valid) {
      // Each byte of an invalid sequence gets its own \xHH, so a truncated two-byte lead shows as
      // two escapes.
      for (std::size_t k = 0; k < c.len; ++k) {
        auto x = static_cast<unsigned char>(s[i + k]);
        out += "\\x";
        out.push_back(kHex[x >> 4]);
        out.push_back(kHex[x & 0xF]);
      }
      i += c.len;
      continue;
    }
    switch (c.cp) {
      case U'\\':
        out += "\\\\";
        break;
      case U'"':
        out += "\\\"";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        // Combining marks are escaped too: on their own they would attach to the quote or
        // the previous character and be easy to miss.
        if (!is_printable(c.cp) ||
            u_hasBinaryProperty(static_cast<UChar32>(c.cp), UCHAR_GRAPHEME_EXTEND)) {
          append_hex_escape(out, c.cp);
        } else {
          // The original bytes are copied rather than re-encoding cp.
          out.append(s.substr(i, c.len));
        }
    }
    i += c.len;
  }
  out.push_back('"');
}

std::string debug_quoted(std::string_view s) {
  std::string out;
  append_debug_quoted(out, s);
  return out;
}

}  // namespace ovrin::text
