// GlobError: why a glob pattern was rejected, with the byte position in the pattern text.
// Plain value type.
#pragma once

#include <cstddef>
#include <string>

namespace ovrin::fs {

enum class GlobErrorKind {
  kUnclosedSet,          // '[' without its ']'
  kInvalidRange,         // a range whose end comes before its start, such as "z-a"
  kInvalidRecursive,     // "**" that is not a whole path component
  kUnclosedBrace,        // '{' without its '}' (brace alternatives only)
  kUnmatchedBrace,       // '}' without an opening '{' (brace alternatives only)
  kTooManyAlternatives,  // the braces expand to more patterns than the limit
  kTrailingEscape,       // a backslash at the very end (ignore-file syntax only)
};

struct GlobError {
  GlobErrorKind kind;
  std::size_t pos = 0;  // byte offset in the pattern text

  // E.g. "unclosed '[' at position 4".
  std::string message() const;

  bool operator==(const GlobError&) const = default;
};

std::string to_string(const GlobError& e);

}  // namespace ovrin::fs
