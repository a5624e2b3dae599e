/*
 * Tests for the Unicode text functions declared in unicode.hpp, driven mostly by tables of inputs
 * and expected outputs. Each table row is checked in a loop that streams the input into the
 * failure message, so a failing row can be told apart. The cases cover lower-casing that depends
 * on context (final or medial sigma), mappings that change the number of code points, the edges of
 * the White_Space property, and trimming and splitting next to bytes that are not valid UTF-8.
 */
#include "platform/text/unicode.hpp"

#include <gtest/gtest.h>

namespace ovrin::text {
namespace {

// Both views point at string literals, which live for the whole program, so the table holds them
// without copying.
struct LowerCase {
  std::string_view in;
  std::string_view want;
};

// The sigma rows fix the context rule. A following space still leaves the sigma final, a following
// letter makes it medial, and a sigma standing alone is mapped to the ordinary form.
TEST(ToLower, Table) {
  const LowerCase cases[] = {
      {"Hello WORLD 123", "hello world 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                  // ÉTÉ -> été
      {"\xCE\x9F\xCE\xA3", "\xCE\xBF\xCF\x82"},                    // ΟΣ -> ος (final)
      {"\xCE\x9F\xCE\xA3 \xCE\x91", "\xCE\xBF\xCF\x82 \xCE\xB1"},  // ΟΣ Α -> ος α
      {"\xCE\x9F\xCE\xA3\xCE\x91", "\xCE\xBF\xCF\x83\xCE\xB1"},    // ΟΣΑ -> οσα (medial)
      {"\xCE\xA3", "\xCF\x83"},                                    // lone Σ -> σ
      {"\xC4\xB0", "i\xCC\x87"},                                   // İ -> i + U+0307
      {"I", "i"},                                                  // never dotless
      {"\xE1\xBA\x9E", "\xC3\x9F"},                                // ẞ -> ß
      {"\xE4\xB8\xAD", "\xE4\xB8\xAD"},
      {"", ""},
  };
  for (const auto& c : cases) {
    // Streaming c.in names the failing row, since the table has no case names.
    EXPECT_EQ(to_lower(c.in), c.want) << c.in;
  }
}

TEST(ToLower, RepairsIllFormedInput) {
  // The trailing 0xFF is replaced by one U+FFFD (EF BF BD) while the letter before it is still
  // lower-cased, so repair happens before mapping.
  EXPECT_EQ(to_lower("\xC3\x89\xFF"), "\xC3\xA9\xEF\xBF\xBD");
}

// Full upper-casing can lengthen text: the one sharp s becomes two letters. The literal is split
// so that the "e" is not read as another hex digit of the escape before it.
TEST(ToUpper, FullMapping) {
  EXPECT_EQ(to_upper("stra\xC3\x9F"
                     "e"),
            "STRASSE");
  EXPECT_EQ(to_upper("abc"), "ABC");
}

TEST(Properties, WhitespaceAndAlphanumeric) {
  for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680',
                     U'\u2000', U'\u2028', U'\u2029', U'\u202F', U'\u3000'}) {
    // The cast makes a failing code point print as a number instead of as raw bytes.
    EXPECT_TRUE(is_whitespace(c)) << static_cast<unsigned>(c);
  }
  // Zero-width space, BOM and the C0 separator are all expected to be outside White_Space.
  for (char32_t c : {U'a', U'\u200B', U'\u001C', U'\uFEFF', U'_'}) {
    EXPECT_FALSE(is_whitespace(c)) << static_cast<unsigned>(c);
  }
  // Letters, marks that are Alphabetic, and every number category.
  for (char32_t c : {U'a', U'Z', U'7', U'\u00E9', U'\u4E2D', U'\u0663', U'\u2163', U'\u00BD',
                     U'\u00B2', U'\u0345'}) {
    // The one combining mark among the true cases, set against U+0301 among the false ones, shows
    // that marks count only when they have the Alphabetic property.
    EXPECT_TRUE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'_', U'-', U' ', U'\u0301', U'\U0001F600', U'.'}) {
    EXPECT_FALSE(is_alphanumeric(c)) << static_cast<unsigned>(c);
  }
}

// One row gives the expected result of each of the three trims for the same input.
struct TrimCase {
  std::string_view in;
  std::string_view start;
  std::string_view end;
  std::string_view both;
};

// The U+3000 and U+0085 rows check that multibyte White_Space is removed at both ends. In the last
// row only the spaces go and the 0xFF stays, so trimming neither repairs nor drops ill-formed
// bytes.
TEST(Trim, Table) {
  const TrimCase cases[] = {
      {"  a b  ", "a b  ", "  a b", "a b"},
      {"\xE3\x80\x80x\xE3\x80\x80", "x\xE3\x80\x80", "\xE3\x80\x80x", "x"},  // U+3000
      {"\xC2\x85x\xC2\x85", "x\xC2\x85", "\xC2\x85x", "x"},                  // U+0085
      {"\t\r\n", "", "", ""},
      {"", "", "", ""},
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},  // U+200B kept
      {" \xFF ", "\xFF ", " \xFF", "\xFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trim_start(c.in), c.start);
    EXPECT_EQ(trim_end(c.in), c.end);
    // The results are views into c.in; EXPECT_EQ compares their contents.
    EXPECT_EQ(trim(c.in), c.both);
  }
}

TEST(SplitWhitespace, RunsGiveNoEmptyPieces) {
  using V = std::vector<std::string_view>;
  // Leading, doubled and trailing separators, including a multibyte one and a final newline,
  // produce no empty pieces.
  EXPECT_EQ(split_whitespace("  one\t\ttwo \xE3\x80\x80three\n"), (V{"one", "two", "three"}));
  EXPECT_EQ(split_whitespace("single"), (V{"single"}));
  // Text made only of White_Space gives an empty vector, just as the empty string does.
  EXPECT_EQ(split_whitespace(" \xC2\x85 "), V{});
  EXPECT_EQ(split_whitespace(""), V{});
}

TEST(SplitWhitespace, AtTheFirstCharacterOnly) {
  using P = std::pair<std::string_view, std::string_view>;
  // Only the first White_Space character is dropped, so the double space stays inside the second
  // piece.
  EXPECT_EQ(split_at_first_whitespace("cost\tmore  text"), (P{"cost", "more  text"}));
  EXPECT_EQ(split_at_first_whitespace("a\xE3\x80\x80" "b"), (P{"a", "b"}));  // U+3000
  // A leading space gives an empty first piece, unlike split_whitespace, which skips it.
  EXPECT_EQ(split_at_first_whitespace(" x"), (P{"", "x"}));
  EXPECT_EQ(split_at_first_whitespace("a\xE2\x80\x8B" "b"), std::nullopt);  // U+200B is no space
  EXPECT_EQ(split_at_first_whitespace(""), std::nullopt);
}

}  // namespace
}  // namespace ovrin::text
