/*
 * Turns errno values into IoError values and renders them as the system's description plus the
 * number, with the path in front when one is set.
 */
#include "platform/base/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace ovrin {

std::string os_error_description(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in `buf`.
  const char* s = strerror_r(code, buf, sizeof buf);
  // A null result falls back to a fixed text instead of building a string from a null pointer.
  return s ? std::string(s) : std::string("Unknown error");
}

// Reads errno as it is now, so it must directly follow the failing system call.
IoError IoError::last(std::string_view path) { return from_code(errno, path); }

IoError IoError::from_code(int code, std::string_view path) {
  return IoError{code, std::string(path)};
}

std::string IoError::message() const {
  return os_error_description(code) + " (os error " + std::to_string(code) + ")";
}

std::string IoError::message_with_path() const {
  if (path.empty()) return message();
  return path + ": " + message();
}

bool IoError::is_not_found() const { return code == ENOENT; }
bool IoError::is_already_exists() const { return code == EEXIST; }
bool IoError::is_permission_denied() const { return code == EACCES || code == EPERM; }

std::string to_string(const IoError& e) { return e.message(); }

}  // namespace ovrin
