// The error of a failed JSON reading or writing: what went wrong and, for text input, where.
// Plain value type.
#pragma once

#include <cstddef>
#include <string>

namespace ovrin::json {

struct Error {
  enum class Category { Syntax, Data, Eof };

  Category category = Category::Data;
  std::string message;
  // Place in the text: line from 1, column in bytes within the line. Line 0 means no place,
  // as for errors found in an in-memory value.
  size_t line = 0, column = 0;

  // The message, followed by " at line L column C" when the error has a place.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

}  // namespace ovrin::json
