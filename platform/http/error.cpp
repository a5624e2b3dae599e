/*
 * Turns an ErrorKind into its fixed text and builds the message shown for an Error.
 */
#include "platform/http/error.hpp"

namespace ovrin::http {

std::string_view to_string(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::invalid_request:
      return "invalid request";
    case ErrorKind::connect:
      return "connection failed";
    case ErrorKind::tls:
      return "TLS failure";
    case ErrorKind::timeout:
      return "timed out";
    case ErrorKind::transfer:
      return "transfer failed";
    case ErrorKind::protocol:
      return "invalid response";
    case ErrorKind::cancelled:
      return "cancelled";
    case ErrorKind::internal:
      return "HTTP client failure";
    case ErrorKind::redirect:
      return "redirect not followed";
    case ErrorKind::body_too_large:
      return "response body too large";
  }
  // Reached only for a value outside the enumerators, such as a cast integer, and gives the same
  // text as internal.
  return "HTTP client failure";
}

std::string Error::message() const {
  std::string out(to_string(kind));
  // With an empty detail there is no trailing ": ", so the message is the kind text alone.
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  return out;
}

}  // namespace ovrin::http
