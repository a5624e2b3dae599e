/*
 * Checks parse() and the pull Reader against exact outcomes: every syntax error message with its
 * line and column, the error category, the nesting limit, and the EOF error raised at each cut of
 * a valid document. The value tests check that numbers keep their U64, I64 or F64 kind, that
 * escapes and raw UTF-8 decode to the expected bytes, and that duplicate keys keep the later value
 * with keys written in sorted order. The last two tests drive Reader by hand: pulling keys and
 * elements in order, skipping a subtree, and confirming that skip_value rejects the same faults a
 * full read would.
 */
#include "platform/json/reader.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "platform/json/writer.hpp"

namespace ovrin::json {
namespace {

// Folds both outcomes into one comparable string: "ok: " plus the written value on success, or the
// error text with its place, so a single EXPECT_EQ covers either.
std::string parse_error(std::string_view text) {
  auto r = parse(text);
  if (r) return "ok: " + to_string(*r);
  return r.error().to_string();
}

TEST(ReaderSyntax, EveryMessageWithItsPlace) {
  struct Case {
    std::string text;
    const char* error;
  };
  // A column is the 1-based position of the offending byte, so "@" is at column 1, and an EOF
  // error carries the number of bytes on its line (3 for "   "). A raw newline inside a string is
  // placed at column 0 of the next line.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("ab\)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"[nul]", "expected ident at line 1 column 5"},
      {"@", "expected value at line 1 column 1"},
      {"[1,}", "expected value at line 1 column 4"},
      {"[,1]", "expected value at line 1 column 2"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"[1e400]", "number out of range at line 1 column 6"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("\uDC00")", "invalid unicode code point at line 1 column 7"},
      {"\"a\xFF\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xC0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 3"},
      {"\"a\nb\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 "
       "column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"("\uD800")", "lone leading surrogate in hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800\n")", "lone leading surrogate in hex escape at line 1 column 9"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"1 2", "trailing characters at line 1 column 3"},
      {R"("\u12G4")", "unexpected end of hex escape at line 1 column 6"},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5"},
      {"[\n  1,\n  @]", "expected value at line 3 column 3"},
      {"{\r\n\"a\":\r\n}", "expected value at line 3 column 1"},
  };
  // Streams the input text so a failing case can be identified.
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(ReaderSyntax, ErrorCategories) {
  // A truncated text ("[1") is Eof; a wrong byte ("[1}") is Syntax.
  EXPECT_EQ(parse("[1").error().category, Error::Category::Eof);
  EXPECT_EQ(parse("[1}").error().category, Error::Category::Syntax);
}

TEST(ReaderSyntax, NestingLimitCountsTheOutermostContainer) {
  // Builds `depth` nested containers around `inner`; each object level opens as {"k": so the next
  // level is that key's value.
  auto nested = [](int depth, char open, char close, std::string_view inner) {
    std::string s;
    for (int i = 0; i < depth; ++i)
      s += open == '{' ? std::string("{\"k\":") : std::string(1, open);
    s += inner;
    for (int i = 0; i < depth; ++i) s += close;
    return s;
  };
  // 127 arrays is exactly kMaxDepth. In the next check the 128th '[' goes one level too deep and
  // is reported at its own column, 128.
  EXPECT_TRUE(parse(nested(127, '[', ']', "")));
  EXPECT_EQ(parse_error(nested(128, '[', ']', "")),
            "recursion limit exceeded at line 1 column 128");
  // 126 objects plus the inner [] make 127 containers and pass; 127 objects plus [] make 128 and
  // fail.
  EXPECT_TRUE(parse(nested(126, '{', '}', "[]")));
  EXPECT_EQ(parse(nested(127, '{', '}', "[]")).error().message, "recursion limit exceeded");
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_EQ(parse(std::string(100000, '[')).error().message, "recursion limit exceeded");
}

// Every proper prefix of a document that is a container ends early.
TEST(ReaderSyntax, EveryCutOfADocumentEndsWithAnEofError) {
  // Covers every token kind, including escapes, a surrogate pair, a negative exponent and empty
  // containers.
  const std::string doc =
      R"({"a": [1, -2.5e3, "x\"y\u00e9\ud83d\ude00", true, false, null, {}], "b": {"c": []}})";
  ASSERT_TRUE(parse(doc));
  // The document is a single line, so each cut of length n must report its EOF error at column n,
  // the end of the cut text.
  for (size_t n = 0; n < doc.size(); ++n) {
    auto r = parse(std::string_view(doc).substr(0, n));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().category, Error::Category::Eof) << n << ": " << r.error().to_string();
    EXPECT_EQ(r.error().column, n) << n;
  }
}

TEST(ReaderValues, NumbersKeepTheirKind) {
  struct Case {
    const char* text;
    Value value;
  };
  // 2^64 exceeds UINT64_MAX and -2^63-1 lies below INT64_MIN, so both become F64. "2.0" must equal
  // Value(2.0) and not Value(2), since Value equality compares kinds. "1e-400" underflows to 0.0
  // without error, unlike "1e400".
  const Case cases[] = {
      {"0", Value(0)},
      {"18446744073709551615", Value(UINT64_MAX)},
      {"18446744073709551616", Value(18446744073709551616.0)},
      {"-9223372036854775808", Value(INT64_MIN)},
      {"-9223372036854775809", Value(-9223372036854775809.0)},
      {"-1", Value(-1)},
      {"1.5", Value(1.5)},
      {"1E2", Value(100.0)},
      {"2.0", Value(2.0)},
      {"1e-400", Value(0.0)},
      {"123456789012345678901234567890", Value(1.2345678901234568e29)},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.value) << c.text;
  }
  // "-0" is the float negative zero, so it is written back with its sign.
  auto z = parse("-0");
  ASSERT_TRUE(z && z->is_f64());
  EXPECT_TRUE(std::signbit(z->as_f64()));
  EXPECT_EQ(to_string(*z), "-0.0");
}

TEST(ReaderValues, StringsAreDecoded) {
  struct Case {
    const char* text;
    std::string value;
  };
  const Case cases[] = {
      {R"("plain")", "plain"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u20AC")", "\xC3\xA9\xE2\x82\xAC"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {"\"\xF0\x9F\x98\x80 raw\"", "\xF0\x9F\x98\x80 raw"},
      {R"("a\u0000b")", std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(r->as_string(), c.value) << c.text;
  }
}

TEST(ReaderValues, ObjectsKeepTheLaterDuplicateAndSortKeys) {
  // "x" appears twice: the later {"y": 2} replaces 1, and the writer puts "b" before "x" because
  // object members are ordered by key.
  auto r = parse(R"( {"x": 1, "b": [], "x": {"y": 2}} )");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_string(*r), R"({"b":[],"x":{"y":2}})");
}

TEST(ReaderValues, WhitespaceAroundTokens) {
  // Space, tab, CR and LF are all accepted before, between and after tokens.
  auto r = parse(" \t\r\n[ 1 , { \"a\" : null } ]\n\n ");
  ASSERT_TRUE(r);
  EXPECT_EQ(to_string(*r), R"([1,{"a":null}])");
}

TEST(Reader, PullsTokensInOrder) {
  // "name" is decoded with an escape, "list" is read element by element, and "skip" exercises
  // skip_value on a nested object.
  Reader in(R"({"name": "n\u0041", "list": [1, "two"], "skip": {"deep": [[]]}})");
  ASSERT_TRUE(in.begin_object());
  std::string_view key;
  std::string name;
  std::vector<std::string> seen;
  while (in.next_key(key)) {
    seen.emplace_back(key);
    if (key == "name") {
      ASSERT_TRUE(in.read_string(name));
    } else if (key == "list") {
      ASSERT_TRUE(in.begin_array());
      Number n;
      ASSERT_TRUE(in.next_element());
      ASSERT_TRUE(in.read_number(n));
      EXPECT_EQ(n.u, 1u);
      ASSERT_TRUE(in.next_element());
      std::string_view two;
      ASSERT_TRUE(in.read_string_view(two));
      EXPECT_EQ(two, "two");
      // next_element returns false at ']' after consuming it, and the reader is not in a failed
      // state.
      EXPECT_FALSE(in.next_element());
    } else {
      ASSERT_TRUE(in.skip_value());
    }
  }
  // next_key also returns false on an error, so the loop ending counts as success only while
  // failed() stays false.
  ASSERT_FALSE(in.failed()) << in.error().to_string();
  // The object is closed, so only whitespace may remain.
  EXPECT_TRUE(in.finish());
  EXPECT_EQ(name, "nA");
  EXPECT_EQ(seen, (std::vector<std::string>{"name", "list", "skip"}));
}

TEST(Reader, SkippingChecksWhatItSkips) {
  // Each text holds one fault inside the skipped value: a bad escape, a truncated ident, a number
  // out of range and an unclosed array.
  for (const char* text : {R"([1, "a\q"])", R"({"a": tru})", "[1e400]", "[[[]]"}) {
    Reader in(text);
    EXPECT_FALSE(in.skip_value()) << text;
    EXPECT_TRUE(in.failed());
  }
}

}  // namespace
}  // namespace ovrin::json
