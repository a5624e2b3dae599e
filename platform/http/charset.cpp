/*
 * Decodes a response body into UTF-8 text. charset_of pulls the charset parameter out of a
 * Content-Type value, and named maps that name to one of four encodings. decode_body_text then
 * lets a leading byte-order mark override that choice and strips the mark. It hands the remaining
 * bytes to the Latin-1 or UTF-16 converter, or repairs them as UTF-8.
 */
#include "platform/http/charset.hpp"

#include <initializer_list>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::http {

namespace {

enum class Charset { utf8, latin1, utf16le, utf16be };

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool any_of(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (text::ascii_iequals(name, n)) return true;
  }
  return false;
}

// Names are compared ignoring ASCII case; any name not listed, including an empty one, falls back
// to UTF-8.
Charset named(std::string_view name) {
  if (any_of(name, {"iso-8859-1", "iso8859-1", "iso_8859-1", "latin1", "latin-1", "l1"})) {
    return Charset::latin1;
  }
  if (any_of(name, {"utf-16le"})) return Charset::utf16le;
  // UTF-16 without a byte-order mark is big-endian.
  if (any_of(name, {"utf-16be", "utf-16"})) return Charset::utf16be;
  return Charset::utf8;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  // Each Latin-1 byte is the code point of the same number, so 0xE9 becomes U+00E9, written as the
  // two UTF-8 bytes C3 A9.
  for (unsigned char c : bytes) text::append_utf8(out, static_cast<char32_t>(c));
  return out;
}

std::string utf16_to_utf8(std::string_view bytes, bool little) {
  std::string out;
  out.reserve(bytes.size());
  auto unit = [&](std::size_t i) -> char32_t {
    const auto a = static_cast<unsigned char>(bytes[i]);
    const auto b = static_cast<unsigned char>(bytes[i + 1]);
    return little ? (char32_t{b} << 8 | a) : (char32_t{a} << 8 | b);
  };
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) {
    const char32_t u = unit(i);
    // A high surrogate is paired only when a whole second unit follows; D83D then DE00 gives
    // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
    if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
      const char32_t low = unit(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        text::append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
        i += 2;
        continue;
      }
    }
    // An unpaired surrogate of either kind becomes U+FFFD.
    text::append_utf8(out, u >= 0xD800 && u <= 0xDFFF ? char32_t{0xFFFD} : u);
  }
  if (i < bytes.size()) text::append_utf8(out, 0xFFFD);  // half a code unit at the end
  return out;
}

}  // namespace

std::string_view charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = trim_ows(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && text::ascii_iequals(trim_ows(param.substr(0, eq)), "charset")) {
      std::string_view v = trim_ows(param.substr(eq + 1));
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return v;
    }
    // next was found in rest, which starts one byte past pos, so pos + 1 + next is that
    // semicolon's place in the whole value.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

std::string decode_body_text(std::optional<std::string_view> content_type, std::string body) {
  Charset charset = content_type ? named(charset_of(*content_type)) : Charset::utf8;
  std::string_view bytes = body;
  if (bytes.starts_with("\xEF\xBB\xBF")) {
    charset = Charset::utf8;
    bytes.remove_prefix(3);
  } else if (bytes.starts_with("\xFF\xFE")) {
    charset = Charset::utf16le;
    bytes.remove_prefix(2);
  } else if (bytes.starts_with("\xFE\xFF")) {
    charset = Charset::utf16be;
    bytes.remove_prefix(2);
  }
  switch (charset) {
    case Charset::latin1:
      return latin1_to_utf8(bytes);
    case Charset::utf16le:
      return utf16_to_utf8(bytes, true);
    case Charset::utf16be:
      return utf16_to_utf8(bytes, false);
    case Charset::utf8:
      break;
  }
  // An unchanged size means no byte-order mark was stripped, so the owned string is repaired in
  // place rather than copied; otherwise the view past the mark is decoded into a new string.
  if (bytes.size() == body.size()) {
    text::repair_utf8(body);
    return body;
  }
  return text::decode_utf8_lossy(bytes);
}

}  // namespace ovrin::http
