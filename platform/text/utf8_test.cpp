/*
 * Tests for the byte-level UTF-8 functions in utf8.hpp, mostly as tables run in loops that print a
 * case name or value on failure. The lossy-decoding table is checked four ways per row: the
 * decoded text, validity (valid exactly when decoding changes nothing), in-place repair giving the
 * same bytes, and validity of the expected output. Further tests check that holding back an
 * incomplete tail gives the same result as decoding the whole text, encoding round trips at each
 * length boundary, backward decoding, iteration with byte offsets, and cutting by bytes or
 * characters.
 */
#include "platform/text/utf8.hpp"

#include <gtest/gtest.h>

namespace ovrin::text {
namespace {

// A std::string rather than a view, so expected values can be built with + from it and from
// literal pieces.
const std::string kFffd = "\xEF\xBF\xBD";

struct LossyCase {
  std::string_view name;
  std::string_view in;
  // An owning string, because most expected values are built at run time.
  std::string want;
};

// The rows fix how many replacement characters a bad sequence yields. A correct but truncated
// start gives one, while a second byte outside the range its lead allows ends the subpart at the
// lead, so overlong forms, surrogates and values above U+10FFFF give one per byte. In "truncated
// then valid", F0 9F is a correct start, C3 cannot continue it, so F0 9F becomes one U+FFFD and C3
// A9 decodes normally.
TEST(Utf8Lossy, MaximalSubpartsTable) {
  const LossyCase cases[] = {
      {"ascii", "abc", "abc"},
      {"valid multibyte", "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80",
       "\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + kFffd + "b"},
      {"two continuations", "\x80\xBF", kFffd + kFffd},
      {"truncated 2-byte at end", "a\xC3", "a" + kFffd},
      {"truncated 3-byte",
       "\xE4\xB8"
       "x",
       kFffd + "x"},
      {"truncated 4-byte", "\xF0\x9F\x98", kFffd},
      {"truncated then valid", "\xF0\x9F\xC3\xA9", kFffd + "\xC3\xA9"},
      {"overlong 2-byte", "\xC0\xAF", kFffd + kFffd},
      {"overlong 3-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
      {"overlong 4-byte", "\xF0\x80\x80\xAF", kFffd + kFffd + kFffd + kFffd},
      {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
      {"surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", kFffd + kFffd + kFffd + kFffd + kFffd + kFffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"F5 lead", "\xF5\x80", kFffd + kFffd},
      {"FF byte", "\xFF", kFffd},
      // The standard example: 61 F1 80 80 E1 80 C2 62 80 63 80 BF 64
      {"unicode sample", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
       "a" + kFffd + kFffd + kFffd + "b" + kFffd + "c" + kFffd + kFffd + "d"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.want) << c.name;
    // c.in == c.want holds only for rows whose input is already valid, which ties is_valid_utf8 to
    // decoding.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.want) << c.name;
    // repair_utf8 works in place, so it gets a copy of the input.
    std::string fixed(c.in);
    repair_utf8(fixed);
    EXPECT_EQ(fixed, c.want) << c.name;
    EXPECT_TRUE(is_valid_utf8(c.want)) << c.name;
  }
}

// Only a tail that a later piece could still complete is held back. "two of 3-byte" cuts at 1
// because E2 82 lacks one byte. "ill-formed second byte" returns 3 because E0 needs A0..BF next,
// so no later byte can fix it. "lead after ill-formed" holds only the final lead.
TEST(Utf8, CompletePrefixTable) {
  struct Case {
    std::string_view name;
    std::string_view in;
    std::size_t want;
  };
  const Case cases[] = {
      {"empty", "", 0},
      {"ascii", "ab", 2},
      {"whole 2-byte", "a\xC3\xA9", 3},
      {"lead of 2-byte", "a\xC3", 1},
      {"two of 3-byte", "a\xE2\x82", 1},
      {"three of 4-byte", "a\xF0\x9F\x98", 1},
      {"whole 4-byte", "\xF0\x9F\x98\x80", 4},
      {"lone continuation", "a\x80", 2},
      {"ill-formed second byte", "a\xE0\x80", 3},
      {"never a lead", "a\xC0", 2},
      {"F5 lead", "a\xF5", 2},
      {"lead after ill-formed", "\xFF\xE2", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(complete_utf8_prefix(c.in), c.want) << c.name;
}

// Decoding a stream piece by piece, holding back the incomplete end of each, gives the same
// text as decoding it whole, wherever the pieces are cut.
TEST(Utf8, CompletePrefixDecodesLikeTheWhole) {
  // The third input chains four sequences from the lossy table: truncated then valid, overlong,
  // surrogate and out of range.
  const std::string_view inputs[] = {
      "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!",
      "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
      "\xF0\x9F\xC3\xA9\xE0\x80\xAF\xED\xA0\x80\xF4\x90\x80\x80",
  };
  for (std::string_view in : inputs) {
    // i runs up to in.size() inclusive, so cuts before the first byte and after the last are both
    // tried.
    for (std::size_t i = 0; i <= in.size(); ++i) {
      std::string_view first = in.substr(0, i);
      const std::size_t cut = complete_utf8_prefix(first);
      // held joins the withheld tail of the first piece to the rest, as a streaming decoder would
      // before decoding the next piece.
      const std::string held = std::string(first.substr(cut)) + std::string(in.substr(i));
      EXPECT_EQ(decode_utf8_lossy(first.substr(0, cut)) + decode_utf8_lossy(held),
                decode_utf8_lossy(in))
          << "cut at " << i;
    }
  }
}

// A long ASCII run takes the eight-byte fast path in validation. 777 is not a multiple of eight,
// so the bad byte sits inside a word the fast check rejects, and the byte loop must find it. C1
// can never lead a sequence, so it becomes one U+FFFD.
TEST(Utf8Lossy, LongAsciiRunsWithInvalidByteFarIn) {
  std::string in(1000, 'x');
  in[777] = '\xC1';
  std::string want(in);
  want.replace(777, 1, kFffd);
  EXPECT_FALSE(is_valid_utf8(in));
  EXPECT_EQ(decode_utf8_lossy(in), want);
}

TEST(Utf8, DecodeAndEncodeRoundTrip) {
  // The first and last code point of each encoded length from one to four bytes, so every branch
  // of append_utf8 is crossed.
  const char32_t cps[] = {0x0, 0x7F, 0x80, 0x7FF, 0x800, 0xFFFF, 0x10000, 0x10FFFF};
  for (char32_t cp : cps) {
    std::string s = encode_utf8(cp);
    Utf8Char c = decode_utf8_char(s);
    EXPECT_TRUE(c.valid);
    EXPECT_EQ(c.cp, cp);
    EXPECT_EQ(c.len, s.size());
    // The "ab" prefix makes decode_last_utf8_char walk back over the continuation bytes instead of
    // starting at offset 0.
    Utf8Char last = decode_last_utf8_char("ab" + s);
    EXPECT_EQ(last.cp, cp);
    EXPECT_EQ(last.len, s.size());
  }
  // Surrogates and values above U+10FFFF are replaced before encoding, so they come out as U+FFFD.
  EXPECT_EQ(encode_utf8(0xD800), kFffd);
  EXPECT_EQ(encode_utf8(0x110000), kFffd);
}

TEST(Utf8, DecodeLastOfIllFormedTail) {
  // E4 B8 is a valid start cut short, so the final character spans both bytes.
  Utf8Char a = decode_last_utf8_char("x\xE4\xB8");  // truncated 3-byte char
  EXPECT_FALSE(a.valid);
  EXPECT_EQ(a.len, 2u);
  // The stray 80 after a whole two-byte character is a subpart on its own.
  Utf8Char b = decode_last_utf8_char("\xC3\xA9\x80");  // stray continuation after é
  EXPECT_FALSE(b.valid);
  EXPECT_EQ(b.len, 1u);
  // The backward walk stops three bytes back, and decoding forward from there splits the run into
  // single bytes, so the last subpart has length 1.
  Utf8Char c = decode_last_utf8_char("\x80\x80\x80\x80\x80");
  EXPECT_FALSE(c.valid);
  EXPECT_EQ(c.len, 1u);
}

// offset() is the text size minus the bytes remaining. The 0xFF byte is one character, yielding
// U+FFFD at offset 3, so the next character starts at 4.
TEST(Utf8, CodePointsIterationWithOffsets) {
  std::string s = "a\xC3\xA9\xFF\xE4\xB8\xAD";
  CodePoints cps(s);
  std::u32string got;
  std::vector<std::size_t> offsets;
  // Iterators compare by remaining size only, so end() matches once every byte is consumed.
  for (auto it = cps.begin(); it != cps.end(); ++it) {
    got.push_back(*it);
    offsets.push_back(cps.offset(it));
  }
  EXPECT_EQ(got, (std::u32string{U'a', U'\u00E9', kReplacementChar, U'\u4E2D'}));
  EXPECT_EQ(offsets, (std::vector<std::size_t>{0, 1, 3, 4}));
  EXPECT_EQ(to_code_points(s), got);
  // Re-encoding the decoded code points must equal the lossy repair of the original bytes.
  EXPECT_EQ(from_code_points(got), decode_utf8_lossy(s));
  EXPECT_EQ(char_count(s), 4u);
}

struct TruncateCase {
  std::string_view in;
  std::size_t n;
  std::string_view want;
};

// Limits 2 and 3 fall inside the three-byte character, so the cut backs off to 1, and 4 is exactly
// its end. A limit past the length returns the text unchanged.
TEST(Utf8, TruncateToBytesTable) {
  // "a中b": 中 is three bytes at offsets 1..3.
  const TruncateCase cases[] = {
      {"a\xE4\xB8\xAD"
       "b",
       0, ""},
      {"a\xE4\xB8\xAD"
       "b",
       1, "a"},
      {"a\xE4\xB8\xAD"
       "b",
       2, "a"},
      {"a\xE4\xB8\xAD"
       "b",
       3, "a"},
      {"a\xE4\xB8\xAD"
       "b",
       4, "a\xE4\xB8\xAD"},
      {"a\xE4\xB8\xAD"
       "b",
       5,
       "a\xE4\xB8\xAD"
       "b"},
      {"a\xE4\xB8\xAD"
       "b",
       100,
       "a\xE4\xB8\xAD"
       "b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(truncate_to_bytes(c.in, c.n), c.want) << c.n;
  }
}

TEST(Utf8, TruncateToChars) {
  // A limit of two characters keeps the ASCII letter and all three bytes of the next character.
  EXPECT_EQ(truncate_to_chars("a\xE4\xB8\xAD"
                              "b",
                              2),
            "a\xE4\xB8\xAD");
  EXPECT_EQ(truncate_to_chars("ab", 5), "ab");
  EXPECT_EQ(truncate_to_chars("ab", 0), "");
}

}  // namespace
}  // namespace ovrin::text
