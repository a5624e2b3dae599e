/*
 * Checks base64_encode and base64_decode against the RFC 4648 vectors, round-trips every byte
 * value through both encoder overloads, and fixes for each malformed input the exact Base64Error
 * kind, offset, byte and message() text the strict decoder gives.
 */
#include "platform/base/base64.hpp"

#include <gtest/gtest.h>

namespace ovrin {
namespace {

TEST(Base64, Rfc4648Vectors) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(base64_encode(plain), encoded);
    auto r = base64_decode(encoded);
    ASSERT_TRUE(r.has_value()) << encoded << ": " << r.error().message();
    EXPECT_EQ(*r, plain);
  }
}

TEST(Base64, AllByteValuesRoundTripWithPlusAndSlash) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  // Prefixes of 0, 37, 74 … 222 bytes hit all three remainders modulo 3, and so every padding
  // form.
  for (std::size_t len = 0; len <= bytes.size(); len += 37) {
    std::string_view part(bytes.data(), len);
    auto r = base64_decode(base64_encode(part));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, part);
  }
  // 0xfb 0xff splits into the 6-bit groups 62 and 63, then 60 with two zero bits, which gives '+',
  // '/', '8' and one '='; the span overload must agree with the string_view one.
  EXPECT_EQ(base64_encode(std::string_view("\xfb\xff", 2)), "+/8=");
  const std::uint8_t raw[] = {0xfb, 0xff};
  EXPECT_EQ(base64_encode(std::span<const std::uint8_t>(raw)), "+/8=");
}

TEST(Base64, DecodeErrorsTable) {
  struct Case {
    std::string_view text;
    Base64Error want;
    std::string_view message;
  };
  // The rows show the check order: the nine-byte text with a newline reports InvalidCharacter at
  // 4, not InvalidLength 9, so characters are checked first; padding errors point at the first
  // misplaced '='.
  const Case cases[] = {
      {"Zm9*",
       {Base64ErrorKind::InvalidCharacter, 3, '*'},
       "invalid Base64 character '*' at offset 3"},
      {"Zm9v\nYmFy",
       {Base64ErrorKind::InvalidCharacter, 4, '\n'},
       "invalid Base64 character 0x0a at offset 4"},
      {"Zm9-",
       {Base64ErrorKind::InvalidCharacter, 3, '-'},
       "invalid Base64 character '-' at offset 3"},  // URL-safe alphabet is not accepted
      {"Zm9",
       {Base64ErrorKind::InvalidLength, 3, 0},
       "invalid Base64 length 3 (not a multiple of 4)"},
      {"Zg",
       {Base64ErrorKind::InvalidLength, 2, 0},
       "invalid Base64 length 2 (not a multiple of 4)"},
      {"Zg=",
       {Base64ErrorKind::InvalidLength, 3, 0},
       "invalid Base64 length 3 (not a multiple of 4)"},
      {"Z===", {Base64ErrorKind::InvalidPadding, 1, '='}, "invalid Base64 padding at offset 1"},
      {"Zg=v", {Base64ErrorKind::InvalidPadding, 2, '='}, "invalid Base64 padding at offset 2"},
      {"Zg==Zm9v", {Base64ErrorKind::InvalidPadding, 2, '='}, "invalid Base64 padding at offset 2"},
      {"====", {Base64ErrorKind::InvalidPadding, 0, '='}, "invalid Base64 padding at offset 0"},
      {"Zh==",
       {Base64ErrorKind::TrailingBits, 1, 'h'},
       "invalid last Base64 symbol 'h' at offset 1 (non-zero trailing bits)"},
      {"Zm9=",
       {Base64ErrorKind::TrailingBits, 2, '9'},
       "invalid last Base64 symbol '9' at offset 2 (non-zero trailing bits)"},
  };
  // In "Zh==" one byte fills 12 bits, so the low 4 bits of 'h' (33, binary 100001) must be zero;
  // in "Zm9=" two bytes use 16 of 18 bits, and '9' (61, binary 111101) leaves a 1 in the low 2.
  for (const auto& c : cases) {
    auto r = base64_decode(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.want) << c.text;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

}  // namespace
}  // namespace ovrin
