#include "platform/text/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace ovrin::text {
namespace {

constexpr bool is_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// Allowed range of the second byte for a lead byte (Unicode Table 3-7); the third and fourth
// bytes are always 80..BF. Returns the sequence length, 0 for a byte that can never lead.
struct Lead {
  int len;
  unsigned char lo;
  unsigned char hi;
};

constexpr Lead lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool all_ascii_8(const unsigned char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  return (w & 0x8080808080808080ULL) == 0;
}

// Length of the valid prefix of `s`.
std::size_t valid_prefix(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      while (i + 8 <= n && all_ascii_8(p + i)) i += 8;
      while (i < n && p[i] < 0x80) ++i;
      continue;
    }
    Utf8Char c = decode_utf8_char(s.substr(i));
    if (!c.valid) return i;
    i += c.len;
  }
  return n;
}

}  // namespace

Utf8Char decode_utf8_char(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};
  Lead l = lead_info(b0);
  if (l.len == 0) return {kReplacementChar, 1, false};
  if (s.size() < 2 || p[1] < l.lo || p[1] > l.hi) return {kReplacementChar, 1, false};
  char32_t cp = b0 & (0xFF >> (l.len + 1));
  cp = (cp << 6) | (p[1] & 0x3F);
  for (int k = 2; k < l.len; ++k) {
    if (static_cast<std::size_t>(k) >= s.size() || !is_cont(p[k])) {
      return {kReplacementChar, static_cast<std::size_t>(k), false};
    }
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  return {cp, static_cast<std::size_t>(l.len), true};
}

Utf8Char decode_last_utf8_char(std::string_view s) {
  std::size_t n = s.size();
  std::size_t start = n - 1;
  // A well-formed character ends the text only if it starts at most three bytes back.
  while (start > 0 && n - start < 4 && is_cont(static_cast<unsigned char>(s[start]))) --start;
  Utf8Char c = decode_utf8_char(s.substr(start));
  if (c.valid && start + c.len == n) return c;
  // Not a complete character: the last byte alone is (or ends) an ill-formed subpart.
  // Decode forward from the candidate start to find the subpart that holds the last byte.
  std::size_t i = start;
  while (true) {
    Utf8Char d = decode_utf8_char(s.substr(i));
    if (i + d.len >= n) return d;
    i += d.len;
  }
}

bool is_valid_utf8(std::string_view bytes) { return valid_prefix(bytes) == bytes.size(); }

std::string decode_utf8_lossy(std::string_view bytes) {
  std::size_t ok = valid_prefix(bytes);
  if (ok == bytes.size()) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 16);
  out.append(bytes.substr(0, ok));
  std::size_t i = ok;
  while (i < bytes.size()) {
    Utf8Char c = decode_utf8_char(bytes.substr(i));
    if (c.valid) {
      out.append(bytes.substr(i, c.len));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += c.len;
  }
  return out;
}

void repair_utf8(std::string& bytes) {
  if (valid_prefix(bytes) == bytes.size()) return;
  bytes = decode_utf8_lossy(bytes);
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
  const std::size_t n = bytes.size();
  // A character has at most three bytes after its lead.
  for (std::size_t start = n; start > 0 && n - start < 3;) {
    --start;
    const auto b = static_cast<unsigned char>(bytes[start]);
    if (is_cont(b)) continue;
    if (b < 0xC2 || b > 0xF4) return n;
    // Cut only where the tail is the beginning of a valid character; an ill-formed tail is
    // ill-formed whatever comes next.
    const Utf8Char c = decode_utf8_char(bytes.substr(start));
    return !c.valid && start + c.len == n ? start : n;
  }
  return n;
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    i += b < 0x80 ? 1 : decode_utf8_char(s.substr(i)).len;
    ++n;
  }
  return n;
}

bool is_char_boundary(std::string_view s, std::size_t pos) {
  if (pos == 0 || pos == s.size()) return true;
  if (pos > s.size()) return false;
  return !is_cont(static_cast<unsigned char>(s[pos]));
}

std::string_view truncate_to_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t cut = max_bytes;
  while (cut > 0 && !is_char_boundary(s, cut)) --cut;
  return s.substr(0, cut);
}

std::string_view truncate_to_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) {
    i += decode_utf8_char(s.substr(i)).len;
  }
  return s.substr(0, i);
}

std::u32string to_code_points(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (char32_t c : CodePoints(s)) out.push_back(c);
  return out;
}

std::string from_code_points(std::u32string_view cps) {
  std::string out;
  out.reserve(cps.size());
  for (char32_t c : cps) append_utf8(out, c);
  return out;
}

bool Utf8PieceChecker::feed(std::string_view piece) {
  // The held start of a character takes bytes until it is whole or shown ill-formed.
  while (npending_ > 0 && !piece.empty()) {
    pending_[npending_++] = piece.front();
    piece.remove_prefix(1);
    const std::string_view held(pending_, npending_);
    if (complete_utf8_prefix(held) == npending_) {
      if (!is_valid_utf8(held)) return false;
      npending_ = 0;
    }
  }
  if (npending_ > 0) return true;
  const std::size_t cut = complete_utf8_prefix(piece);
  if (!is_valid_utf8(piece.substr(0, cut))) return false;
  npending_ = piece.size() - cut;
  std::memcpy(pending_, piece.data() + cut, npending_);
  return true;
}

}  // namespace ovrin::text
