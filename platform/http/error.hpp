// The error of an HTTP exchange that produced no usable response: what kind of failure it was
// and the transport's own description. Never holds header values, bodies or unmasked URLs, so
// it is safe to show and to log. Plain value type.
#pragma once

#include <string>
#include <string_view>

namespace ovrin::http {

enum class ErrorKind {
  invalid_request,  // refused before sending: URL, method, header or proxy not acceptable
  connect,          // name resolution, proxy or TCP connection failed
  tls,              // TLS handshake or certificate verification failed
  timeout,          // the connect or overall time limit ran out
  transfer,         // the connection failed or closed early while sending or receiving
  protocol,         // what the peer sent is not valid HTTP (or not a valid event stream)
  cancelled,        // the caller cancelled, or the reader of a streamed body went away
  internal,         // the HTTP library failed unexpectedly (out of memory, bad state)
  redirect,         // more redirects in a row than allowed, or one to a scheme not allowed
  body_too_large,   // the (decoded) body went past the client's limit
};

struct Error {
  ErrorKind kind = ErrorKind::internal;
  std::string detail;

  // "<kind text>: <detail>", or the kind text alone when there is no detail.
  std::string message() const;
  bool operator==(const Error&) const = default;
};

// "invalid request", "connection failed", "TLS failure", "timed out", "transfer failed",
// "invalid response", "cancelled", "HTTP client failure", "redirect not followed",
// "response body too large".
std::string_view to_string(ErrorKind kind);

}  // namespace ovrin::http
