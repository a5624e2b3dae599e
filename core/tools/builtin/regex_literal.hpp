// required_literal: a piece of text that every match of a regular expression contains, found
// from the expression's text, so that a search can look for that text with a plain substring
// search and hand only the lines that hold it to the regex engine. Conservative: whatever it
// cannot read with certainty ends a piece or gives no answer. Pure function; thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ovrin::code {

struct RequiredLiteral {
  // The bytes; lower-cased ASCII when `ascii_fold` is set.
  std::string text;
  // The expression may match case-insensitively: compare with ASCII letters lower-cased. Such
  // a literal holds no 'k' or 's', whose case-fold sets reach beyond ASCII.
  bool ascii_fold = false;
};

// The longest run of characters that every match holds, when it is at least `min_length`
// bytes long; nothing for a top-level alternation, \Q...\E, or when no run is long enough.
// `expr` must be a valid expression.
std::optional<RequiredLiteral> required_literal(std::string_view expr, std::size_t min_length);

}  // namespace ovrin::code
