/*
 * Tests AnthropicClient against a scripted fake HTTP client, so request bodies, URLs and headers
 * can be compared byte for byte, and reply, retry and failure paths can be driven without a
 * network. RecordingHttp answers posts from a FIFO queue of replies and records each post,
 * streamed or not, before answering. AnthropicFixture points a client at it with one-millisecond
 * retry delays. Each test scripts its replies first, runs a call under the ten-second deadline,
 * then inspects the recorded calls or the returned response, error or stream events. Streamed
 * replies are fed through a pre-filled channel, so partial events and mid-stream transport errors
 * can be staged chunk by chunk.
 */
#include "core/llm/anthropic.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/llm/llm_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

using json::Value;

// Bound on every blocking wait in these tests, so a client that hangs or retries too long fails
// the test instead of stalling the run.
constexpr std::chrono::seconds kDeadline{10};

// Records every post and answers from a script, without a network.
class RecordingHttp final : public HttpClient {
 public:
  // One recorded post; streaming tells which of the two entry points received it.
  struct Call {
    std::string url;
    http::Headers headers;
    std::string body;  // the body as compact JSON, as the real client would send it
    bool streaming = false;
  };
  // A scripted outcome. A set error wins over everything else. Otherwise a non-streamed post
  // returns status and body, while a streamed post uses chunks for a 2xx status and body as the
  // error body for any other status.
  struct Reply {
    std::optional<GeneralError> error;
    uint16_t status = 200;
    std::string body;                        // whole reply, or error body of a stream
    std::vector<http::BodyItem> chunks;      // 2xx stream body
    std::optional<std::string> retry_after;  // stream replies only
  };
  // A whole reply for either entry point; retry_after is copied only onto streamed replies, so a
  // non-streamed post ignores it.
  static Reply answer(uint16_t status, std::string body,
                      std::optional<std::string> retry_after = std::nullopt) {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    r.retry_after = std::move(retry_after);
    return r;
  }
  // A streamed reply with the default 200 status whose body arrives as these items in order; an
  // item may be text or a transfer error.
  static Reply stream(std::vector<http::BodyItem> chunks) {
    Reply r;
    r.chunks = std::move(chunks);
    return r;
  }
  // A transport failure: the post returns this error instead of any response.
  static Reply failure(GeneralError e) {
    Reply r;
    r.error = std::move(e);
    return r;
  }

  // Replies are consumed one per post, so tests must script them in the order the client will
  // call.
  void script(Reply r) {
    std::lock_guard lk(mu_);
    replies_.push_back(std::move(r));
  }
  // Returns a copy taken under the lock, so the result stays stable while a client coroutine may
  // still be posting.
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }

  rt::Task<Result<HttpResponse, GeneralError>> post(std::string url, http::Headers headers,
                                                    std::string body) override {
    Reply r = take({std::move(url), std::move(headers), std::move(body), false});
    if (r.error) co_return unexpected(*r.error);
    co_return HttpResponse{r.status, r.body};
  }

  rt::Task<Result<StreamingHttpResponse, GeneralError>> post_streaming(
      std::string url, http::Headers headers, std::string body,
      std::optional<rt::CancellationToken> = std::nullopt) override {
    Reply r = take({std::move(url), std::move(headers), std::move(body), true});
    if (r.error) co_return unexpected(*r.error);
    StreamingHttpResponse out;
    out.status = r.status;
    out.retry_after = r.retry_after;
    if (r.status >= 200 && r.status <= 299) {
      // Capacity is one more than the chunk count, so every try_send below succeeds at once
      // without a reader draining the channel; a failed send would mean a lost chunk, hence the
      // expectation.
      auto [tx, rx] = rt::mpsc::channel<http::BodyItem>(r.chunks.size() + 1);
      for (auto& c : r.chunks) EXPECT_TRUE(tx.try_send(std::move(c)));
      out.byte_stream = ByteStream(std::move(rx));
    } else {
      // A non-2xx streamed reply gets no byte stream; the scripted body becomes its error body.
      out.error_body = r.body;
    }
    co_return out;
  }

 private:
  // The call is recorded before the queue is checked, so a post with nothing scripted still shows
  // up in calls() and fails with "no scripted reply" rather than blocking.
  Reply take(Call call) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(call));
    if (replies_.empty()) return failure(GeneralError("no scripted reply"));
    Reply r = std::move(replies_.front());
    replies_.pop_front();
    return r;
  }

  // Mutable so the const calls() can lock it.
  mutable std::mutex mu_;
  std::deque<Reply> replies_;
  std::vector<Call> calls_;
};

using Reply = RecordingHttp::Reply;

struct AnthropicFixture {
  std::shared_ptr<RecordingHttp> http = std::make_shared<RecordingHttp>();
  AnthropicClient client;

  AnthropicFixture() {
    client = AnthropicClient::create("sk-test", "claude-test")
                 .with_base_url("http://fake.test/v1/")
                 .with_http(http);
    // Retry waits shrink to one millisecond so the retrying failure cases finish well inside the
    // deadline.
    client.retry_config.initial_delay_ms = 1;
    client.retry_config.max_delay_ms = 1;
  }
};

// A three-turn history that exercises every block kind the request encoder writes: a user turn
// with an image attachment, an assistant turn with thinking (text plus signature), text and a tool
// call, and the matching tool result. The expected body places the image before the user's text
// and leaves reasoning_content out entirely.
std::vector<Message> anthropic_conversation() {
  std::vector<Message> m;
  std::vector<Attachment> images = {Attachment{"PNG", "image/png"}};
  m.push_back(Message::user_with_attachments("What is in it?", images));
  Message assistant;
  assistant.role = "assistant";
  assistant.content = {ContentBlock(ThinkingBlock{"Look first.", "c2ln"}),
                       ContentBlock(TextBlock{"Reading."}),
                       ContentBlock(ToolUseBlock{"toolu_1", "read", Value::object({{"p", "a"}})})};
  assistant.reasoning_content = "not for this provider";
  m.push_back(std::move(assistant));
  m.push_back(Message::tool_result("toolu_1", "contents", false));
  return m;
}

// Two tool definitions; the expected body puts cache_control only on the last one.
std::vector<ToolDefinition> anthropic_tools() {
  return {
      {"read", "Reads a file",
       Value::object({{"type", "object"}, {"properties", Value::object({{"p", Value::object({{"type", "string"}})}})}})},
      {"list", "Lists", Value::object({{"type", "object"}})},
  };
}

template <class T>
T run_plain(rt::Task<T> task) { return llm_test::within(kDeadline, std::move(task)); }
// Runs a task that must succeed within the deadline and hands back its value.
template <class T>
T run(rt::Task<Result<T, GeneralError>> task) {
  return llm_test::succeeded(kDeadline, std::move(task));
}
// Collects every event a streamed call sends until the channel ends, within the deadline.
std::vector<StreamEvent> drain(rt::mpsc::Receiver<StreamEvent> rx) {
  return llm_test::drain(kDeadline, std::move(rx));
}

// A reply with one text block and one tool call. Its usage reports a cache read but no cache
// creation, which the response test expects as cache_read_tokens 7 and no cache_write_tokens.
const char* const kAnthropicReply =
    R"({"id":"msg_9","type":"message","role":"assistant","model":"claude-x",)"
    R"("content":[{"type":"text","text":"Sure."},)"
    R"({"type":"tool_use","id":"toolu_2","name":"list","input":{"dir":"/"}}],)"
    R"("stop_reason":"tool_use","usage":{"input_tokens":10,"output_tokens":5,)"
    R"("cache_read_input_tokens":7}})";

TEST(AnthropicClientTest, CreateSetsTheDefaults) {
  AnthropicClient c = AnthropicClient::create("k", "m");
  EXPECT_EQ(c.provider_name, "anthropic");
  EXPECT_EQ(c.base_url, "https://api.anthropic.com");
  EXPECT_EQ(c.max_tokens, 8192u);
  EXPECT_EQ(c.retry_config, RetryConfig{});
  EXPECT_FALSE(c.temperature || c.thinking_budget);
  EXPECT_NE(c.http, nullptr);
  EXPECT_EQ(std::move(c).with_base_url("http://h:1/v1//").messages_url(), "http://h:1/v1/messages");
}

// The exact bytes, URL and headers of a request with anthropic_tools, an image, thinking, a system
// prompt and a temperature that thinking overrides.
TEST(AnthropicClientTest, GoldenRequestOfTheNonStreamedCall) {
  // Keys in the expected body appear in sorted order, matching the compact JSON the client
  // serialises.
  AnthropicFixture f;
  // Thinking forces the sent temperature to 1.0, so the configured 0.7 never reaches the body.
  f.client.temperature = 0.7f;
  f.client.thinking_budget = 1024;
  // Trace: 1000 is not above the 1024 budget, so the sent limit is 1000 + 1024 = 2024.
  f.client.max_tokens = 1000;  // not above the budget: budget + limit is sent
  f.http->script(RecordingHttp::answer(200, kAnthropicReply));
  std::vector<Message> messages = anthropic_conversation();
  std::vector<ToolDefinition> defs = anthropic_tools();
  run(f.client.complete(messages, "Be brief.", defs));

  std::vector<RecordingHttp::Call> calls = f.http->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].streaming);
  EXPECT_EQ(calls[0].url, "http://fake.test/v1/messages");
  // Exactly these three headers, with the key sent in x-api-key; the streamed test checks only
  // that the count matches.
  http::Headers expected_headers = {{"x-api-key", "sk-test"},
                                    {"anthropic-version", "2023-06-01"},
                                    {"anthropic-beta", "prompt-caching-2024-07-31"}};
  EXPECT_EQ(calls[0].headers, expected_headers);
  // The system prompt becomes a single text block marked for caching, the attachment is sent as a
  // base64 image source, and the assistant's thinking block keeps its signature.
  EXPECT_EQ(calls[0].body,
            R"({"max_tokens":2024,"messages":[)"
            R"({"content":[{"source":{"data":"UE5H","media_type":"image/png","type":"base64"},"type":"image"},)"
            R"({"text":"What is in it?","type":"text"}],"role":"user"},)"
            R"({"content":[{"signature":"c2ln","thinking":"Look first.","type":"thinking"},)"
            R"({"text":"Reading.","type":"text"},)"
            R"({"id":"toolu_1","input":{"p":"a"},"name":"read","type":"tool_use"}],"role":"assistant"},)"
            R"({"content":[{"content":"contents","is_error":false,"tool_use_id":"toolu_1","type":"tool_result"}],"role":"user"}],)"
            R"("model":"claude-test",)"
            R"("system":[{"cache_control":{"type":"ephemeral"},"text":"Be brief.","type":"text"}],)"
            R"("temperature":1.0,"thinking":{"budget_tokens":1024,"type":"enabled"},)"
            R"("tools":[{"description":"Reads a file","input_schema":{"properties":{"p":{"type":"string"}},"type":"object"},"name":"read"},)"
            R"({"cache_control":{"type":"ephemeral"},"description":"Lists","input_schema":{"type":"object"},"name":"list"}]})");
}

TEST(AnthropicClientTest, GoldenRequestOfTheStreamedCall) {
  AnthropicFixture f;
  // Without a thinking budget the temperature is sent as set; the float 0.7f widened to double
  // prints as 0.699999988079071.
  f.client.temperature = 0.7f;
  // A stream holding only message_stop, which is enough for the call to finish so its request can
  // be inspected.
  f.http->script(RecordingHttp::stream({std::string("data: {\"type\":\"message_stop\"}\n\n")}));
  std::vector<Message> messages = {Message::user("hi")};
  drain(run(f.client.complete_streaming(messages, std::nullopt, {})));

  std::vector<RecordingHttp::Call> calls = f.http->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].streaming);
  EXPECT_EQ(calls[0].url, "http://fake.test/v1/messages");
  EXPECT_EQ(calls[0].headers.size(), 3u);
  // The streamed body differs from the plain one only by "stream":true. With no system prompt or
  // tools those keys are absent, and max_tokens falls back to 8192.
  EXPECT_EQ(calls[0].body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"claude-test","stream":true,"temperature":0.699999988079071})");
}

// A tool choice goes into the body of both calls, beside the anthropic_tools.
TEST(AnthropicClientTest, ToolChoiceNoneGoesIntoBothCalls) {
  AnthropicFixture f;
  // The two replies are consumed in order: the JSON answer by complete, then the stream by
  // complete_streaming.
  f.http->script(RecordingHttp::answer(200, kAnthropicReply));
  f.http->script(RecordingHttp::stream({std::string("data: {\"type\":\"message_stop\"}\n\n")}));
  std::vector<Message> messages = {Message::user("hi")};
  std::vector<ToolDefinition> defs = {{"list", "Lists", Value::object({{"type", "object"}})}};
  run(f.client.complete(messages, std::nullopt, defs, ToolChoice::None));
  drain(run(f.client.complete_streaming(messages, std::nullopt, defs, ToolChoice::None)));

  std::vector<RecordingHttp::Call> calls = f.http->calls();
  ASSERT_EQ(calls.size(), 2u);
  // ToolChoice::None is written as {"type":"none"} next to tools, and the lone tool, being last,
  // carries cache_control.
  EXPECT_EQ(calls[0].body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"claude-test","tool_choice":{"type":"none"},)"
            R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"Lists","input_schema":{"type":"object"},"name":"list"}]})");
  EXPECT_EQ(calls[1].body,
            R"({"max_tokens":8192,"messages":[{"content":[{"text":"hi","type":"text"}],"role":"user"}],)"
            R"("model":"claude-test","stream":true,"tool_choice":{"type":"none"},)"
            R"("tools":[{"cache_control":{"type":"ephemeral"},"description":"Lists","input_schema":{"type":"object"},"name":"list"}]})");
}

TEST(AnthropicClientTest, OutputLimitStaysAboveTheThinkingBudget) {
  struct Case {
    uint64_t max_tokens;
    std::optional<uint64_t> budget;
    uint64_t sent;
  };
  // Each row traces the rule that the configured limit is sent when it is above the budget, and
  // limit plus budget otherwise. 1025 over 1024 stays 1025, 1024 equal to 1024 becomes 2048, and
  // 100 under 4000 becomes 4100. With both at UINT64_MAX the sum is held at UINT64_MAX instead of
  // wrapping, and with no budget the limit is sent as is.
  for (const Case& c : std::vector<Case>{{8192, std::nullopt, 8192},
                                         {8192, 1024, 8192},
                                         {1025, 1024, 1025},
                                         {1024, 1024, 2048},
                                         {100, 4000, 4100},
                                         {UINT64_MAX, UINT64_MAX, UINT64_MAX}}) {
    AnthropicClient client = AnthropicClient::create("k", "m");
    client.max_tokens = c.max_tokens;
    client.thinking_budget = c.budget;
    // build_request_body is called directly with no messages, so no HTTP fake is needed.
    Value body = client.build_request_body({}, std::nullopt, {});
    EXPECT_EQ(body["max_tokens"], Value(c.sent)) << c.max_tokens;
  }
}

TEST(AnthropicClientTest, ReplyBecomesTheProviderNeutralResponse) {
  AnthropicFixture f;
  // The client's provider_name, not its family, is what lands in meta->provider.
  f.client.provider_name = "claude";
  f.http->script(RecordingHttp::answer(200, kAnthropicReply));
  LlmResponse r = run(f.client.complete({}, std::nullopt, {}));
  // Two content blocks come back, the text and the tool call, in reply order.
  ASSERT_EQ(r.message.content.size(), 2u);
  EXPECT_EQ(r.message.role, "assistant");
  EXPECT_EQ(r.text(), "Sure.");
  ASSERT_EQ(r.tool_calls().size(), 1u);
  EXPECT_EQ(r.tool_calls()[0].args, Value::object({{"dir", "/"}}));
  EXPECT_EQ(r.stop_reason, "tool_use");
  EXPECT_EQ(r.usage.prompt_tokens, 10u);
  EXPECT_EQ(r.usage.completion_tokens, 5u);
  // total_tokens is the sum of input and output tokens: 10 + 5 = 15.
  EXPECT_EQ(r.usage.total_tokens, 15u);
  EXPECT_EQ(r.usage.cache_read_tokens, 7u);
  EXPECT_EQ(r.usage.cache_write_tokens, std::nullopt);
  ASSERT_TRUE(r.meta);
  EXPECT_EQ(r.meta->provider, "claude");
  EXPECT_EQ(r.meta->request_model, "claude-test");
  EXPECT_EQ(r.meta->request_url, "http://fake.test/v1/messages");
  EXPECT_EQ(r.meta->response_id, "msg_9");
  EXPECT_EQ(r.meta->response_model, "claude-x");
  EXPECT_EQ(r.meta->response_object, "message");
  // first_token_ms stays empty on a non-streamed call, while duration_ms is still measured.
  EXPECT_EQ(r.meta->first_token_ms, std::nullopt);
  EXPECT_TRUE(r.meta->duration_ms.has_value());
}

// One scripted failure: the replies in order, the retry limit, how many posts must have been made,
// and the full error text.
struct FailureCase {
  const char* name;
  std::vector<RecordingHttp::Reply> replies;
  uint32_t max_retries;
  size_t attempts;
  std::string message;  // the long form
};

// Statuses that retry and those that do not, exhaustion, transport and parse failures.
std::vector<FailureCase> failure_cases(bool streaming) {
  // The two entry points word a transport failure differently. The non-streamed message appends
  // the cause. The streamed one puts the failing request's message under its own prefix and drops
  // the cause.
  std::string send_failure =
      streaming ? "Failed to send streaming request: Failed to send streaming request to "
                  "http://fake.test/v1/messages"
                : "Failed to send request to http://fake.test/v1/messages: connection refused";
  GeneralError transport(streaming ? "Failed to send streaming request to "
                                     "http://fake.test/v1/messages"
                                   : "Failed to send request to http://fake.test/v1/messages",
                         GeneralError("connection refused"));
  // A 400 fails at once. A 302 is an error after one post and is not followed. A 529 then a 503
  // with one retry makes two posts and reports the last status. A 429 with zero retries makes one
  // post. Statuses 1000 and 0 are both retried and reported as 500 Internal Server Error. A
  // transport error makes one post with no retry.
  return {
      {"not retryable", {RecordingHttp::answer(400, "bad")}, 3, 1,
       "Anthropic API error at http://fake.test/v1/messages (400 Bad Request): bad"},
      {"redirect", {RecordingHttp::answer(302, "")}, 3, 1,
       "Anthropic API error at http://fake.test/v1/messages (302 Found): "},
      {"exhausted", {RecordingHttp::answer(529, "busy"), RecordingHttp::answer(503, "later")}, 1, 2,
       "LLM API request failed after 2 attempts. Last status: 503 Service Unavailable Body: "
       "later"},
      {"no retries", {RecordingHttp::answer(429, "slow")}, 0, 1,
       "LLM API request failed after 1 attempts. Last status: 429 Too Many Requests Body: slow"},
      {"status out of range", {RecordingHttp::answer(1000, "odd"), RecordingHttp::answer(0, "odd")}, 1,
       2, "LLM API request failed after 2 attempts. Last status: 500 Internal Server Error Body: "
          "odd"},
      {"transport", {RecordingHttp::failure(transport)}, 3, 1, send_failure},
  };
}

TEST(AnthropicClientTest, FailuresOfTheNonStreamedCall) {
  for (FailureCase& c : failure_cases(false)) {
    AnthropicFixture f;
    // Each case runs on a fresh fixture, so replies and recorded calls from one case cannot leak
    // into the next.
    f.client.retry_config.max_retries = c.max_retries;
    for (auto& r : c.replies) f.http->script(r);
    // The result is layered. The two outer layers must hold values, meaning the deadline did not
    // fire, and the innermost, the call's own result, must be the error.
    auto r = rt::block_on(rt::timeout(kDeadline, f.client.complete({}, std::nullopt, {})));
    ASSERT_TRUE(r && *r) << c.name;
    ASSERT_FALSE(**r) << c.name;
    EXPECT_EQ((*r)->error().long_form(), c.message) << c.name;
    EXPECT_EQ(f.http->calls().size(), c.attempts) << c.name;
  }
}

TEST(AnthropicClientTest, FailuresOfTheStreamedCall) {
  // The same cases through complete_streaming; the failure comes back as the call's error rather
  // than as a stream event.
  for (FailureCase& c : failure_cases(true)) {
    AnthropicFixture f;
    f.client.retry_config.max_retries = c.max_retries;
    for (auto& r : c.replies) f.http->script(r);
    auto r = rt::block_on(rt::timeout(kDeadline, f.client.complete_streaming({}, std::nullopt, {})));
    ASSERT_TRUE(r && *r) << c.name;
    ASSERT_FALSE(**r) << c.name;
    EXPECT_EQ((*r)->error().long_form(), c.message) << c.name;  // no cause kept
    EXPECT_EQ(f.http->calls().size(), c.attempts) << c.name;
  }
}

TEST(AnthropicClientTest, ReplyThatDoesNotReadFailsWithTheReaderAsCause) {
  // Three 200 replies that cannot be read: text that is not JSON, a reply with no content blocks,
  // and one whose only block is an image. Each must fail with one fixed message whose cause
  // carries the JSON reader's error.
  for (const char* body : {"not json", R"({"content":[],"usage":{"input_tokens":1,"output_tokens":1}})",
                           R"({"content":[{"type":"image"}],"stop_reason":"x","usage":{"input_tokens":1,"output_tokens":1}})"}) {
    AnthropicFixture f;
    f.http->script(RecordingHttp::answer(200, body));
    // Without the timeout wrapper there is one layer fewer than in the failure tests: present, but
    // holding an error.
    auto r = rt::block_on(f.client.complete({}, std::nullopt, {}));
    ASSERT_TRUE(r && !*r) << body;
    const GeneralError& e = r->error();
    EXPECT_EQ(e.message(), "Failed to parse Anthropic response");
    ASSERT_NE(e.cause(), nullptr);
    EXPECT_NE(e.cause()->json_error(), nullptr);
  }
}

TEST(AnthropicClientTest, RetryAfterOfAStreamedReplyIsHonouredThenTheStreamFlows) {
  AnthropicFixture f;
  // With sixty-second delays, the run can finish inside the ten-second deadline only if the
  // Retry-After value of 0.001 replaces the backoff.
  f.client.retry_config.initial_delay_ms = 60'000;  // only the header can make this quick
  f.client.retry_config.max_delay_ms = 60'000;
  f.http->script(RecordingHttp::answer(429, "slow", "0.001"));
  f.http->script(RecordingHttp::stream({std::string(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":"
      "\"text_delta\",\"text\":\"ok\"}}\n\ndata: {\"type\":\"message_stop\"}\n\n")}));
  // The 429 is retried, then the stream yields one text delta followed by Done carrying the
  // assembled response.
  std::vector<StreamEvent> items = drain(run(f.client.complete_streaming({}, std::nullopt, {})));
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], StreamEvent(StreamTextDelta{"ok"}));
  // Done's response carries the same request metadata as a non-streamed reply.
  const LlmResponse& done = std::get<StreamDone>(items[1]).response;
  EXPECT_EQ(done.text(), "ok");
  EXPECT_EQ(done.meta->request_url, "http://fake.test/v1/messages");
  EXPECT_EQ(done.meta->provider, "anthropic");
  EXPECT_EQ(f.http->calls().size(), 2u);
}

// A read error ends the channel without Done, after what had arrived.
TEST(AnthropicClientTest, ReadErrorClosesTheChannelWithoutDone) {
  AnthropicFixture f;
  std::vector<http::BodyItem> chunks;
  // The first chunk holds one whole delta event and then an event cut off mid-name; the transfer
  // error arrives before the rest of it.
  chunks.emplace_back(std::string(
      "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\","
      "\"text\":\"par\"}}\n\ndata: {\"type\":\"message_st"));
  chunks.emplace_back(unexpected(http::Error{http::ErrorKind::transfer, "connection reset"}));
  f.http->script(RecordingHttp::stream(std::move(chunks)));
  std::vector<StreamEvent> items = drain(run(f.client.complete_streaming({}, std::nullopt, {})));
  // Only the completed delta comes through: the cut-off event is dropped and no Done follows the
  // error.
  EXPECT_EQ(items, std::vector<StreamEvent>{StreamEvent(StreamTextDelta{"par"})});
}

}  // namespace
}  // namespace ovrin::code
