#include "platform/http/message.hpp"

#include "platform/http/mask_url.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::http {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// RFC 9110 tchar.
bool is_token_char(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

Error invalid(std::string detail) { return Error{ErrorKind::invalid_request, std::move(detail)}; }

}  // namespace

std::optional<std::string_view> find_header(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

Result<void, Error> validate_header(std::string_view name, std::string_view value) {
  if (!is_token(name)) {
    return unexpected(invalid("invalid header name " + text::debug_quoted(name)));
  }
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return unexpected(invalid("invalid value for header " + std::string(name) +
                                ": it contains CR, LF or NUL"));
    }
  }
  return {};
}

Result<void, Error> validate_request(const Request& request) {
  if (!is_token(request.method)) {
    return unexpected(invalid("invalid method " + text::debug_quoted(request.method)));
  }
  const std::string_view url = request.url;
  const std::size_t colon = url.find("://");
  const std::string_view scheme = colon == std::string_view::npos ? "" : url.substr(0, colon);
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return unexpected(invalid("not an http or https URL: " + text::debug_quoted(mask_url(url))));
  }
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) {
      return unexpected(invalid("URL contains a control character or space: " +
                                text::debug_quoted(mask_url(url))));
    }
  }
  for (const Header& h : request.headers) OVRIN_TRY(validate_header(h.name, h.value));
  return {};
}

namespace {

struct Reason {
  uint16_t status;
  std::string_view phrase;
};

constexpr Reason kReasons[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Payload Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

}  // namespace

std::optional<std::string_view> status_reason_phrase(std::uint16_t status) {
  for (const Reason& r : kReasons) {
    if (r.status == status) return r.phrase;
  }
  return std::nullopt;
}

std::string status_display(std::uint16_t status) {
  std::string out = std::to_string(status);
  out += ' ';
  out += status_reason_phrase(status).value_or("<unknown status code>");
  return out;
}

}  // namespace ovrin::http
