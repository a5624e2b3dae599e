/*
 * Table-driven tests for GlobPattern. Each match row compiles a pattern and checks matches()
 * against a path, with braces off by default or turned on through GlobOptions. An error table
 * checks that malformed patterns fail with an exact GlobError kind and byte position, and a last
 * test fixes the message text for three of those errors. Every row asserts that compilation
 * succeeded before it calls matches(), so a pattern that does not compile ends its test at that
 * row.
 */
#include "platform/fs/glob.hpp"

#include <gtest/gtest.h>

#include <string>

namespace ovrin::fs {
namespace {

// One row: the pattern, the path handed to matches(), and whether it should match.
struct MatchCase {
  const char* pattern;
  const char* path;
  bool expected;
};

TEST(GlobPatternTest, MatchTable) {
  // Rows are grouped by feature, and each failing row pins one boundary. For example, "*a*a*a"
  // rejects "aaab" because the pattern must end on an 'a', and "lib*.so" rejects "lib.so.1"
  // because '*' cannot absorb the trailing ".1" and still end on ".so".
  const MatchCase cases[] = {
      // '?' is one character, never '/'; UTF-8 characters count as one
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a/c", false},
      {"?", "\xC3\xA9", true},  // é
      {"??", "\xC3\xA9", false},
      {"?.txt", "\xE2\x82\xAC.txt", true},  // €
      // '*' within one component, including an empty run and a leading dot
      {"*.rs", "main.rs", true},
      {"*.rs", ".rs", true},
      {"*.rs", "main.rsx", false},
      {"*.rs", "src/main.rs", false},
      {"*", ".hidden", true},
      {".*", ".hidden", true},
      {"src/*", "src/a", true},
      {"src/*", "src/a/b", false},
      {"a*b*c", "aXXbYYc", true},
      {"a*b*c", "abc", true},
      {"a*b*c", "aXbY", false},
      {"*a*a*a", "aaaa", true},
      {"*a*a*a", "aaab", false},
      {"lib*.so", "libz.so", true},
      {"lib*.so", "lib.so.1", false},
      // "**" is any number of whole components, none included
      {"**/*.rs", "a.rs", true},
      {"**/*.rs", "x/y/a.rs", true},
      {"**/*.rs", "x/a.txt", false},
      {"src/**", "src", true},
      {"src/**", "src/a/b", true},
      {"src/**", "srcx", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/x/b/c", false},
      {"**/a/**/b", "x/a/a/y/b", true},
      {"**", "anything/at/all", true},
      // sets and ranges, negation, ']' and '-' as members, non-ASCII ranges
      {"[abc]x", "bx", true},
      {"[abc]x", "dx", false},
      {"[a-c]", "b", true},
      {"[a-c]", "d", false},
      {"[!a-c]", "d", true},
      {"[!a-c]", "b", false},
      {"[]a]", "]", true},
      {"[!]]", "]", false},
      {"[a-]", "-", true},
      {"[\xCE\xB1-\xCF\x89]", "\xCE\xB2", true},  // [α-ω] and β
      {"[\xCE\xB1-\xCF\x89]", "b", false},
      {"[!a]", "\xC3\xA9", true},
      {"x[!a]y", "x\xC3\xA9y", true},
      // braces are literal by default; case matters; backslash is an ordinary character
      {"*.{ts,tsx}", "a.{ts,tsx}", true},
      {"*.{ts,tsx}", "a.ts", false},
      {"*.RS", "a.rs", false},
      {"a\\b", "a\\b", true},
      // absolute patterns match absolute paths only; empty components do not count
      {"/usr/*", "/usr/include", true},
      {"/usr/*", "usr/include", false},
      {"usr/*", "/usr/include", false},
      {"a//b", "a/b", true},
      {"a/b", "a//b/", true},
  };
  // ASSERT rather than EXPECT, because the next line dereferences the result and would read a
  // value that is not there; the streamed text names the pattern and its error.
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern);
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error().message();
    EXPECT_EQ(g->matches(c.path), c.expected) << c.pattern << " vs " << c.path;
  }
}

struct BraceCase {
  const char* pattern;
  const char* path;
  bool expected;
};

// The same matcher with brace alternatives expanded. Nesting, an empty alternative ("{,x}y"
// accepts "y") and a comma inside a set, which is a member and not a separator, are all covered,
// and the literal text "a.{ts,tsx}" no longer matches.
TEST(GlobPatternTest, BraceAlternativesWhenEnabled) {
  const BraceCase cases[] = {
      {"*.{ts,tsx}", "a.ts", true},
      {"*.{ts,tsx}", "a.tsx", true},
      {"*.{ts,tsx}", "a.js", false},
      {"*.{ts,tsx}", "a.{ts,tsx}", false},
      {"{a,b{c,d}}", "bd", true},
      {"{a,b{c,d}}", "b", false},
      {"{,x}y", "y", true},
      {"{,x}y", "xy", true},
      {"{[,],z}", ",", true},  // a comma inside a set is a member
      {"{[,],z}", "z", true},
      {"src/{a,b}/*.rs", "src/b/m.rs", true},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern, GlobOptions{.braces = true});
    ASSERT_TRUE(g.has_value()) << c.pattern << ": " << g.error().message();
    EXPECT_EQ(g->matches(c.path), c.expected) << c.pattern << " vs " << c.path;
  }
}

// braces picks the option for that row, and pos is the byte offset expected in the error. It is
// counted in the pattern as written, even after brace expansion: in "x/{a,[b}" the '[' sits at
// index 5.
struct ErrorCase {
  const char* pattern;
  bool braces;
  GlobErrorKind kind;
  std::size_t pos;
};

// The last row has eleven "{a,b}" groups of five bytes each, so its expected position 50 is where
// the eleventh group's '{' starts.
TEST(GlobPatternTest, ErrorTable) {
  const ErrorCase cases[] = {
      {"[abc", false, GlobErrorKind::kUnclosedSet, 0},
      {"src/[", false, GlobErrorKind::kUnclosedSet, 4},
      {"[]", false, GlobErrorKind::kUnclosedSet, 0},
      {"[!]", false, GlobErrorKind::kUnclosedSet, 0},
      {"x[z-a]", false, GlobErrorKind::kInvalidRange, 2},
      {"a**", false, GlobErrorKind::kInvalidRecursive, 1},
      {"**a", false, GlobErrorKind::kInvalidRecursive, 0},
      {"a/***/b", false, GlobErrorKind::kInvalidRecursive, 2},
      {"x/**.rs", false, GlobErrorKind::kInvalidRecursive, 2},
      {"*.{ts,tsx", true, GlobErrorKind::kUnclosedBrace, 2},
      {"a}", true, GlobErrorKind::kUnmatchedBrace, 1},
      {"x/{a,[b}", true, GlobErrorKind::kUnclosedSet, 5},  // position in the original text
      {"{a,b**}", true, GlobErrorKind::kInvalidRecursive, 4},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", true,
       GlobErrorKind::kTooManyAlternatives, 50},
  };
  for (const auto& c : cases) {
    auto g = GlobPattern::compile(c.pattern, GlobOptions{.braces = c.braces});
    // A row that unexpectedly compiles stops here, before error() is read from a successful
    // result.
    ASSERT_FALSE(g.has_value()) << c.pattern;
    // GlobError is compared whole, so both the kind and the position must agree.
    EXPECT_EQ(g.error(), (GlobError{c.kind, c.pos})) << c.pattern << ": " << g.error().message();
  }
  // Without the option, braces are plain characters and compile.
  EXPECT_TRUE(GlobPattern::compile("*.{ts,tsx").has_value());
  EXPECT_TRUE(GlobPattern::compile("a}").has_value());
}

// The position is where the offending construct starts. In "[b-a]" that is 1, the 'b' that opens
// the range, not the '[' at 0; in "a**" it is 1, where the '**' begins.
TEST(GlobPatternTest, ErrorMessagesNameTheProblemAndPosition) {
  EXPECT_EQ(GlobPattern::compile("src/[").error().message(), "unclosed '[' at position 4");
  EXPECT_EQ(GlobPattern::compile("a**").error().message(),
            "'**' must be a whole path component at position 1");
  EXPECT_EQ(GlobPattern::compile("[b-a]").error().message(),
            "invalid character range at position 1");
}

}  // namespace
}  // namespace ovrin::fs
