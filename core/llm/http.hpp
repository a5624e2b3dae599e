// The transport of the provider clients: a JSON body (its text) posted to a provider and its reply read
// whole or as a stream of byte chunks, the status rule every request path applies, and the
// request headers they share. HttpClient implementations are shared between tasks and threads
// and allow any number of concurrent calls; the free functions are pure.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/error.hpp"
#include "core/records/llm_response.hpp"
#include "platform/base/result.hpp"
#include "platform/http/body_stream.hpp"
#include "platform/http/message.hpp"
#include "platform/http/transport.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

inline constexpr std::string_view kLlmHttpLogTarget = "ovrin_code_core::llm::http";

// How long a provider may send nothing before its request fails, when nothing else is set.
inline constexpr std::chrono::milliseconds kProviderIdleTimeout{300'000};

struct HttpResponse {
  uint16_t status = 0;  // as received
  std::string body;     // decoded as the reply's charset says (UTF-8 by default), lossily
};

// The body of a streamed reply as it arrives: byte chunks, then the end. A transfer that breaks
// off yields one error item before the end, so a cut body never looks complete. Dropping the
// stream stops the transfer.
using ByteStream = http::BodyStream;

// A stream that has already ended (the body of an error reply, read into error_body).
ByteStream empty_byte_stream();

struct StreamingHttpResponse {
  uint16_t status = 0;                           // as received
  std::optional<std::string> retry_after;        // present only when visible ASCII and tabs
  std::string error_body;                        // non-2xx: the whole body (empty if unreadable)
  ByteStream byte_stream = empty_byte_stream();  // 2xx: the body; otherwise empty
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;

  // POSTs `body`, a compact JSON text, with the given headers (in order) plus the JSON content
  // type and reads the whole reply. Every status is a reply; transport failures are errors
  // ("Failed to send request to <masked url>" with the cause).
  virtual rt::Task<Result<HttpResponse, GeneralError>> post(std::string url, http::Headers headers,
                                                            std::string body) = 0;

  // As post(), returning at the reply head; a 2xx body follows through byte_stream, any other
  // is read whole into error_body. Failure text: "Failed to send streaming request to <url>".
  // Cancelling `cancel`, before the head or while the body flows, stops the transfer and
  // closes its connection; without one only dropping the body stream stops it.
  virtual rt::Task<Result<StreamingHttpResponse, GeneralError>> post_streaming(
      std::string url, http::Headers headers, std::string body,
      std::optional<rt::CancellationToken> cancel = std::nullopt) = 0;
};

using HttpClientHandle = std::shared_ptr<HttpClient>;

// HttpClient over an http::Transport (the real client, or a fake in tests). Requests are
// checked before they reach the transport, so a header value with CR, LF or NUL (an API key
// pasted with its line break) fails the call without anything being sent. Every request,
// streamed or not, fails once the provider has sent nothing for `idle_timeout` (zero: never):
// a transport error whose cause reads "no data from the provider for 300 s".
class DefaultHttpClient final : public HttpClient {
 public:
  explicit DefaultHttpClient(std::shared_ptr<http::Transport> transport,
                             std::chrono::milliseconds idle_timeout = kProviderIdleTimeout);

  rt::Task<Result<HttpResponse, GeneralError>> post(std::string url, http::Headers headers,
                                                    std::string body) override;
  rt::Task<Result<StreamingHttpResponse, GeneralError>> post_streaming(
      std::string url, http::Headers headers, std::string body,
      std::optional<rt::CancellationToken> cancel = std::nullopt) override;

  const std::shared_ptr<http::Transport>& transport() const { return transport_; }
  std::chrono::milliseconds idle_timeout() const { return idle_timeout_; }

 private:
  std::shared_ptr<http::Transport> transport_;
  std::chrono::milliseconds idle_timeout_;
};

// A new DefaultHttpClient over the process's one provider transport, an http::Client made on
// first use and shared by every such client, so an agent made for a short task finds its
// provider's connection open: no overall timeout, the given idle deadline (each request's own),
// no proxy whatever the environment says, redirects never followed. A client that cannot be
// built is a fatal fault ("failed to build default HTTP client").
HttpClientHandle default_http_client(std::chrono::milliseconds idle_timeout = kProviderIdleTimeout);

// --- The status rule ---

// A status outside 100..999 counts as 500.
uint16_t effective_status(uint16_t status);
// 200..299 after effective_status().
bool is_success_status(uint16_t status);
using http::status_display;
using http::status_reason_phrase;

// --- Request headers ---

// The one header of the OpenAI-compatible family: "Authorization: Bearer <key>". The value is
// checked only when the request is sent, so a bad key fails that call, not client creation.
http::Headers bearer_auth_headers(std::string_view api_key);

// The "retry-after" header of a reply when its value is only visible ASCII (32..126) and tabs.
std::optional<std::string> retry_after_header(const http::ResponseHead& head);

// --- Feeding a stream channel ---

// Starts `feed`, the task that reads a streamed body into a channel, detached. When the
// receiving end of `events` (a copy of the feed's own sender) goes away, or `cancel` is
// cancelled, the task is aborted at its current wait, which drops its body stream and so stops
// the transfer at once, even while the provider sends nothing.
void spawn_stream_feeder(rt::Task<void> feed, rt::mpsc::Sender<StreamEvent> events,
                         std::optional<rt::CancellationToken> cancel = std::nullopt);

}  // namespace ovrin::code
