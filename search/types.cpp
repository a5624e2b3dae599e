/*
 * Builds the error texts and the percent-coding declared with the shared search records; decoding
 * relies on a small hex-digit helper.
 */
#include "search/types.hpp"

namespace ovrin::search {

namespace {

// Returns -1 for a non-hex character so the decoder can copy the '%' unchanged.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string SearchError::message() const {
  switch (kind) {
    case Kind::kHttp:
      return "HTTP request failed: " + detail;
    case Kind::kParse:
      return "Failed to parse response: " + detail;
    case Kind::kTimeout:
      return "Search timeout exceeded";
    case Kind::kNoEngines:
      return "No search engines configured";
    case Kind::kInvalidQuery:
      return "Invalid query: " + detail;
  }
  // Reached only for a kind outside the enum.
  return detail;
}

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Through unsigned char, bytes from 0x80 up index kHex correctly: the first UTF-8 byte of "é",
    // 0xC3, becomes "%C3".
    auto u = static_cast<unsigned char>(c);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 15]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Needs two characters after the '%': "a%2Bb" gives "a+b", while "%4" at the end or "%zz" is
    // copied as it is.
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace ovrin::search
