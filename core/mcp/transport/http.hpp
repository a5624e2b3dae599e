// The two HTTP transports. HTTP+SSE: requests and notifications are POSTed to "{base}/message"
// and each reply is the body of its POST; a listener keeps "{base}/sse" open for what the
// server sends on its own, reconnecting after 500 ms, doubling to 30 s. Streamable HTTP: every
// message is POSTed to the endpoint, a reply comes as JSON or as an event stream, the server's
// session id travels in "Mcp-Session-Id" and closing DELETEs the session; its listener's GET
// stream ends for good on a status outside 200..299. Event streams are read by
// http::SseReader, events capped at 16 MiB. Releasing a transport stops its listener. URLs in
// error texts and log records are masked (user info and query values).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/mcp/transport/http_common.hpp"
#include "core/mcp/transport/transport.hpp"

namespace ovrin::code {

inline constexpr std::string_view kHttpSseLogTarget = "ovrin_code_core::mcp::transport::http_sse";
inline constexpr std::string_view kStreamableLogTarget =
    "ovrin_code_core::mcp::transport::streamable_http";

// How a listener waits between attempts; tests pass one that records the delays.
using ListenerSleep = std::function<rt::Task<void>(std::chrono::milliseconds)>;
ListenerSleep real_sleep();

struct HttpServerTarget {
  std::string url;
  std::map<std::string, std::string> headers;  // the bearer header already merged in
  uint64_t timeout_secs = 60;                  // each exchange's total limit; 0 acts as 1
};

struct HttpTransportServices {
  HttpTransportFactory http = default_http_transport_factory();
  ListenerSleep sleep = real_sleep();
};

// Builds the client, probes "{base}/health" (any answer passes; a failure is a debug record)
// and starts the listener.
rt::Task<Result<McpTransportHandle, GeneralError>> connect_http_sse_transport(
    HttpServerTarget target, HttpTransportServices services);

Result<McpTransportHandle, GeneralError> connect_streamable_http_transport(
    HttpServerTarget target, HttpTransportServices services);

}  // namespace ovrin::code
