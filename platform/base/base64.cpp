/*
 * Encodes bytes as padded Base64 and decodes it back, rejecting malformed text with a Base64Error
 * that records the kind, an offset and the offending byte. Decoding checks every character and the
 * padding in one pass before any output is built. It then converts the full four-symbol groups,
 * and finally the padded group, whose unused low bits must be zero. message() turns an error into
 * text, showing bytes through show_byte.
 */
#include "platform/base/base64.hpp"

#include <array>
#include <cstdio>

namespace ovrin {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::uint8_t kBad = 0xFF;

// Reverse table: each of the 64 alphabet bytes maps to its index, and every other byte, '='
// included, maps to kBad.
constexpr std::array<std::uint8_t, 256> make_table() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = i;
  return t;
}

constexpr auto kDecode = make_table();

std::string encode(const unsigned char* p, std::size_t n) {
  std::string out;
  // Every started group of three bytes becomes four symbols; for example, 4 bytes reserve 8.
  out.reserve((n + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8) | p[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  // One leftover byte fills 8 of 12 bits, giving two symbols then '=='; two leftover bytes give
  // three symbols and one '='.
  if (n - i == 1) {
    std::uint32_t v = std::uint32_t{p[i]} << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (n - i == 2) {
    std::uint32_t v = (std::uint32_t{p[i]} << 16) | (std::uint32_t{p[i + 1]} << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

std::string show_byte(unsigned char b) {
  char buf[8];
  // Printable bytes other than space and the quote are shown quoted, the rest as hex; either form
  // fits in buf.
  if (b >= 0x21 && b < 0x7F && b != '\'') {
    std::snprintf(buf, sizeof buf, "'%c'", b);
  } else {
    std::snprintf(buf, sizeof buf, "0x%02x", b);
  }
  return buf;
}

}  // namespace

std::string Base64Error::message() const {
  switch (kind) {
    case Base64ErrorKind::InvalidCharacter:
      return "invalid Base64 character " + show_byte(byte) + " at offset " + std::to_string(offset);
    case Base64ErrorKind::InvalidLength:
      return "invalid Base64 length " + std::to_string(offset) + " (not a multiple of 4)";
    case Base64ErrorKind::InvalidPadding:
      return "invalid Base64 padding at offset " + std::to_string(offset);
    case Base64ErrorKind::TrailingBits:
      return "invalid last Base64 symbol " + show_byte(byte) + " at offset " +
             std::to_string(offset) + " (non-zero trailing bits)";
  }
  return "invalid Base64";
}

std::string base64_encode(std::string_view bytes) {
  return encode(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  return encode(bytes.data(), bytes.size());
}

Result<std::string, Base64Error> base64_decode(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t first_pad = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (p[i] == '=') {
      // '=' is tested before the table because the table marks it kBad; only the first one's
      // offset is kept.
      if (first_pad == n) first_pad = i;
    } else if (kDecode[p[i]] == kBad) {
      return unexpected(Base64Error{Base64ErrorKind::InvalidCharacter, i, p[i]});
    } else if (first_pad != n) {
      return unexpected(Base64Error{Base64ErrorKind::InvalidPadding, first_pad, '='});
    }
  }
  if (n % 4 != 0) return unexpected(Base64Error{Base64ErrorKind::InvalidLength, n, 0});
  // The first loop leaves all '=' at the end, so this counts them; for empty text it is 0 and the
  // result is empty.
  std::size_t pad = n - first_pad;
  if (pad > 2) return unexpected(Base64Error{Base64ErrorKind::InvalidPadding, first_pad, '='});

  std::string out;
  out.reserve(n / 4 * 3);
  const std::size_t data_end = n - pad;
  std::size_t i = 0;
  for (; i + 4 <= data_end; i += 4) {
    std::uint32_t v = (std::uint32_t{kDecode[p[i]]} << 18) |
                      (std::uint32_t{kDecode[p[i + 1]]} << 12) |
                      (std::uint32_t{kDecode[p[i + 2]]} << 6) | kDecode[p[i + 3]];
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>((v >> 8) & 0xFF));
    out.push_back(static_cast<char>(v & 0xFF));
  }
  // With two '=' the last group carries one byte in 12 bits, so the second symbol's low 4 bits
  // must be zero: index 16 (0b010000) passes, index 17 (0b010001) fails with TrailingBits.
  if (pad == 2) {
    std::uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]];
    if (b & 0x0F) return unexpected(Base64Error{Base64ErrorKind::TrailingBits, i + 1, p[i + 1]});
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
  } else if (pad == 1) {
    std::uint8_t a = kDecode[p[i]], b = kDecode[p[i + 1]], c = kDecode[p[i + 2]];
    if (c & 0x03) return unexpected(Base64Error{Base64ErrorKind::TrailingBits, i + 2, p[i + 2]});
    out.push_back(static_cast<char>((a << 2) | (b >> 4)));
    out.push_back(static_cast<char>(((b & 0x0F) << 4) | (c >> 2)));
  }
  return out;
}

}  // namespace ovrin
