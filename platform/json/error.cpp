/*
 * Formats an error as its message, adding line and column only when line is nonzero.
 */
#include "platform/json/error.hpp"

namespace ovrin::json {

std::string Error::to_string() const {
  if (line == 0) return message;
  std::string out = message;
  out += " at line ";
  out += std::to_string(line);
  out += " column ";
  out += std::to_string(column);
  return out;
}

}  // namespace ovrin::json
