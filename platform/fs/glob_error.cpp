/*
 * Turns a GlobError into readable text. The switch picks a fixed phrase for the kind, and the byte
 * position is appended after it, so kUnclosedSet at 4 reads "unclosed '[' at position 4".
 * to_string only forwards to message().
 */
#include "platform/fs/glob_error.hpp"

namespace ovrin::fs {

std::string GlobError::message() const {
  // Starts empty, so a kind outside the listed enumerators still yields " at position N".
  const char* what = "";
  switch (kind) {
    case GlobErrorKind::kUnclosedSet: what = "unclosed '['"; break;
    case GlobErrorKind::kInvalidRange: what = "invalid character range"; break;
    case GlobErrorKind::kInvalidRecursive:
      what = "'**' must be a whole path component";
      break;
    case GlobErrorKind::kUnclosedBrace: what = "unclosed '{'"; break;
    case GlobErrorKind::kUnmatchedBrace: what = "unmatched '}'"; break;
    case GlobErrorKind::kTooManyAlternatives: what = "too many brace alternatives"; break;
    case GlobErrorKind::kTrailingEscape: what = "trailing '\\'"; break;
  }
  return std::string(what) + " at position " + std::to_string(pos);
}

std::string to_string(const GlobError& e) { return e.message(); }

}  // namespace ovrin::fs
