// The Anthropic client against the fake provider server over real HTTP on 127.0.0.1.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/llm/anthropic.hpp"
#include "core/llm/http.hpp"
#include "core/llm/llm_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/runtime/time.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using testing::FakeProvider;
using namespace std::chrono_literals;

// Upper bound on each awaited call or drain, so a hang fails the test instead of blocking it.
constexpr std::chrono::seconds kDeadline{20};

std::string sse(const Value& event) {
  // Frames one SSE event whose name is taken from the payload's "type" and ends with the blank
  // line that closes an event.
  return "event: " + event["type"].as_string() + "\ndata: " + json::to_string(event) + "\n\n";
}

// A streamed reply with text and one tool call whose input arrives in two deltas.
Value tool_stream_chunks() {
  // Wraps a delta for content block `index`, matching what the processor reads for text and tool
  // input.
  auto delta = [](int index, Value d) {
    return sse(Value::object(
        {{"type", "content_block_delta"}, {"index", index}, {"delta", std::move(d)}}));
  };
  // Reports 11 input tokens; the later message_delta replaces the output count 1 with 9.
  std::string start = sse(Value::object(
      {{"type", "message_start"},
       {"message", Value::object({{"id", "msg_e2e"},
                                  {"type", "message"},
                                  {"model", "claude-e2e"},
                                  {"usage", Value::object({{"input_tokens", 11},
                                                           {"output_tokens", 1}})}})}}));
  std::string text_start = sse(Value::object(
      {{"type", "content_block_start"},
       {"index", 0},
       {"content_block", Value::object({{"type", "text"}, {"text", ""}})}}));
  std::string tool_start = sse(Value::object(
      {{"type", "content_block_start"},
       {"index", 1},
       {"content_block", Value::object({{"type", "tool_use"},
                                        {"id", "toolu_e2e"},
                                        {"name", "read_file"},
                                        {"input", Value::object()}})}}));
  // Chunk boundaries fall inside events and inside "\n\n".
  std::string all =
      start + text_start +
      delta(0, Value::object({{"type", "text_delta"}, {"text", "Reading "}})) +
      delta(0, Value::object({{"type", "text_delta"}, {"text", "it."}})) +
      sse(Value::object({{"type", "content_block_stop"}, {"index", 0}})) + tool_start +
      delta(1, Value::object({{"type", "input_json_delta"}, {"partial_json", "{\"path\":"}})) +
      delta(1, Value::object({{"type", "input_json_delta"}, {"partial_json", "\"a.txt\"}"}})) +
      sse(Value::object({{"type", "content_block_stop"}, {"index", 1}})) +
      sse(Value::object({{"type", "message_delta"},
                         {"delta", Value::object({{"stop_reason", "tool_use"}})},
                         {"usage", Value::object({{"output_tokens", 9}})}})) +
      sse(Value::object({{"type", "message_stop"}}));
  Value chunks = Value::array();
  // Splits into 97-byte pieces with a shorter last one, so boundaries land mid-event and
  // mid-character sequence regardless of event sizes.
  for (size_t at = 0; at < all.size(); at += 97) chunks.push_back(all.substr(at, 97));
  return chunks;
}

AnthropicClient client_for(const FakeProvider& server) {
  // Builds a real client aimed at the fake server; only the origin and the retry timings differ
  // from the defaults.
  AnthropicClient c = AnthropicClient::create("sk-e2e", "claude-e2e").with_base_url(server.base_url());
  // 1 ms backoff so retried attempts cost almost nothing unless a test raises it.
  c.retry_config.initial_delay_ms = 1;
  c.retry_config.max_delay_ms = 1;
  return c;
}

std::vector<Message> anthropic_ask() { return {Message::user("Read a.txt")}; }

std::vector<ToolDefinition> anthropic_e2e_tools() {
  return {{"read_file", "Reads a file", Value::object({{"type", "object"}})}};
}

// Bounded by kDeadline; the result is returned as it is, failures included.
template <class T>
T await_plain(rt::Task<T> task) { return llm_test::within(kDeadline, std::move(task)); }
template <class T>
T await(rt::Task<Result<T, GeneralError>> task) {
  return llm_test::succeeded(kDeadline, std::move(task));
}
// Collects items until the channel closes, within the deadline.
std::vector<StreamEvent> drain(rt::mpsc::Receiver<StreamEvent> rx) {
  return llm_test::drain(kDeadline, std::move(rx));
}

std::string request_header(const Value& request, std::string_view name) {
  // Header names are compared in lowercase, since the transport may send them in any case.
  for (const Value& h : request["headers"].as_array()) {
    std::string n = h[0].as_string();
    for (char& ch : n) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (n == name) return h[1].as_string();
  }
  // Sentinel that no real header value in these tests equals.
  return "<absent>";
}

// A whole JSON reply with text and one tool call, and the request the client sent.
TEST(AnthropicE2eTest, NonStreamedExchangeWithAToolCall) {
  FakeProvider server = FakeProvider::start();
  server.script(Value::array({Value::object(
      {{"body",
        R"({"id":"msg_1","type":"message","role":"assistant","model":"claude-e2e",)"
        R"("content":[{"type":"text","text":"Let me read it."},)"
        R"({"type":"tool_use","id":"toolu_1","name":"read_file","input":{"path":"a.txt"}}],)"
        R"("stop_reason":"tool_use","usage":{"input_tokens":20,"output_tokens":8}})"}})}));
  AnthropicClient client = client_for(server);
  std::vector<Message> messages = anthropic_ask();
  std::vector<ToolDefinition> defs = anthropic_e2e_tools();
  LlmResponse r = await(client.complete(messages, "sys", defs));
  EXPECT_EQ(r.text(), "Let me read it.");
  ASSERT_EQ(r.tool_calls().size(), 1u);
  EXPECT_EQ(r.tool_calls()[0].id, "toolu_1");
  EXPECT_EQ(r.tool_calls()[0].args, Value::object({{"path", "a.txt"}}));
  // 20 input plus 8 output tokens.
  EXPECT_EQ(r.usage.total_tokens, 28u);
  EXPECT_EQ(r.meta->request_url, server.base_url() + "/v1/messages");

  Value requests = server.requests();
  ASSERT_EQ(requests.as_array().size(), 1u);
  const Value& req = requests[0];
  EXPECT_EQ(req["method"], Value("POST"));
  EXPECT_EQ(req["path"], Value("/v1/messages"));
  EXPECT_EQ(request_header(req, "x-api-key"), "sk-e2e");
  EXPECT_EQ(request_header(req, "anthropic-version"), "2023-06-01");
  EXPECT_EQ(request_header(req, "anthropic-beta"), "prompt-caching-2024-07-31");
  EXPECT_EQ(request_header(req, "content-type"), "application/json");
  // The sent body equals the non-streamed body text exactly, with no "stream" field.
  EXPECT_EQ(req["body"].as_string(),
            json::to_string(client.build_request_body(messages, "sys", defs)));
}

// The 97-byte chunking makes the processor reassemble events split anywhere.
TEST(AnthropicE2eTest, StreamedExchangeWithAToolCall) {
  FakeProvider server = FakeProvider::start();
  server.script(Value::array({Value::object({{"chunks", tool_stream_chunks()}})}));
  AnthropicClient client = client_for(server);
  std::vector<Message> messages = anthropic_ask();
  std::vector<ToolDefinition> defs = anthropic_e2e_tools();
  std::vector<StreamEvent> items = drain(await(client.complete_streaming(messages, std::nullopt, defs)));

  std::vector<StreamEvent> expected_deltas = {
      StreamTextDelta{"Reading "}, StreamTextDelta{"it."},
      StreamToolUseStart{"toolu_e2e", "read_file"}, StreamToolUseInputDelta{"{\"path\":"},
      StreamToolUseInputDelta{"\"a.txt\"}"}};
  // Five deltas in order, then exactly one Done as the last item.
  ASSERT_EQ(items.size(), expected_deltas.size() + 1);
  EXPECT_EQ(std::vector<StreamEvent>(items.begin(), items.end() - 1), expected_deltas);
  const LlmResponse& r = std::get<StreamDone>(items.back()).response;
  EXPECT_EQ(r.text(), "Reading it.");
  ASSERT_EQ(r.tool_calls().size(), 1u);
  EXPECT_EQ(r.tool_calls()[0].args, Value::object({{"path", "a.txt"}}));
  EXPECT_EQ(r.stop_reason, "tool_use");
  // 11 input tokens from message_start plus 9 output tokens from message_delta.
  EXPECT_EQ(r.usage.total_tokens, 20u);
  EXPECT_EQ(r.meta->response_id, "msg_e2e");
  EXPECT_TRUE(r.meta->first_token_ms.has_value());

  Value body = json::from_str<Value>(server.requests()[0]["body"].as_string()).value();
  // Only the streamed call adds "stream": true.
  EXPECT_EQ(body["stream"], Value(true));
}

// A 529 with Retry-After 0.01 s is retried; a 401 is fatal and ends the call with its body in the
// message.
TEST(AnthropicE2eTest, ErrorStatusWithRetryAfterIsRetriedThenFatalStatusEndsIt) {
  FakeProvider server = FakeProvider::start();
  AnthropicClient client = client_for(server);
  // With a 60 s backoff the test fits in the deadline only if the Retry-After wait is the one
  // used.
  client.retry_config.initial_delay_ms = 60'000;  // only Retry-After keeps this quick
  client.retry_config.max_delay_ms = 60'000;
  server.script(Value::array(
      {Value::object({{"status", 529},
                      {"headers", Value::object({{"retry-after", "0.01"}})},
                      {"body", "overloaded"}}),
       Value::object({{"status", 401}, {"body", "{\"error\":\"bad key\"}"}})}));
  auto r = rt::block_on(rt::timeout(kDeadline, client.complete_streaming(anthropic_ask(), std::nullopt, {})));
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  EXPECT_EQ((*r)->error().long_form(),
            "Anthropic API error at " + server.base_url() +
                "/v1/messages (401 Unauthorized): {\"error\":\"bad key\"}");
  // One retried attempt and the fatal one; the 401 is not retried.
  EXPECT_EQ(server.requests().as_array().size(), 2u);
}

TEST(AnthropicE2eTest, ConnectionResetMidStreamGivesNoDone) {
  FakeProvider server = FakeProvider::start();
  Value chunks = tool_stream_chunks();
  // The reset lands after 4 chunks (388 bytes), inside the event sequence and before
  // "message_stop".
  server.script(Value::array({Value::object({{"chunks", chunks}, {"reset_after_chunks", 4}})}));
  AnthropicClient client = client_for(server);
  std::vector<StreamEvent> items = drain(await(client.complete_streaming(anthropic_ask(), std::nullopt, {})));
  // Whatever deltas got through, Done must not appear.
  for (const StreamEvent& e : items) EXPECT_FALSE(std::holds_alternative<StreamDone>(e));
}

TEST(AnthropicE2eTest, InvalidKeyIsRefusedBeforeAnythingIsSent) {
  FakeProvider server = FakeProvider::start();
  AnthropicClient client = client_for(server);
  // A CR LF in the key would add a header if sent as it is; the call has to fail locally.
  client.api_key = "sk-e2e\r\nx-injected: 1";
  auto r = rt::block_on(rt::timeout(kDeadline, client.complete(anthropic_ask(), std::nullopt, {})));
  ASSERT_TRUE(r && *r);
  ASSERT_FALSE(**r);
  // The error text does not repeat the smuggled header.
  EXPECT_EQ((*r)->error().long_form().find("x-injected"), std::string::npos);
  // No request reached the server.
  EXPECT_TRUE(server.requests().as_array().empty());
}

// Dropping the receiver in the middle of a stream that has gone quiet stops the transfer: the
// server sees the client go away.
TEST(AnthropicE2eTest, DroppingTheReceiverStopsAStreamInFlight) {
  FakeProvider server = FakeProvider::start();
  Value chunks = tool_stream_chunks();
  // Six chunks (582 bytes) cover the first text delta, then the server goes quiet with the
  // connection open.
  server.script(Value::array({Value::object({{"chunks", chunks}, {"hang_after_chunks", 6}})}));
  AnthropicClient client = client_for(server);
  rt::mpsc::Receiver<StreamEvent> rx = await(client.complete_streaming(anthropic_ask(), std::nullopt, {}));
  auto item = await_plain(rx.recv());
  ASSERT_TRUE(item);
  EXPECT_EQ(*item, StreamEvent(StreamTextDelta{"Reading "}));

  auto dropped_at = std::chrono::steady_clock::now();
  { auto gone = std::move(rx); }
  // Connection 0 must close within 5 s of the drop.
  EXPECT_TRUE(server.wait_client_gone(0, std::chrono::milliseconds(5000)));
  auto elapsed = std::chrono::steady_clock::now() - dropped_at;
  // Records how long the stop took, for inspection outside the test.
  RecordProperty("stop_ms",
                 static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
}

// Aborting the consumer's task, which owns the receiver, stops the transfer as well.
TEST(AnthropicE2eTest, AbortingTheConsumerStopsAStreamInFlight) {
  FakeProvider server = FakeProvider::start();
  server.script(Value::array(
      {Value::object({{"chunks", tool_stream_chunks()}, {"hang_after_chunks", 0}})}));
  AnthropicClient client = client_for(server);
  rt::mpsc::Receiver<StreamEvent> rx = await(client.complete_streaming(anthropic_ask(), std::nullopt, {}));
  auto consume = [](rt::mpsc::Receiver<StreamEvent> rx) -> rt::Task<void> {
    (void)co_await rx.recv();  // never arrives: the server sends nothing after the head
  };
  rt::JoinHandle<void> task = rt::spawn(consume(std::move(rx)));
  // Aborting destroys the task's frame and the receiver it owns, just as dropping it does.
  task.abort();
  EXPECT_TRUE(server.wait_client_gone(0, std::chrono::milliseconds(5000)));
}

using StreamCall = Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>;

rt::Task<StreamCall> stream_call(const AnthropicClient* client,
                                 std::optional<rt::CancellationToken> cancel) {
  // Static, so the span handed to the spawned call stays valid however long the task runs.
  static const std::vector<Message> kAsk = anthropic_ask();
  co_return co_await client->complete_streaming(kAsk, std::nullopt, {}, std::nullopt,
                                                std::move(cancel));
}

bool has_done(const std::vector<StreamEvent>& items) {
  for (const StreamEvent& e : items)
    if (std::holds_alternative<StreamDone>(e)) return true;
  return false;
}

// The caller's token ends a streamed call wherever it is: before anything is sent, while the
// provider is silent, between two attempts, after the head and in the middle of the body. The
// call fails at once, or the stream closes without Done, and the server sees the client go.
TEST(AnthropicE2eTest, CancellingAStreamedCallEndsItAnywhere) {
  const Value silent = Value::object({{"silent", true}});
  // The 30 s Retry-After keeps the call waiting between attempts when it is cancelled.
  const Value overloaded = Value::object({{"status", 529},
                                          {"headers", Value::object({{"retry-after", "30"}})},
                                          {"body", "overloaded"}});
  Value head_only = Value::object({{"chunks", tool_stream_chunks()}, {"hang_after_chunks", 0}});
  Value mid_body = Value::object({{"chunks", tool_stream_chunks()}, {"hang_after_chunks", 6}});
  struct Case {
    std::string name;
    std::optional<Value> reply;
    // true for cases where the call returns a receiver before the cancel.
    bool set_up;  // the call yields its stream before the cancel
  };
  const std::vector<Case> cases = {
      {"cancelled before the call", std::nullopt, false},
      {"provider silent", silent, false},
      {"waiting to retry", overloaded, false},
      {"head without an event", head_only, true},
      {"mid-stream", mid_body, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProvider server = FakeProvider::start();
    if (c.reply) server.script(Value::array({*c.reply}));
    AnthropicClient client = client_for(server);
    client.retry_config.initial_delay_ms = 60'000;
    client.retry_config.max_delay_ms = 60'000;
    rt::CancellationToken token;
    // With no scripted reply, the token fires before the call even starts.
    if (!c.reply) token.cancel();
    rt::JoinHandle<StreamCall> call = rt::spawn(stream_call(&client, token));
    if (c.reply) {
      // Waits until the server has the request, so the cancel lands in the intended phase.
      ASSERT_TRUE(rt::testing::eventually([&] { return server.requests().size() == 1; }));
    }

    if (!c.set_up) {
      token.cancel();
      auto r = await_plain(call.join());
      ASSERT_TRUE(r);
      ASSERT_FALSE(*r);
      // A call cut short before a stream exists fails with the cancellation error.
      EXPECT_EQ(r->error().long_form(), kLlmRequestCancelled);
    } else {
      StreamCall r = await_plain(call.join()).value();
      ASSERT_TRUE(r) << r.error().long_form();
      rt::mpsc::Receiver<StreamEvent> rx = std::move(r).value();
      if (c.name == "mid-stream") {
        // One item first, so the cancel lands mid-body rather than before the first event.
        auto item = await_plain(rx.recv());
        ASSERT_TRUE(item);
      }
      token.cancel();
      EXPECT_FALSE(has_done(drain(std::move(rx))));
    }
    // Nothing more was sent, and what was sent is closed.
    EXPECT_EQ(server.requests().size(), c.reply ? 1u : 0u);
    // The 529 reply was complete, so there is no open connection to watch close.
    if (c.reply && c.name != "waiting to retry") {
      EXPECT_TRUE(server.wait_client_gone(0, 5000ms));
    }
  }
}

// Every request has an idle deadline: a provider that sends nothing for that long fails it as
// a transport error naming the silence; one that keeps sending, however slowly, is waited for.
TEST(AnthropicE2eTest, IdleDeadline) {
  FakeProvider server = FakeProvider::start();
  // A 500 ms idle deadline on the transport.
  AnthropicClient client = client_for(server).with_http(default_http_client(500ms));
  const Value silent = Value::object({{"silent", true}});

  // One silent reply for the whole call and one for the streamed call.
  server.script(Value::array({silent, silent}));
  auto whole = await_plain(client.complete(anthropic_ask(), std::nullopt, {}));
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().long_form(), "Failed to send request to " + server.base_url() +
                                           "/v1/messages: no data from the provider for 0.5 s");
  auto streamed = await_plain(stream_call(&client, std::nullopt));
  ASSERT_FALSE(streamed);
  // The streamed path keeps only the transport's short form, so the idle detail does not appear.
  EXPECT_EQ(streamed.error().long_form(), "Failed to send streaming request: Failed to send "
                                          "streaming request to " +
                                              server.base_url() + "/v1/messages");
  // Connections are numbered in arrival order: 0 and 1 are the two silent requests.
  EXPECT_TRUE(server.wait_client_gone(0, 5000ms));
  EXPECT_TRUE(server.wait_client_gone(1, 5000ms));

  // The head, then nothing: the stream ends without Done.
  server.script(Value::array(
      {Value::object({{"chunks", tool_stream_chunks()}, {"hang_after_chunks", 0}})}));
  // The head arrives, then silence past the deadline ends the stream without Done.
  EXPECT_FALSE(has_done(drain(await(stream_call(&client, std::nullopt)))));
  EXPECT_TRUE(server.wait_client_gone(2, 5000ms));

  // A reply trickling in over several deadlines arrives whole.
  Value slow = Value::object({{"chunks", tool_stream_chunks()}, {"chunk_delay_ms", 100}});
  // More than nine chunks 100 ms apart take longer than the 500 ms deadline in total, while each
  // gap stays under it.
  ASSERT_GT(slow["chunks"].size(), 9u);
  server.script(Value::array({slow}));
  EXPECT_TRUE(has_done(drain(await(stream_call(&client, std::nullopt)))));

  // A provider that never stops dripping keeps the stream open past several deadlines.
  server.script(Value::array({Value::object({{"chunks", Value::array({tool_stream_chunks()[0]})},
                                             {"drip_ms", 50}})}));
  rt::mpsc::Receiver<StreamEvent> rx = await(stream_call(&client, std::nullopt));
  auto waited = await_plain(rt::timeout(2000ms, rx.recv()));
  // Two seconds, four deadlines, pass with no item and no close.
  EXPECT_FALSE(waited) << "the stream ended or sent an item";
  { auto gone = std::move(rx); }
  // Connection 4 is the drip: 0 and 1 silent, 2 head-only, 3 slow.
  EXPECT_TRUE(server.wait_client_gone(4, 5000ms));
}

}  // namespace
}  // namespace ovrin::code
