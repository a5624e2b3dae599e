#include "core/mcp/transport/http_common.hpp"

#include <utility>

#include "core/mcp/transport/transport.hpp"
#include "platform/http/charset.hpp"
#include "platform/http/client.hpp"
#include "platform/http/status.hpp"

namespace ovrin::code {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

void put_header(http::Headers& headers, std::string name, std::string value) {
  for (http::Header& h : headers) {
    if (same_name(h.name, name)) {
      h = {std::move(name), std::move(value)};
      return;
    }
  }
  headers.push_back({std::move(name), std::move(value)});
}

}  // namespace

HttpTransportFactory default_http_transport_factory() {
  return []() -> Result<std::shared_ptr<http::Transport>, http::Error> {
    http::ClientOptions options;
    options.proxy = std::nullopt;
    options.connect_timeout = std::chrono::milliseconds(0);
    auto client = http::Client::create(std::move(options));
    if (!client) return unexpected(std::move(client.error()));
    return std::shared_ptr<http::Transport>(std::move(*client));
  };
}

http::Request McpHttpClient::prepare(http::Request request) const {
  http::Headers headers = default_headers;
  for (http::Header& h : request.headers) put_header(headers, std::move(h.name), std::move(h.value));
  request.headers = std::move(headers);
  request.timeout = time_limit.value_or(std::chrono::milliseconds(0));
  return request;
}

Result<McpHttpClient, GeneralError> build_http_client(
    const HttpTransportFactory& factory, std::optional<std::chrono::milliseconds> time_limit,
    http::Headers default_headers, std::string_view failure) {
  auto transport = factory();
  if (!transport) {
    return unexpected(GeneralError(std::string(failure), http_cause(transport.error())));
  }
  return McpHttpClient{std::move(*transport), std::move(default_headers), time_limit};
}

bool is_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) !=
                           std::string_view::npos;
    if (!token) return false;
  }
  return true;
}

bool is_visible_ascii(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

bool is_sendable_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c == 0x7F)) return false;
  }
  return true;
}

http::Headers mcp_header_set(const std::map<std::string, std::string>& configured) {
  http::Headers headers = {{"Content-Type", "application/json"}};
  for (const auto& [name, value] : configured) {
    if (is_header_name(name) && is_sendable_value(value)) put_header(headers, name, value);
  }
  return headers;
}

std::string trim_trailing_slashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string status_text(uint16_t status) {
  return std::to_string(status) + " " +
         std::string(http::status_reason_phrase(status).value_or("<unknown status code>"));
}

GeneralError http_status_error(const http::ResponseHead& answer, std::string body) {
  return GeneralError("MCP server returned HTTP " + status_text(answer.status) + ": " +
                      http::decode_body_text(answer.header("Content-Type"), std::move(body)));
}

GeneralError http_cause(const http::Error& e) { return GeneralError(e.message()); }

rt::Task<Result<std::string, GeneralError>> read_body(http::BodyStream body, std::size_t limit) {
  std::string out;
  while (true) {
    auto chunk = co_await body.next();
    if (!chunk) co_return unexpected(http_cause(chunk.error()));
    if (!*chunk) co_return out;
    if (out.size() + (*chunk)->size() > limit) {
      co_return unexpected(GeneralError("body over " + std::to_string(limit >> 20) + " MiB"));
    }
    out += **chunk;
  }
}

}  // namespace ovrin::code
