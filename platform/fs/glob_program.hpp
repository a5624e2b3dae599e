// Compiled form shared by glob patterns and ignore rules: a pattern is a list of path
// components, each a small token program with a shape for the common cases ("name",
// "*.ext", "prefix*"), so that matching needs no regex and no allocation. Internal to
// platform/fs. Immutable once built; safe to share between threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/fs/glob_error.hpp"

namespace ovrin::fs::detail {

// One bracket expression. ASCII members live in a bitmap, the rest in ranges.
struct CharSet {
  std::uint64_t ascii[2] = {0, 0};
  std::vector<std::pair<char32_t, char32_t>> ranges;
  bool negated = false;

  void add(char32_t lo, char32_t hi);
  bool contains(char32_t c) const;
};

enum class TokenKind : std::uint8_t { kLiteral, kAnyChar, kStar, kSet };

struct Token {
  TokenKind kind;
  std::uint32_t a = 0;  // literal: offset into Segment::text; set: index into Segment::sets
  std::uint32_t b = 0;  // literal: length
};

enum class SegmentShape : std::uint8_t {
  kExact,      // plain name: text
  kAny,        // "*"
  kSuffix,     // "*" + text
  kPrefix,     // text + "*"
  kGeneric,    // anything else within one component
  kRecursive,  // "**": zero or more whole components
};

struct Segment {
  SegmentShape shape = SegmentShape::kExact;
  std::string text;  // the bytes of all literal tokens, in order
  std::vector<Token> tokens;
  std::vector<CharSet> sets;

  // `component` is one non-empty path component (no '/').
  bool matches(std::string_view component) const;
};

enum class Syntax {
  kGlob,       // no escapes; "**" must be a whole component; "a/**" also matches "a"
  kGitignore,  // backslash escapes; other runs of '*' act as one; "a/**" needs something below
};

struct Program {
  bool absolute = false;  // the text began with '/'
  bool dir_only = false;  // the text ended with '/'
  std::vector<Segment> segments;

  // Matches a whole path, component by component; empty components ("a//b") are skipped.
  // An absolute program only matches absolute paths and a relative one only relative paths.
  bool matches_path(std::string_view path) const;
};

// Error positions are byte offsets in `text`.
Result<Program, GlobError> compile_program(std::string_view text, Syntax syntax);

// Component-level match of `segments` against `path` (relative, '/'-separated).
bool match_components(const std::vector<Segment>& segments, std::string_view path);

}  // namespace ovrin::fs::detail
