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

bool url_has_space_or_control(std::string_view url) {
  for (char c : url) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return true;
  }
  return false;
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
  if (url_has_space_or_control(url)) {
    return unexpected(invalid("URL contains a control character or space: " +
                              text::debug_quoted(mask_url(url))));
  }
  for (const Header& h : request.headers) OVRIN_TRY(validate_header(h.name, h.value));
  return {};
}

}  // namespace ovrin::http
