/*
 * End-to-end tests run the OpenAI client, and the Zhipu client through the same parameterized
 * suite, against a local FakeProvider that plays scripted replies and records each request.
 * Helpers build event-stream chunks, a complete tool-call reply and a drain of the receiver. Each
 * test checks both the reply the client parsed and the request the fake saw: path, headers and
 * JSON body. The error tests cover a 429 retried after its Retry-After, a 401 reported with its
 * body, a reset mid-stream that ends without Done, and a dropped receiver that must end a hanging
 * transfer.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/llm/openai.hpp"
#include "core/llm/zhipu.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace ovrin::code {
namespace {

using namespace std::chrono_literals;
using json::Value;
using ovrin::testing::FakeProvider;
using rt::testing::run;

// Each string is one complete event, a "data: " line ending in a blank line. finish_reason is
// written as JSON null when none is given.
std::string chunk(const Value& delta, std::optional<std::string> finish = std::nullopt) {
  Value choice = Value::object({{"index", 0}, {"delta", delta}});
  choice.insert("finish_reason", finish ? Value(*finish) : Value(nullptr));
  Value c = Value::object({{"id", "chatcmpl-e2e"},
                           {"object", "chat.completion.chunk"},
                           {"model", "gpt-e2e"},
                           {"choices", Value::array({choice})}});
  return "data: " + json::to_string(c) + "\n\n";
}

// A streamed answer with text and one tool call whose arguments come in two pieces.
std::vector<std::string> tool_stream() {
  // The first piece carries the id, the name and empty arguments. The processor still emits an
  // input delta for the empty string, which is one reason the stream test expects six events.
  Value call_start = Value::array(
      {Value::object({{"index", 0},
                      {"id", "call_7"},
                      {"type", "function"},
                      {"function", Value::object({{"name", "read"}, {"arguments", ""}})}})});
  Value piece1 = Value::array(
      {Value::object({{"index", 0}, {"function", Value::object({{"arguments", "{\"path\":"}})}})});
  Value piece2 = Value::array(
      {Value::object({{"index", 0}, {"function", Value::object({{"arguments", "\"a.txt\"}"}})}})});
  // A final chunk with no choices and only usage: apply_chunk takes the usage and returns before
  // it reads any choice.
  Value usage = Value::object(
      {{"id", "chatcmpl-e2e"},
       {"choices", Value::array()},
       {"usage",
        Value::object({{"prompt_tokens", 9}, {"completion_tokens", 4}, {"total_tokens", 13}})}});
  return {chunk(Value::object({{"role", "assistant"}, {"content", "Reading."}})),
          chunk(Value::object({{"tool_calls", call_start}})),
          chunk(Value::object({{"tool_calls", piece1}})),
          chunk(Value::object({{"tool_calls", piece2}}), "tool_calls"),
          "data: " + json::to_string(usage) + "\n\n",
          "data: [DONE]\n\n"};
}

// Packs the event strings into the JSON array the fake's "chunks" script field takes.
Value chunks_of(const std::vector<std::string>& chunks) {
  Value out = Value::array();
  for (const std::string& c : chunks) out.push_back(c);
  return out;
}

// The same answer as tool_stream() in non-streamed form, so both tests check it with
// expect_tool_reply.
const char* kToolReply =
    R"({"id":"c-e2e","object":"chat.completion","model":"gpt-e2e","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Reading.","tool_calls":[{"id":"call_7",)"
    R"("type":"function","function":{"name":"read","arguments":"{\"path\":\"a.txt\"}"}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":9,"completion_tokens":4,"total_tokens":13}})";

// Has no deadline, unlike the drain in the support header: each recv() runs to completion until
// the channel closes.
std::vector<StreamEvent> drain(rt::mpsc::Receiver<StreamEvent>& rx) {
  std::vector<StreamEvent> out;
  for (;;) {
    auto e = run(rx.recv());
    if (!e) return out;
    out.push_back(std::move(*e));
  }
}

// Names are compared lowercased, so callers pass them in lowercase. A missing header yields
// "<absent>", which fails any comparison with a real value.
std::string header(const Value& request, std::string_view name) {
  for (const Value& h : request["headers"].as_array()) {
    std::string n = h[0].as_string();
    for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (n == name) return h[1].as_string();
  }
  return "<absent>";
}

std::vector<Message> ask() { return {Message::user("Read a.txt")}; }

void expect_tool_reply(const LlmResponse& r) {
  EXPECT_EQ(r.text(), "Reading.");
  auto calls = r.tool_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, "call_7");
  EXPECT_EQ(calls[0].name, "read");
  EXPECT_EQ(calls[0].args, Value::object({{"path", "a.txt"}}));
  EXPECT_EQ(r.usage.total_tokens, 13u);
  EXPECT_EQ(r.stop_reason, "tool_calls");
}

struct Endpoint {
  const char* name;
  const char* path;
};

class OpenAiE2e : public ::testing::TestWithParam<Endpoint> {
 protected:
  // The Zhipu client gets the bare base URL and the OpenAI client gets the base URL plus "/v1";
  // the tests then expect the request at fake.base_url() plus the endpoint's path.
  LlmClientHandle client(const std::string& base_url) {
    if (std::string_view(GetParam().name) == "zhipu") {
      return std::make_shared<const ZhipuClient>(
          ZhipuClient::create("zk-e2e", "glm-e2e").with_base_url(base_url));
    }
    return std::make_shared<const OpenAiClient>(
        OpenAiClient::create("sk-e2e", "gpt-e2e").with_base_url(base_url + "/v1"));
  }
};

// Expects the reply, a meta.request_url that is the full URL, and a single JSON POST with a bearer
// token.
TEST_P(OpenAiE2e, NonStreamedExchangeWithToolCall) {
  FakeProvider fake = FakeProvider::start();
  fake.script(Value::array({Value::object({{"body", kToolReply}})}));
  auto msgs = ask();
  auto reply = run(client(fake.base_url())->complete(msgs, "Be brief.", {}));
  ASSERT_TRUE(reply) << reply.error().long_form();
  expect_tool_reply(*reply);
  EXPECT_EQ(reply->meta->request_url, fake.base_url() + GetParam().path);

  Value seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["method"].as_string(), "POST");
  EXPECT_EQ(seen[0]["path"].as_string(), GetParam().path);
  EXPECT_EQ(header(seen[0], "content-type"), "application/json");
  EXPECT_EQ(header(seen[0], "authorization").substr(0, 7), "Bearer ");
  auto body = json::from_str<Value>(seen[0]["body"].as_string());
  ASSERT_TRUE(body);
  // The system argument becomes the leading system message.
  EXPECT_EQ((*body)["messages"][0], Value::object({{"content", "Be brief."}, {"role", "system"}}));
  // Only a streaming call sets "stream"; the plain call omits the field.
  EXPECT_FALSE(body->contains("stream"));
}

TEST_P(OpenAiE2e, StreamedExchangeWithToolCall) {
  FakeProvider fake = FakeProvider::start();
  fake.script(Value::array({Value::object({{"chunks", chunks_of(tool_stream())}})}));
  auto msgs = ask();
  auto rx = run(client(fake.base_url())->complete_streaming(msgs, std::nullopt, {}));
  ASSERT_TRUE(rx) << rx.error().long_form();
  std::vector<StreamEvent> events = drain(*rx);
  // One text delta, one tool start, three input deltas (the empty first arguments, then two
  // pieces), then Done. The usage-only chunk adds nothing but usage.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(std::get<StreamEvent::TextDelta>(events[0]).text, "Reading.");
  EXPECT_EQ(std::get<StreamEvent::ToolUseStart>(events[1]),
            (StreamEvent::ToolUseStart{"call_7", "read"}));
  EXPECT_EQ(std::get<StreamEvent::ToolUseInputDelta>(events[2]).partial_json, "");
  EXPECT_EQ(std::get<StreamEvent::ToolUseInputDelta>(events[3]).partial_json, "{\"path\":");
  EXPECT_EQ(std::get<StreamEvent::ToolUseInputDelta>(events[4]).partial_json, "\"a.txt\"}");
  expect_tool_reply(std::get<StreamEvent::Done>(events[5]).response);

  Value seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"].as_string(), GetParam().path);
  auto body = json::from_str<Value>(seen[0]["body"].as_string());
  ASSERT_TRUE(body);
  // Streaming also asks for usage in the final chunk, which tool_stream's usage-only chunk
  // answers.
  EXPECT_EQ((*body)["stream"], Value(true));
  EXPECT_EQ((*body)["stream_options"], Value::object({{"include_usage", true}}));
}

INSTANTIATE_TEST_SUITE_P(Endpoints, OpenAiE2e,
                         ::testing::Values(Endpoint{"openai", "/v1/chat/completions"},
                                           Endpoint{"zhipu", "/api/paas/v4/chat/completions"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Records each wait the retry helper asks for and returns at once, so the test checks the delay
// without sleeping.
struct Waits {
  std::vector<std::chrono::nanoseconds> seen;
  static rt::Task<void> record(Waits* w, std::chrono::nanoseconds d) {
    w->seen.push_back(d);
    co_return;
  }
};

TEST(OpenAiE2eErrors, ErrorStatusWithRetryAfterIsRetried) {
  log::CaptureSink quiet;
  FakeProvider fake = FakeProvider::start();
  // A 429 carrying "retry-after: 2", then a good stream: one retry with a 2-second wait, and two
  // requests in all.
  fake.script(Value::array(
      {Value::object({{"status", 429},
                      {"headers",
                       Value::object({{"retry-after", "2"}, {"content-type", "application/json"}})},
                      {"body", "{\"error\":\"rate\"}"}}),
       Value::object({{"chunks", chunks_of({chunk(Value::object({{"content", "ok"}})),
                                            "data: [DONE]\n\n"})}})}));
  Waits waits;
  RetryEnv env;
  env.sleep = [&waits](std::chrono::nanoseconds d) { return Waits::record(&waits, d); };
  OpenAiClient client =
      OpenAiClient::create("sk", "gpt").with_base_url(fake.base_url()).with_retry_env(env);
  auto rx = run(client.complete_streaming({}, std::nullopt, {}));
  ASSERT_TRUE(rx) << rx.error().long_form();
  // Checked before draining, because the retry ran inside complete_streaming before the receiver
  // came back.
  EXPECT_EQ(waits.seen, (std::vector<std::chrono::nanoseconds>{2s}));
  auto events = drain(*rx);
  // A text delta for "ok", then Done.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(std::get<StreamEvent::Done>(events[1]).response.text(), "ok");
  EXPECT_EQ(fake.requests().size(), 2u);

  // A status that is not retried gives the provider's body in the error.
  fake.script(Value::array({Value::object({{"status", 401}, {"body", "{\"error\":\"key\"}"}})}));
  // The same client, scripted again with a 401. That status is not retryable, so complete() fails
  // with the masked URL, the status text and the provider's body.
  auto denied = run(client.complete({}, std::nullopt, {}));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "OpenAI API error at " + fake.base_url() +
                "/v1/chat/completions (401 Unauthorized): {\"error\":\"key\"}");
}

TEST(OpenAiE2eErrors, ResetMidStreamEndsWithoutDone) {
  log::CaptureSink quiet;
  FakeProvider fake = FakeProvider::start();
  // reset_after_chunks 1 breaks the connection after the first event, so only "half" arrives and
  // the read error ends the stream without Done.
  fake.script(Value::array(
      {Value::object({{"chunks", chunks_of({chunk(Value::object({{"content", "half"}})),
                                            chunk(Value::object({{"content", " never"}}))})},
                      {"reset_after_chunks", 1}})}));
  OpenAiClient client = OpenAiClient::create("sk", "gpt").with_base_url(fake.base_url());
  auto rx = run(client.complete_streaming({}, std::nullopt, {}));
  ASSERT_TRUE(rx) << rx.error().long_form();
  auto events = drain(*rx);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(std::get<StreamEvent::TextDelta>(events[0]).text, "half");
}

// Dropping the receiver while the provider sends nothing more must end the transfer at once.
TEST(OpenAiE2eErrors, DroppingTheReceiverStopsAHangingTransfer) {
  FakeProvider fake = FakeProvider::start();
  // hang_after_chunks 1 sends the first event and then nothing, so "[DONE]" never comes and the
  // feeder waits in body.next().
  fake.script(Value::array({Value::object(
      {{"chunks", chunks_of({chunk(Value::object({{"content", "wait"}})), "data: [DONE]\n\n"})},
       {"hang_after_chunks", 1}})}));
  OpenAiClient client = OpenAiClient::create("sk", "gpt").with_base_url(fake.base_url());
  {
    // The receiver lives only in this block; leaving it drops the receiver while the feeder is
    // still waiting for data.
    auto rx = run(client.complete_streaming({}, std::nullopt, {}));
    ASSERT_TRUE(rx) << rx.error().long_form();
    auto first = run(rx->recv());
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<StreamEvent::TextDelta>(*first).text, "wait");
  }
  // The fake must see its client gone within 100 ms of the receiver being dropped.
  EXPECT_TRUE(fake.wait_client_gone(0, 100ms));
}

}  // namespace
}  // namespace ovrin::code
