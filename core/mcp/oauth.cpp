#include "core/mcp/oauth.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>
#include <utility>

#include "core/mcp/transport/transport.hpp"
#include "platform/http/charset.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/json/codec.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Letters, digits and * - . _ pass unchanged, a space becomes '+', and every other byte becomes
// %XX in upper-case hex, one escape per UTF-8 byte. For example, "a b/c" becomes "a+b%2Fc".
void append_form_encoded(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : value) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// The host of an http(s) URL, without brackets, port or credentials.
std::string_view url_host(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (!rest.empty() && rest.front() == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.find(':'));
}

// A dotted-decimal IPv4 literal in 127.0.0.0/8. inet_pton takes only four decimal parts, none
// over 255 and none with a leading zero, so any other spelling (a name starting "127.", octal,
// hex, fewer parts) is not taken for the loopback. A NUL would cut the text short unseen.
bool loopback_ipv4(std::string_view host) {
  char buf[INET_ADDRSTRLEN];
  if (host.size() >= sizeof buf || host.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, host.data(), host.size());
  buf[host.size()] = '\0';
  in_addr addr{};
  if (::inet_pton(AF_INET, buf, &addr) != 1) return false;
  // s_addr is in network byte order, so its first byte is the first dotted part.
  return reinterpret_cast<const unsigned char*>(&addr.s_addr)[0] == 127;
}

bool loopback_host(std::string_view host) {
  // "localhost" is matched case-insensitively, but IPv6 only in the exact spelling "::1"; other
  // spellings of the same address are not treated as loopback.
  return text::ascii_iequals(host, "localhost") || host == "::1" || loopback_ipv4(host);
}

bool https_or_loopback(std::string_view url) {
  // Only the first 8 bytes are compared, case-insensitively; substr makes a shorter URL simply
  // fail the comparison. Invalid UTF-8 never passes through the https branch.
  if (text::is_valid_utf8(url) && text::ascii_iequals(url.substr(0, 8), "https://")) return true;
  return loopback_host(url_host(url));
}

}  // namespace

// Scopes are joined with single spaces before encoding, so {"read","write"} is sent as
// "scope=read+write". A missing secret is sent as an empty client_secret.
std::string client_credentials_form(const OAuthConfig& oauth) {
  std::string scope;
  for (std::size_t i = 0; i < oauth.scopes.size(); ++i) {
    if (i > 0) scope += ' ';
    scope += oauth.scopes[i];
  }
  std::string out = "grant_type=client_credentials&client_id=";
  append_form_encoded(out, oauth.client_id);
  out += "&client_secret=";
  append_form_encoded(out, oauth.client_secret.value_or(""));
  out += "&scope=";
  append_form_encoded(out, scope);
  return out;
}

rt::Task<Result<TokenResponse, GeneralError>> request_client_credentials_token(
    OAuthConfig oauth, uint64_t timeout_secs, HttpTransportFactory http) {
  const std::string shown = http::mask_url(oauth.token_url);
  // The scheme is checked before the client is built, so a refused URL causes no network activity.
  if (!https_or_loopback(oauth.token_url)) {
    co_return unexpected(GeneralError("OAuth token_url must use https: " + shown));
  }
  // Without a request limit, the exchange has no client-side time bound.
  std::optional<std::chrono::milliseconds> limit;
  if (auto l = request_limit(timeout_secs)) {
    limit = std::chrono::duration_cast<std::chrono::milliseconds>(*l);
  }
  auto client =
      build_http_client(http, limit, {}, "Failed to build HTTP client for OAuth token exchange");
  if (!client) co_return unexpected(std::move(client.error()));
  http::Request post;
  post.method = "POST";
  post.url = oauth.token_url;
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  post.body = client_credentials_form(oauth);
  http::Request prepared = client->prepare(std::move(post));
  rt::CancellationToken token;
  // This token is never cancelled, so the wait is bounded only by the client's limit.
  auto answer = co_await client->transport->stream(std::move(prepared), token);
  if (!answer) {
    co_return unexpected(GeneralError("OAuth token request to " + shown + " failed",
                                      http_cause(answer.error())));
  }
  // Bounded like every other body a server sends us.
  auto body = co_await read_body(std::move(answer->body), kMaxMcpMessageBytes);
  // A status outside 200..299 is reported ahead of a body read failure, and the quoted text stays
  // empty when the body could not be read.
  if (answer->status < 200 || answer->status > 299) {
    std::string text;
    if (body) text = http::decode_body_text(answer->header("Content-Type"), std::move(*body));
    co_return unexpected(GeneralError("OAuth token exchange failed at " + shown + " (HTTP " +
                                      status_text(answer->status) + "): " + text));
  }
  if (!body) {
    co_return unexpected(GeneralError("Failed to parse OAuth token response", std::move(body.error())));
  }
  auto reply = json::from_str<TokenResponse>(*body);
  if (!reply) {
    co_return unexpected(GeneralError("Failed to parse OAuth token response",
                                      GeneralError::from_json(std::move(reply.error()))));
  }
  co_return std::move(*reply);
}

rt::Task<Result<http::Header, GeneralError>> resolve_oauth_header(OAuthConfig oauth,
                                                                 uint64_t timeout_secs,
                                                                 HttpTransportFactory http) {
  std::string token;
  // A configured token takes precedence: no request is made, and the timeout and transport factory
  // go unused.
  if (oauth.access_token) {
    token = *oauth.access_token;
  } else {
    auto reply = co_await request_client_credentials_token(std::move(oauth), timeout_secs,
                                                           std::move(http));
    if (!reply) co_return unexpected(std::move(reply.error()));
    token = std::move(reply->access_token);
  }
  std::string value = "Bearer " + token;
  // An empty token or one that would break the header line is refused, and the error text does not
  // quote the token.
  if (token.empty() || !is_sendable_value(value)) {
    co_return unexpected(GeneralError("OAuth access token is not a valid header value"));
  }
  http::Header header{"Authorization", std::move(value)};
  co_return header;
}

}  // namespace ovrin::code
