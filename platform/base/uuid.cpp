/*
 * Generates version 4 UUID text from 16 OS-random bytes and checks text against the hyphenated
 * 8-4-4-4-12 hex form, in either case.
 */
#include "platform/base/uuid.hpp"

#include <cstdint>

#include "platform/base/random.hpp"

namespace ovrin {
namespace {

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_hyphen_pos(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

}  // namespace

std::string uuid_v4() {
  std::uint8_t b[16];
  fill_random(b, sizeof b);
  // Byte 6's high nibble becomes 4 and lands at text position 14 (12 digits and two hyphens come
  // before it); byte 8's top bits become 10, so position 19 is 8, 9, a or b.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0xF]);
  }
  return out;
}

bool is_uuid(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (is_hyphen_pos(i) ? text[i] != '-' : !is_hex(text[i])) return false;
  }
  return true;
}

bool is_uuid_v4(std::string_view text) {
  // Position 14 holds the version digit and position 19 the variant digit; both letter cases are
  // accepted for the latter.
  if (!is_uuid(text) || text[14] != '4') return false;
  char v = text[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B';
}

}  // namespace ovrin
