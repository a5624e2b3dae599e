/*
 * Implements the OpenAI-compatible client and its stream processor. Each call builds one request
 * body, URL, masked URL and bearer headers, then passes a per-attempt lambda to the retry helper.
 * Each attempt sorts the HTTP reply into success, retryable status or fatal error. For a stream,
 * the winning byte stream goes to feed_openai_stream, which runs in a spawned task, feeds chunks
 * through an OpenAiStreamProcessor and sends the events it appends over a bounded channel. The
 * processor gathers text, reasoning, tool calls, usage and ids until "[DONE]" or the body's end;
 * finalize() then builds the one Done and sets ended_, after which feed() and finish() return at
 * once.
 */
#include "core/llm/openai.hpp"

#include <chrono>
#include <cstdio>
#include <utility>

#include "core/llm/openai_request.hpp"
#include "core/records/telemetry.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// The prefix includes the space, so a line such as "data:{...}" with no space fails starts_with
// and is skipped.
constexpr std::string_view kDataPrefix = "data: ";
constexpr std::string_view kDoneMarker = "[DONE]";
// At most this many characters of unparseable trailing text go into the warning that finish()
// logs.
constexpr size_t kTrailingExcerptChars = 400;
// A reply complete at "[DONE]" is drained this long at most, so the connection can be reused.
constexpr std::chrono::seconds kDrainLimit{5};

// What an entry of the tool-call map costs besides its texts.
constexpr size_t kToolCallOverhead = 64;

// The detailed form of an error, as a developer's trace shows it.
std::string detailed_form(const GeneralError& e) {
  // Message first, then, when there is a cause, one indented line per link of the chain, outermost
  // first: "send failed" caused by "dns" caused by "timeout" gives "send failed\n\nCaused by:\n
  // dns\n    timeout".
  std::string out = e.message();
  if (e.cause()) {
    out += "\n\nCaused by:";
    for (const GeneralError* c = e.cause(); c; c = c->cause()) {
      out += "\n    ";
      out += c->message();
    }
  }
  return out;
}

// Uses the masked URL, the same form that goes into meta.request_url; status_display renders the
// code with its text, as in the test's "401 Unauthorized".
GeneralError openai_api_error(std::string_view masked_url, uint16_t status, std::string_view body) {
  return GeneralError(
      fmt::format("OpenAI API error at {} ({}): {}", masked_url, status_display(status), body));
}

// One non-streamed attempt. A transport failure is fatal and is not retried. A success status
// yields the raw body, which complete() parses. A status the retry config accepts becomes
// retryable, keeping its body. Any other status is fatal and carries the provider's body.
rt::Task<AttemptOutcome<std::string>> attempt_complete(HttpClientHandle http, std::string url,
                                                       std::string masked_url,
                                                       http::Headers headers,
                                                       std::string body,
                                                       const RetryConfig& retry) {
  auto reply = co_await http->post(std::move(url), std::move(headers), std::move(body));
  if (!reply) {
    std::string line = "[DEBUG] HTTP error: " + detailed_form(reply.error()) + "\n";
    std::fputs(line.c_str(), stderr);
    co_return AttemptFatal{std::move(reply).error()};
  }
  // Both kinds of attempt sort by the status after effective_status, not the raw one.
  const uint16_t status = effective_status(reply->status);
  if (is_success_status(status)) co_return AttemptSuccess<std::string>{std::move(reply->body)};
  if (retry.is_retryable_status(status)) {
    // No Retry-After value is passed on here, unlike attempt_stream.
    co_return AttemptRetryable{status, std::move(reply->body), std::nullopt};
  }
  co_return AttemptFatal{openai_api_error(masked_url, status, reply->body)};
}

// The same sorting as attempt_complete, but success yields the still-unread byte stream. A
// retryable status carries the parsed Retry-After value, which the e2e test sees as a 2-second
// wait. The cancellation token also goes to the transport.
rt::Task<AttemptOutcome<ByteStream>> attempt_stream(HttpClientHandle http, std::string url,
                                                    std::string masked_url, http::Headers headers,
                                                    std::string body,
                                                    const RetryConfig& retry,
                                                    std::optional<rt::CancellationToken> cancel) {
  auto reply = co_await http->post_streaming(std::move(url), std::move(headers), std::move(body),
                                             std::move(cancel));
  if (!reply) {
    // Only the outer message: the cause is the transport's and adds nothing for the caller.
    co_return AttemptFatal{
        GeneralError("Failed to send streaming request: " + reply.error().short_form())};
  }
  const uint16_t status = effective_status(reply->status);
  if (is_success_status(status)) {
    co_return AttemptSuccess<ByteStream>{std::move(reply->byte_stream)};
  }
  if (retry.is_retryable_status(status)) {
    co_return AttemptRetryable{status, std::move(reply->error_body),
                               parse_retry_after(reply->retry_after)};
  }
  co_return AttemptFatal{openai_api_error(masked_url, status, reply->error_body)};
}

// Reads and discards items until the body ends (an empty item) or a read fails (an error).
rt::Task<void> drain(ByteStream body) {
  for (;;) {
    auto item = co_await body.next();
    if (!item || !*item) co_return;
  }
}

// Bounds drain() by kDrainLimit and throws away the timeout result, so a body still sending after
// 5 seconds is abandoned.
rt::Task<void> drain_for_reuse(ByteStream body) {
  (void)co_await rt::timeout(kDrainLimit, drain(std::move(body)));
}

}  // namespace

// --- Stream processor ---

OpenAiStreamProcessor::OpenAiStreamProcessor(Context context)
    : ctx_(std::move(context)), reader_(ctx_.max_bytes, http::SseFraming::lf_pairs) {
  // A context whose clock was set to null gets the system clock, so elapsed_ms() has a clock to
  // read.
  if (!ctx_.clock) ctx_.clock = time::SystemClock::shared();
}

// Sums the answer text, the reasoning, the tool-call estimate (texts plus kToolCallOverhead per
// entry) and the bytes the reader holds unframed. feed() compares this total with max_bytes.
size_t OpenAiStreamProcessor::kept_bytes() const {
  return text_.size() + reasoning_.size() + tool_bytes_ + reader_.buffered();
}

// Frames the bytes into events_, reusing its storage; count is the number of events this feed
// completed. The events are processed in order. A framing error, or a kept size over max_bytes,
// then fails the stream.
void OpenAiStreamProcessor::feed(std::string_view bytes, std::vector<StreamEvent>& out) {
  if (ended_) return;
  std::size_t count = 0;
  auto framed = reader_.feed_reusing(bytes, events_, count);
  for (std::size_t i = 0; i < count; ++i) {
    const http::SseEvent& event = events_[i];
    process_event(event, out);
    // "[DONE]" ended the stream, so any later events in this batch are dropped.
    if (ended_) return;
  }
  // Events framed before a framing error are still applied, and the error is reported only after
  // them.
  if (!framed) {
    fail(framed.error());
  } else if (kept_bytes() > ctx_.max_bytes) {
    fail(http::Error{http::ErrorKind::protocol,
                     fmt::format("reply larger than {} bytes", ctx_.max_bytes)});
  }
}

// Lines without the "data: " prefix, such as "event:" lines, are skipped. An exact "[DONE]"
// payload finalizes the reply and returns, so later lines of the same event are not read.
void OpenAiStreamProcessor::process_event(const http::SseEvent& event,
                                          std::vector<StreamEvent>& out) {
  for (const std::string& line : event.lines) {
    if (!line.starts_with(kDataPrefix)) continue;
    std::string_view payload = std::string_view(line).substr(kDataPrefix.size());
    if (payload == kDoneMarker) {
      finalize(out);
      return;
    }
    auto chunk = OpenAiStreamChunk::from_json_str(payload);
    if (!chunk) continue;  // not a chunk: skipped, as providers interleave other payloads
    parsed_any_ = true;
    apply_chunk(*chunk, out);
  }
}

// Creates the entry on first use of an index and counts kToolCallOverhead for it. The map keeps
// entries ordered by index, which fixes the order of tool-use blocks in finalize().
OpenAiStreamProcessor::PendingToolCall& OpenAiStreamProcessor::tool_call(uint64_t index) {
  auto [it, inserted] = tool_calls_.try_emplace(index);
  if (inserted) tool_bytes_ += kToolCallOverhead;
  return it->second;
}

// Keeps tool_bytes_ in step when a field is overwritten: a 3-byte id replaced by a 6-byte one adds
// 3. The subtraction comes first, and it cannot wrap because tool_bytes_ already includes the
// field's current size.
void OpenAiStreamProcessor::replace(std::string& field, std::string_view value) {
  tool_bytes_ = tool_bytes_ - field.size() + value.size();
  field.assign(value);
}

// Only the first call sets the value; later text or tool names keep it.
void OpenAiStreamProcessor::mark_first_token() {
  if (!first_token_ms_) first_token_ms_ = elapsed_ms();
}

// Milliseconds since ctx_.start, read on the context's steady clock.
uint64_t OpenAiStreamProcessor::elapsed_ms() const {
  return whole_millis(ctx_.clock->now_steady() - ctx_.start);
}

// merge_stream_text_fragment updates text_ and gives an optional part. A TextDelta goes out only
// when a part is present and send is true, so apply_trailing_response can merge text without
// emitting anything.
void OpenAiStreamProcessor::answer_text(std::string_view fragment, bool send,
                                        std::vector<StreamEvent>& out) {
  auto part = merge_stream_text_fragment(text_, fragment);
  if (part && send) out.emplace_back(StreamEvent::TextDelta{std::move(*part)});
}

// Keeps the first id, model and object seen, while every chunk that carries usage overwrites it,
// so the last usage wins. Only the first choice is read. A full "message" is handled before the
// delta: its tool calls replace entries 0, 1, ... by position.
void OpenAiStreamProcessor::apply_chunk(const OpenAiStreamChunk& chunk,
                                        std::vector<StreamEvent>& out) {
  if (chunk.id && !response_id_) response_id_ = chunk.id;
  if (chunk.model && !response_model_) response_model_ = chunk.model;
  if (chunk.object && !response_object_) response_object_ = chunk.object;
  if (chunk.usage) usage_ = to_token_usage(*chunk.usage);
  if (chunk.choices.empty()) return;

  const OpenAiStreamChoice& choice = chunk.choices.front();
  if (choice.finish_reason) finish_reason_ = choice.finish_reason;
  // Computed first so that a chunk carrying content in both message and delta takes the text from
  // the delta only and does not add it twice.
  const bool delta_has_content = choice.delta && choice.delta->content.has_value();

  if (const auto& m = choice.message) {
    if (m->reasoning_content) reasoning_ += *m->reasoning_content;
    if (!delta_has_content && m->content && !m->content->empty()) {
      mark_first_token();
      answer_text(*m->content, true, out);
    }
    if (m->tool_calls) {
      // Message tool calls carry no index, so their position in the array is the key, overwriting
      // any entry already there.
      uint64_t i = 0;
      for (const OpenAiToolCall& call : *m->tool_calls) {
        PendingToolCall& entry = tool_call(i++);
        replace(entry.id, call.id);
        replace(entry.name, call.function.name);
        replace(entry.arguments, call.function.arguments);
      }
    }
  }

  if (const auto& d = choice.delta) {
    if (d->reasoning_content) reasoning_ += *d->reasoning_content;
    if (d->content) {
      mark_first_token();
      answer_text(*d->content, true, out);
    }
    if (d->tool_calls) {
      for (const OpenAiToolCallDelta& piece : *d->tool_calls) {
        // Pieces are keyed by their own index, so fragments of several calls may interleave.
        PendingToolCall& call = tool_call(piece.index);
        if (piece.id) replace(call.id, *piece.id);
        if (!piece.function) continue;
        // A piece with a name replaces the stored name and emits ToolUseStart with the id known so
        // far; the id may be empty if no piece has carried one yet.
        if (piece.function->name) {
          mark_first_token();
          replace(call.name, *piece.function->name);
          out.emplace_back(StreamEvent::ToolUseStart{call.id, call.name});
        }
        // Arguments are appended, not replaced. Each fragment, even an empty one, is also sent as
        // its own input delta; the e2e test expects "" as the first delta.
        if (piece.function->arguments) {
          call.arguments += *piece.function->arguments;
          tool_bytes_ += piece.function->arguments->size();
          out.emplace_back(StreamEvent::ToolUseInputDelta{*piece.function->arguments});
        }
      }
    }
  }
}

// Handles a body that ends with a plain chat-completion object. Its id, model, object and usage
// overwrite what chunks set. Its content is merged into text_ without a TextDelta. Its tool calls
// are added with keys starting at the map's current size. Nothing is sent here; finish() then
// finalizes the reply.
void OpenAiStreamProcessor::apply_trailing_response(const OpenAiResponse& reply) {
  response_id_ = reply.id;
  response_model_ = reply.model;
  response_object_ = reply.object;
  usage_ = to_token_usage(reply.usage);
  if (reply.choices.empty()) return;
  const OpenAiChoice& choice = reply.choices.front();
  finish_reason_ = choice.finish_reason;
  const OpenAiMessage& m = choice.message;
  if (m.content && !m.content->empty()) {
    mark_first_token();
    std::vector<StreamEvent> unused;
    answer_text(*m.content, false, unused);
  }
  if (m.reasoning_content) reasoning_ += *m.reasoning_content;
  if (m.tool_calls) {
    for (const OpenAiToolCall& call : *m.tool_calls) {
      PendingToolCall& entry = tool_call(tool_calls_.size());
      replace(entry.id, call.id);
      replace(entry.name, call.function.name);
      replace(entry.arguments, call.function.arguments);
    }
  }
}

// Builds the single Done: a text block when any text arrived, then one tool-use block per pending
// call in index order, with arguments parsed by parse_tool_arguments. Then come reasoning, usage,
// the stop reason, and meta timed from ctx_.start. Usage is recorded to telemetry once per
// finalized reply. The buffers are moved out or cleared, then ended_ is set.
void OpenAiStreamProcessor::finalize(std::vector<StreamEvent>& out) {
  LlmResponse reply;
  reply.message.role = "assistant";
  if (!text_.empty()) reply.message.content.emplace_back(TextBlock{text_});
  for (auto& [index, call] : tool_calls_) {
    json::Value input = parse_tool_arguments(call.name, call.arguments);
    reply.message.content.emplace_back(
        ToolUseBlock{std::move(call.id), std::move(call.name), std::move(input)});
  }
  tool_calls_.clear();
  // Reset with the map, so kept_bytes() no longer counts the moved-out calls.
  tool_bytes_ = 0;
  record_llm_usage(
      usage_.prompt_tokens, usage_.completion_tokens, usage_.total_tokens,
      finish_reason_ ? std::optional<std::string_view>(*finish_reason_) : std::nullopt);
  if (!reasoning_.empty()) reply.message.reasoning_content = std::move(reasoning_);
  // Cleared explicitly: a moved-from string has unspecified contents, and a reasoning_ that was
  // empty was never moved.
  reasoning_.clear();
  reply.usage = usage_;
  reply.stop_reason = std::move(finish_reason_);
  finish_reason_.reset();
  LlmResponseMeta meta;
  meta.provider = ctx_.provider;
  meta.request_model = ctx_.model;
  meta.request_url = ctx_.url;
  meta.response_id = response_id_;
  meta.response_model = response_model_;
  meta.response_object = response_object_;
  meta.first_token_ms = first_token_ms_;
  meta.duration_ms = elapsed_ms();
  reply.meta = std::move(meta);
  out.emplace_back(StreamEvent::Done{std::move(reply)});
  ended_ = true;
}

// Bytes the reader still holds without a closing blank line are tried first as a stream chunk,
// then as a full response. If anything parsed at any point, or text or tool calls are pending, the
// reply is finalized with a warning that "[DONE]" was missing. Otherwise only a warning with an
// excerpt is logged.
void OpenAiStreamProcessor::finish(std::vector<StreamEvent>& out) {
  if (ended_) return;
  const std::string rest = reader_.rest();
  reader_.finish();
  const std::string_view trailing = text::trim(rest);
  if (!trailing.empty()) {
    // A provider that answers a streamed request with plain JSON, or whose last event lost
    // its blank line, still gives its answer.
    if (auto chunk = OpenAiStreamChunk::from_json_str(trailing)) {
      parsed_any_ = true;
      apply_chunk(*chunk, out);
    } else if (auto reply = OpenAiResponse::from_json_str(trailing)) {
      parsed_any_ = true;
      apply_trailing_response(*reply);
    }
  }
  if (parsed_any_ || !text_.empty() || !tool_calls_.empty()) {
    OVRIN_LOG(log::Level::Warn, kOpenAiLogTarget)
        .field("provider", ctx_.provider)
        .field("model", ctx_.model)
        .message("OpenAI-compatible stream ended without [DONE]; finalizing buffered response");
    finalize(out);
    return;
  }
  OVRIN_LOG(log::Level::Warn, kOpenAiLogTarget)
      .field("provider", ctx_.provider)
      .field("model", ctx_.model)
      .field("trailing", text::truncate_to_chars(trailing, kTrailingExcerptChars))
      .message("OpenAI-compatible stream ended without any parseable events");
  // No Done follows, but ended_ is set so that feed_openai_stream leaves its loop.
  ended_ = true;
}

// Logs one error line and ends the stream without a Done. A failure after Done, or after an
// earlier failure, is ignored.
void OpenAiStreamProcessor::fail(const http::Error& error) {
  if (ended_) return;
  OVRIN_ERROR(kOpenAiLogTarget, "Stream error: {}", error.message());
  ended_ = true;
}

// Pulls one body item at a time until the processor ends. A read error fails the processor unless
// the call was cancelled, the end of the body calls finish(), and data calls feed(). The events of
// each step go out as one batch.
rt::Task<void> feed_openai_stream(OpenAiStreamProcessor processor, ByteStream body,
                                  rt::mpsc::Sender<StreamEvent> events) {
  std::vector<StreamEvent> out;
  bool body_ended = false;
  while (!processor.ended()) {
    auto item = co_await body.next();
    if (!item) {
      // A cancelled call is no fault of the stream.
      if (item.error().kind != http::ErrorKind::cancelled) processor.fail(item.error());
      co_return;
    }
    // finish() sets ended_ on every path, by finalizing or through the no-events branch, so the
    // loop exits after this step.
    if (!*item) {
      body_ended = true;
      processor.finish(out);
    } else {
      processor.feed(**item, out);
    }
    if (!out.empty()) {
      // A consumer that left ends the task: dropping the body stops the transfer.
      auto sent = co_await events.send_many(std::move(out));
      if (!sent) co_return;
      // Cleared after the move so the vector is reused from a known empty state.
      out.clear();
    }
  }
  // Done was the last item; the rest of the body, when it has not all come yet, is read
  // elsewhere so the channel closes now.
  if (!body_ended && !body.skip_arrived()) rt::spawn(drain_for_reuse(std::move(body)));
}

// --- Client ---

OpenAiClient::OpenAiClient(std::string api_key, std::string model, HttpClientHandle http)
    : api_key_(std::move(api_key)),
      model_(std::move(model)),
      base_url_(kOpenAiDefaultBaseUrl),
      chat_path_(kOpenAiChatPath),
      http_(http ? std::move(http) : default_http_client()) {}

// The private constructor sets the default base URL and chat path, and falls back on
// default_http_client() when http is null.
OpenAiClient OpenAiClient::create(std::string api_key, std::string model, HttpClientHandle http) {
  return OpenAiClient(std::move(api_key), std::move(model), std::move(http));
}

// Each with_ method is rvalue-qualified: it changes the moved-in client and returns it by move, so
// calls chain on a temporary, as in create(...).with_base_url(...).
OpenAiClient OpenAiClient::with_base_url(std::string_view url) && {
  base_url_ = normalize_llm_base_url(url);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_chat_path(std::string_view path) && {
  // "v4/chat" becomes "/v4/chat"; "/v1/x" stays as it is.
  chat_path_ = path.starts_with('/') ? std::string(path) : "/" + std::string(path);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_provider_name(std::string name) && {
  provider_name_ = std::move(name);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_retry_config(RetryConfig config) && {
  retry_config_ = std::move(config);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_temperature(float temperature) && {
  temperature_ = temperature;
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_max_tokens(uint64_t max_tokens) && {
  max_tokens_ = max_tokens;
  return std::move(*this);
}

// Unlike create(), this stores a null handle as given, with no fallback to the default client.
OpenAiClient OpenAiClient::with_http_client(HttpClientHandle http) && {
  http_ = std::move(http);
  return std::move(*this);
}

OpenAiClient OpenAiClient::with_retry_env(RetryEnv env) && {
  retry_env_ = std::move(env);
  // complete() and complete_streaming() read retry_env_.clock before any request, so a null clock
  // is replaced here.
  if (!retry_env_.clock) retry_env_.clock = time::SystemClock::shared();
  return std::move(*this);
}

// Builds the request with streaming off and runs attempt_complete under with_retry. It then parses
// the final body as a chat-completion object and converts it; a body that does not parse, or one
// with no choices, becomes an error. first_token_ms is cleared because nothing streamed, and
// duration_ms covers every retry since start.
rt::Task<Result<LlmResponse, GeneralError>> OpenAiClient::complete(
    std::span<const Message> messages, std::optional<std::string> system,
    std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice) const {
  const time::SteadyTime start = retry_env_.clock->now_steady();
  const std::string body = write_openai_request_body(
      messages, system, tools,
      OpenAiRequestSettings{model_, temperature_, max_tokens_, false, tool_choice});
  const std::string url = base_url_ + chat_path_;
  const std::string masked_url = http::mask_url(url);
  const http::Headers headers = bearer_auth_headers(api_key_);

  // Captures by reference: the retry helper calls it once per attempt while these locals live in
  // the coroutine frame, and each call copies url, headers and body into the by-value parameters
  // of a fresh attempt.
  auto attempt = [&] {
    return attempt_complete(http_, url, masked_url, headers, body, retry_config_);
  };
  auto text = co_await with_retry<std::string>(retry_config_, attempt, retry_env_);
  if (!text) co_return unexpected(std::move(text).error());

  auto reply = OpenAiResponse::from_json_str(*text);
  if (!reply) {
    co_return unexpected(GeneralError("Failed to parse OpenAI response",
                                      GeneralError::from_json(std::move(reply).error())));
  }
  std::optional<LlmResponse> out = openai_response_to_llm(*reply);
  if (!out) co_return unexpected(GeneralError("No choices"));

  LlmResponseMeta& meta = *out->meta;
  meta.provider = provider_name_;
  meta.request_model = model_;
  meta.request_url = masked_url;
  meta.first_token_ms.reset();
  meta.duration_ms = whole_millis(retry_env_.clock->now_steady() - start);
  record_llm_usage(
      out->usage.prompt_tokens, out->usage.completion_tokens, out->usage.total_tokens,
      out->stop_reason ? std::optional<std::string_view>(*out->stop_reason) : std::nullopt);
  co_return std::move(*out);
}

// Retries only until a usable byte stream arrives or the call is cancelled. The stream then goes
// to a spawned feeder, and the receiver is returned before any event is read, so later failures
// reach the consumer only as a stream without Done. start is taken before the retries, so the
// timings include them.
rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> OpenAiClient::complete_streaming(
    std::span<const Message> messages, std::optional<std::string> system,
    std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice,
    std::optional<rt::CancellationToken> cancel) const {
  const time::SteadyTime start = retry_env_.clock->now_steady();
  const std::string body = write_openai_request_body(
      messages, system, tools,
      OpenAiRequestSettings{model_, temperature_, max_tokens_, true, tool_choice});
  const std::string url = base_url_ + chat_path_;
  const std::string masked_url = http::mask_url(url);
  const http::Headers headers = bearer_auth_headers(api_key_);

  auto attempt = [&] {
    return attempt_stream(http_, url, masked_url, headers, body, retry_config_, cancel);
  };
  auto stream =
      co_await with_retry_until_cancelled<ByteStream>(retry_config_, attempt, retry_env_, cancel);
  if (!stream) co_return unexpected(std::move(stream).error());

  auto [tx, rx] = rt::mpsc::channel<StreamEvent>(kStreamChannelCapacity);
  OpenAiStreamProcessor processor(
      OpenAiStreamProcessor::Context{provider_name_, model_, masked_url, start, retry_env_.clock});
  rt::mpsc::Sender<StreamEvent> watch = tx;
  spawn_stream_feeder(feed_openai_stream(std::move(processor), std::move(*stream), std::move(tx)),
                      std::move(watch), std::move(cancel));
  co_return std::move(rx);
}

}  // namespace ovrin::code
