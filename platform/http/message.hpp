// The values of an HTTP exchange: headers, the request, the response head and a whole
// response, plus the checks a request passes before anything is sent (no CR, LF or NUL can
// reach the wire through a header, the method or the URL). Plain value types; the functions
// are pure and safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/http/error.hpp"
#include "platform/http/status.hpp"

namespace ovrin::http {

struct Header {
  std::string name;
  std::string value;
  bool operator==(const Header&) const = default;
};
using Headers = std::vector<Header>;

// The value of the first header named `name` (compared without regard to ASCII case).
std::optional<std::string_view> find_header(const Headers& headers, std::string_view name);

struct Request {
  std::string method = "GET";
  std::string url;      // http:// or https://
  Headers headers;      // sent in this order
  std::string body;     // sent when non-empty, or always for POST, PUT and PATCH
  // Override the client's limits for this request (zero as in ClientOptions).
  std::optional<std::chrono::milliseconds> connect_timeout;
  std::optional<std::chrono::milliseconds> timeout;  // the whole exchange, body included
  std::optional<std::chrono::milliseconds> idle_timeout;  // longest wait for the next byte
};

struct ResponseHead {
  std::uint16_t status = 0;
  // As received, in order; values trimmed of surrounding white space and decoded lossily as
  // UTF-8. Only the final response's headers (not those of 1xx or proxy CONNECT replies).
  Headers headers;

  std::optional<std::string_view> header(std::string_view name) const {
    return find_header(headers, name);
  }
};

struct Response : ResponseHead {
  std::string body;  // the bytes as received (content decoding is left to the caller)
};

// A header the client may send: the name a non-empty HTTP token, the value free of CR, LF
// and NUL. The error names the header but never shows its value (it may be a credential).
Result<void, Error> validate_header(std::string_view name, std::string_view value);

// Whether `url` holds a space, a control byte or DEL: any of them would end a request line
// early or start a line of its own.
bool url_has_space_or_control(std::string_view url);

// The method a token, the URL an http or https URL without control characters or spaces,
// and every header valid.
Result<void, Error> validate_request(const Request& request);

}  // namespace ovrin::http
