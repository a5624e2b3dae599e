/*
 * Sends one Anthropic messages request, either whole or streamed, and turns the reply into an
 * LlmResponse or a channel of StreamEvent items. Each call builds one Exchange and hands the retry
 * loop a lambda that runs an attempt against it. post_attempt and stream_attempt sort each HTTP
 * reply into success, retryable or fatal. The whole reply is parsed and stamped with metadata. A
 * streamed reply with a good head is handed to feed_stream, which pushes body bytes through an
 * AnthropicStreamProcessor into a bounded channel whose receiver is returned.
 */
#include "core/llm/anthropic.hpp"

#include <limits>
#include <utility>

#include <fmt/format.h>

#include "core/llm/anthropic_request.hpp"
#include "core/llm/request_text.hpp"
#include "core/records/anthropic.hpp"
#include "core/records/telemetry.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {

namespace {

// Target for stream read errors and the debug dump of whole replies.
constexpr std::string_view kLogTarget = "ovrin_code_core::llm::anthropic";

using Clock = std::chrono::steady_clock;

// Only non-retryable statuses end here. The masked URL goes into the text, never the raw one.
// status_display adds the reason phrase, as in "401 Unauthorized".
GeneralError anthropic_api_error(std::string_view masked_url, uint16_t status, std::string_view body) {
  return GeneralError(
      fmt::format("Anthropic API error at {} ({}): {}", masked_url, status_display(status), body));
}

// The inputs of one request, built once and lent to every attempt.
struct Exchange {
  // Shared handle, so every attempt goes through the same transport.
  HttpClientHandle http;
  std::string url;
  // Computed once and reused by error messages and the response metadata.
  std::string masked_url;
  http::Headers headers;
  std::string body;  // JSON text
  // Borrowed from the client's retry_config, so the client must outlive the Exchange and every
  // attempt.
  const RetryConfig* retry = nullptr;
  std::optional<rt::CancellationToken> cancel;  // streamed calls only
};

// Everything one call sends, made once and lent to every attempt.
Exchange exchange(const AnthropicClient& client, std::span<const Message> messages,
                  const std::optional<std::string>& system, std::span<const ToolDefinition> tools,
                  std::optional<ToolChoice> tool_choice, bool stream) {
  Exchange ex;
  ex.http = client.http;
  ex.url = client.messages_url();
  // Masking happens once per call rather than once per attempt or per error.
  ex.masked_url = http::mask_url(ex.url);
  ex.headers = client.request_headers();
  // Serialized once; a retried attempt resends exactly the same bytes.
  ex.body = client.write_request_body(messages, system, tools, tool_choice, stream);
  ex.retry = &client.retry_config;
  return ex;
}

// A transport failure is fatal here and is never retried; only HTTP statuses the retry config
// accepts are.
rt::Task<AttemptOutcome<std::string>> post_attempt(const Exchange& ex) {
  auto reply = co_await ex.http->post(ex.url, ex.headers, ex.body);
  AttemptOutcome<std::string> out;
  if (!reply) {
    out = AttemptFatal{std::move(reply).error()};
    co_return out;
  }
  uint16_t status = effective_status(reply->status);
  if (is_success_status(status)) {
    out = AttemptSuccess<std::string>{std::move(reply->body)};
  } else if (ex.retry->is_retryable_status(status)) {
    // This path has no Retry-After: the loop waits its own backoff.
    out = AttemptRetryable{status, std::move(reply->body), std::nullopt};
  } else {
    // reply->body is still intact here because only the success and retryable branches move it.
    out = AttemptFatal{anthropic_api_error(ex.masked_url, status, reply->body)};
  }
  co_return out;
}

// Like post_attempt, but the transport also gets the cancel token. A failing status reads
// error_body and the Retry-After header instead of a body.
rt::Task<AttemptOutcome<StreamingHttpResponse>> stream_attempt(const Exchange& ex) {
  auto reply = co_await ex.http->post_streaming(ex.url, ex.headers, ex.body, ex.cancel);
  AttemptOutcome<StreamingHttpResponse> out;
  if (!reply) {
    // The transport's text only; its cause stays behind.
    out = AttemptFatal{GeneralError(
        fmt::format("Failed to send streaming request: {}", reply.error().short_form()))};
    co_return out;
  }
  uint16_t status = effective_status(reply->status);
  if (is_success_status(status)) {
    out = AttemptSuccess<StreamingHttpResponse>{std::move(reply).value()};
    co_return out;
  }
  std::optional<std::string_view> header;
  // The view points into reply, which lives until the co_return, so parse_retry_after sees valid
  // text.
  if (reply->retry_after) header = *reply->retry_after;
  if (ex.retry->is_retryable_status(status)) {
    // A parsed Retry-After lets the retry loop use the provider's wait instead of its own backoff.
    out = AttemptRetryable{status, std::move(reply->error_body), parse_retry_after(header)};
  } else {
    out = AttemptFatal{anthropic_api_error(ex.masked_url, status, reply->error_body)};
  }
  co_return out;
}

// Reads the body into the processor and the processor's items into the channel. A read error
// or a body without "message_stop" ends the channel without Done; a consumer that went away
// ends the task, and dropping the body stops the transfer.
rt::Task<void> feed_stream(AnthropicStreamProcessor processor, ByteStream body,
                           rt::mpsc::Sender<StreamEvent> events) {
  // Filled by the processor for each chunk, then moved to the channel and cleared so it can be
  // reused for the next chunk.
  std::vector<StreamEvent> items;
  for (;;) {
    auto chunk = co_await body.next();
    if (!chunk) {
      // A cancelled call is no fault of the stream.
      if (chunk.error().kind != http::ErrorKind::cancelled) {
        OVRIN_ERROR(kLogTarget, "Stream error: {}", chunk.error().message());
      }
      co_return;
    }
    // An empty chunk means the body ended; without "message_stop" the processor never produced
    // Done.
    if (!*chunk) co_return;
    processor.feed(**chunk, Clock::now(), items);
    if (!items.empty()) {
      // Awaiting the send lets a full channel hold back further reads of the body.
      auto sent = co_await events.send_many(std::move(items));
      // A failed send means the receiver is gone; returning drops the body and with it the
      // transfer.
      if (!sent) co_return;
      items.clear();
    }
    if (processor.finished()) co_return;  // nothing follows Done
  }
}

}  // namespace

AnthropicClient AnthropicClient::create(std::string api_key, std::string model,
                                        HttpClientHandle http) {
  AnthropicClient c;
  c.api_key = std::move(api_key);
  c.model = std::move(model);
  // A null handle falls back to a client of its own.
  c.http = http ? std::move(http) : default_http_client();
  return c;
}

// Rvalue-qualified so it chains on a temporary, as in create(...).with_base_url(...).
AnthropicClient AnthropicClient::with_base_url(std::string_view url) && {
  base_url = normalize_llm_base_url(url);
  return std::move(*this);
}

AnthropicClient AnthropicClient::with_http(HttpClientHandle client) && {
  http = std::move(client);
  return std::move(*this);
}

std::string AnthropicClient::messages_url() const {
  std::string url = base_url;
  url += kMessagesPath;
  return url;
}

http::Headers AnthropicClient::request_headers() const {
  return {{"x-api-key", api_key},
          {"anthropic-version", std::string(kApiVersion)},
          {"anthropic-beta", std::string(kBetaFeatures)}};
}

std::string AnthropicClient::write_request_body(std::span<const Message> messages,
                                                const std::optional<std::string>& system,
                                                std::span<const ToolDefinition> tools,
                                                std::optional<ToolChoice> tool_choice,
                                                bool stream) const {
  AnthropicRequestSettings settings;
  settings.model = model;
  settings.max_tokens = max_tokens;
  settings.temperature = temperature;
  settings.thinking_budget = thinking_budget;
  settings.stream = stream;
  settings.tool_choice = tool_choice;
  // The provider refuses an output limit that leaves no room beyond the thinking budget.
  if (thinking_budget && max_tokens <= *thinking_budget) {
    // Example: max_tokens 8192 with budget 10000 sends 18192; with budget 8192, equality also
    // triggers and sends 16384.
    uint64_t sum = *thinking_budget + max_tokens;
    // Unsigned wrap-around makes the sum smaller than max_tokens, so an overflow saturates at the
    // largest uint64_t.
    settings.max_tokens = sum < max_tokens ? std::numeric_limits<uint64_t>::max() : sum;
  }
  std::optional<std::string_view> system_text;
  // Borrows the caller's string; the view only needs to live through the write below.
  if (system) system_text = *system;
  return write_anthropic_request_body(messages, system_text, tools, settings);
}

json::Value AnthropicClient::build_request_body(std::span<const Message> messages,
                                                const std::optional<std::string>& system,
                                                std::span<const ToolDefinition> tools,
                                                std::optional<ToolChoice> tool_choice) const {
  // Parsed from the same text the calls send, so the value matches the wire body field for field.
  return request_body_value(write_request_body(messages, system, tools, tool_choice, false));
}

rt::Task<Result<LlmResponse, GeneralError>> AnthropicClient::complete(
    std::span<const Message> messages, std::optional<std::string> system,
    std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice) const {
  // Taken before any attempt, so duration_ms includes retries and their waits.
  const Clock::time_point start = Clock::now();
  Exchange ex = exchange(*this, messages, system, tools, tool_choice, false);

  // Captures ex by reference. This is sound because ex lives in this coroutine frame and the retry
  // loop is awaited before the frame ends.
  auto attempt = [&ex] { return post_attempt(ex); };
  auto text = co_await with_retry<std::string>(retry_config, attempt, retry_env);
  if (!text) co_return unexpected(std::move(text).error());

  // A parse failure keeps the JSON error as the cause beneath the general message.
  auto reply = AnthropicResponse::from_json_str(*text);
  if (!reply) {
    co_return unexpected(GeneralError("Failed to parse Anthropic response",
                                      GeneralError::from_json(std::move(reply).error())));
  }
  OVRIN_DEBUG(kLogTarget, "Anthropic response: {}", debug_string(*reply));

  LlmResponse response = anthropic_response_to_llm(*reply);
  response.meta->provider = provider_name;
  response.meta->request_model = model;
  response.meta->request_url = ex.masked_url;
  response.meta->duration_ms = whole_millis(Clock::now() - start);
  // Reported only for replies that parsed; failed calls record no usage.
  record_llm_usage(response.usage.prompt_tokens, response.usage.completion_tokens,
                   response.usage.total_tokens, response.stop_reason);
  co_return response;
}

rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>>
AnthropicClient::complete_streaming(std::span<const Message> messages,
                                    std::optional<std::string> system,
                                    std::span<const ToolDefinition> tools,
                                    std::optional<ToolChoice> tool_choice,
                                    std::optional<rt::CancellationToken> cancel) const {
  // Passed to the processor, so first_token_ms and the duration count from before the first
  // attempt.
  const Clock::time_point start = Clock::now();
  Exchange ex = exchange(*this, messages, system, tools, tool_choice, true);
  // Set after exchange() because only the streamed path carries a token.
  ex.cancel = cancel;

  auto attempt = [&ex] { return stream_attempt(ex); };
  // Unlike with_retry, this loop also ends when the token fires, including while it waits between
  // attempts.
  auto reply = co_await with_retry_until_cancelled<StreamingHttpResponse>(retry_config, attempt,
                                                                          retry_env, cancel);
  if (!reply) co_return unexpected(std::move(reply).error());

  auto channel = rt::mpsc::channel<StreamEvent>(kStreamChannelCapacity);
  // The masked URL ends up in the Done response's request_url.
  AnthropicStreamProcessor processor(provider_name, model, ex.masked_url, start);
  spawn_stream_feeder(
      feed_stream(std::move(processor), std::move(reply->byte_stream), channel.first),
      channel.first, std::move(cancel));
  // Dropping this receiver makes the feeder's next send fail, which ends feed_stream.
  co_return std::move(channel.second);
}

}  // namespace ovrin::code
