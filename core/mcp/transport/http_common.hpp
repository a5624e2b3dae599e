// What the two HTTP transports and the OAuth token request share: the HTTP client with its
// default headers and total time limit, the header rules, the status texts and bounded body
// reads. Plain values and pure functions; the client is shared between tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/error.hpp"
#include "platform/http/transport.hpp"

namespace ovrin::code {

// Makes the HTTP transport under an MCP client: no proxy, no redirects, no limit of its own.
using HttpTransportFactory =
    std::function<Result<std::shared_ptr<http::Transport>, http::Error>()>;
HttpTransportFactory default_http_transport_factory();

// An HTTP client with default headers (sent unless the request names the same header) and a
// total limit per exchange, body included.
struct McpHttpClient {
  std::shared_ptr<http::Transport> transport;
  http::Headers default_headers;
  std::optional<std::chrono::milliseconds> time_limit;

  http::Request prepare(http::Request request) const;
};

// Fails with "Failed to build HTTP client" (the builder's failure as cause) unless the caller
// words it otherwise.
Result<McpHttpClient, GeneralError> build_http_client(
    const HttpTransportFactory& factory, std::optional<std::chrono::milliseconds> time_limit,
    http::Headers default_headers, std::string_view failure = "Failed to build HTTP client");

// "Content-Type: application/json" first, then each configured header with a valid name and a
// value of visible characters or tabs; a later name replaces an earlier one, in any case.
http::Headers mcp_header_set(const std::map<std::string, std::string>& configured);

bool is_header_name(std::string_view name);
// Every byte a tab or 0x20..0x7E.
bool is_visible_ascii(std::string_view value);
// Every byte a tab, or at least 0x20 and not 0x7F.
bool is_sendable_value(std::string_view value);

std::string trim_trailing_slashes(std::string url);
// "404 Not Found", "599 <unknown status code>".
std::string status_text(uint16_t status);
// "MCP server returned HTTP {}: {}", the body decoded as the answer's charset says.
GeneralError http_status_error(const http::ResponseHead& answer, std::string body);
// The cause of an HTTP failure, safe to show.
GeneralError http_cause(const http::Error& e);

// The whole body, failing once it holds more than `limit` bytes.
rt::Task<Result<std::string, GeneralError>> read_body(http::BodyStream body, std::size_t limit);

}  // namespace ovrin::code
