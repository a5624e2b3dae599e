/*
 * Formats parse errors and runs a fresh reader over each text.
 */
#include "platform/hcl/parser.hpp"

#include "platform/hcl/reader.hpp"

namespace ovrin::hcl {

std::string ParseError::to_string() const {
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// A new Reader per call keeps no state between calls.
Result<Body, ParseError> parse(std::string_view text) { return detail::Reader(text).run(); }

}  // namespace ovrin::hcl
