// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks):
// encoding, and strict decoding that reports what is wrong and where. Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

namespace ovrin {

enum class Base64ErrorKind {
  InvalidCharacter,  // a byte outside the alphabet (white space included)
  InvalidLength,     // the length is not a multiple of four
  InvalidPadding,    // "=" anywhere but the last one or two places
  TrailingBits,      // the last symbol carries bits beyond the encoded bytes
};

struct Base64Error {
  Base64ErrorKind kind;
  std::size_t offset = 0;  // of the offending byte; for InvalidLength, the length
  unsigned char byte = 0;  // the offending byte, for InvalidCharacter and TrailingBits

  // e.g. "invalid Base64 character '*' at offset 3", "invalid Base64 length 5 (not a multiple
  // of 4)", "invalid Base64 padding at offset 2", "invalid last Base64 symbol 'R' at offset 1
  // (non-zero trailing bits)".
  std::string message() const;
  bool operator==(const Base64Error&) const = default;
};

std::string base64_encode(std::string_view bytes);
std::string base64_encode(std::span<const std::uint8_t> bytes);

// The decoded bytes. Strict: padding required, no white space, no stray trailing bits.
Result<std::string, Base64Error> base64_decode(std::string_view text);

}  // namespace ovrin
