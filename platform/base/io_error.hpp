// IoError: an operating-system error as a value. Its display text is the system's description
// followed by the number, "No such file or directory (os error 2)", optionally with the path
// the operation was about. Plain value type.
#pragma once

#include <string>
#include <string_view>

namespace ovrin {

struct IoError {
  int code = 0;      // the errno value
  std::string path;  // what the operation was about; empty when there is no single path

  // From the current errno.
  static IoError last(std::string_view path = {});
  static IoError from_code(int code, std::string_view path = {});

  // "<strerror text> (os error N)".
  std::string message() const;
  // message(), preceded by "<path>: " when a path is present.
  std::string message_with_path() const;

  bool is_not_found() const;
  bool is_already_exists() const;
  bool is_permission_denied() const;

  bool operator==(const IoError&) const = default;
};

// The system's description of an errno value, e.g. "No such file or directory".
std::string os_error_description(int code);

// Same as IoError::message().
std::string to_string(const IoError& e);

}  // namespace ovrin
