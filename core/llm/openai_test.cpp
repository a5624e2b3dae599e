#include "core/llm/openai.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include "core/llm/fake_http_client.hpp"
#include "core/llm/zhipu.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using namespace std::chrono_literals;
using rt::testing::run;
using testing::FakeHttpClient;
using testing::FakeReply;

std::string llm_golden(const std::string& name) {
  const char* dir = std::getenv("OVRIN_TEST_DATA");
  std::ifstream in(std::string(dir ? dir : "tests/data") + "/llm/" + name, std::ios::binary);
  EXPECT_TRUE(in) << "missing " << name;
  std::ostringstream s;
  s << in.rdbuf();
  std::string text = s.str();
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A conversation that uses every form the wire knows: text, an image beside text, an
// assistant turn with reasoning, text and a tool call, and the tool's result.
std::vector<Message> conversation() {
  Message ask{"user",
              {TextBlock{"What is in this picture?"},
               ImageBlock{ImageSource{"base64", "image/png", "iVBORw0KGgo="}}},
              std::nullopt};
  Message call{
      "assistant",
      {TextBlock{"Let me read the notes."},
       ToolUseBlock{"call_1", "read", json::Value::object({{"path", "notes.txt"}, {"limit", 10}})}},
      std::string("The user wants the notes.")};
  Message result{"user",
                 {ToolResultBlock{"call_1", ToolResultContentField(std::string("a cat")), false}},
                 std::nullopt};
  return {ask, call, result};
}

std::vector<ToolDefinition> tools() {
  return {ToolDefinition{
      "read", "Read a file",
      json::Value::object(
          {{"type", "object"},
           {"properties",
            json::Value::object({{"path", json::Value::object({{"type", "string"}})}})},
           {"required", json::Value::array({"path"})}})}};
}

struct Fixture {
  std::shared_ptr<FakeHttpClient> http = std::make_shared<FakeHttpClient>();
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  std::vector<std::chrono::nanoseconds> waits;

  RetryEnv env() {
    RetryEnv e;
    e.clock = clock;
    e.sleep = [this](std::chrono::nanoseconds d) { return record_wait(this, d); };
    return e;
  }
  static rt::Task<void> record_wait(Fixture* f, std::chrono::nanoseconds d) {
    f->waits.push_back(d);
    f->clock->advance(d);
    co_return;
  }
  OpenAiClient openai() {
    return OpenAiClient::create("sk-test", "gpt-test").with_http_client(http).with_retry_env(env());
  }
  ZhipuClient zhipu() {
    return ZhipuClient::create("zk-test", "glm-test").with_http_client(http).with_retry_env(env());
  }
};

const char* kReply =
    R"({"id":"c1","object":"chat.completion","model":"gpt-test-0613","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Two calls.","reasoning_content":"",)"
    R"("tool_calls":[{"id":"t1","type":"function","function":{"name":"read","arguments":"{\"path\":\"a\"}"}},)"
    R"({"id":"t2","type":"function","function":{"name":"ls","arguments":"  "}}]},)"
    R"("finish_reason":"tool_calls"}],"usage":{"prompt_tokens":10,"completion_tokens":5,)"
    R"("total_tokens":15,"prompt_tokens_details":{"cached_tokens":4}}})";

TEST(OpenAiClient, SendsTheGoldenBodyToItsPathWithItsHeaders) {
  Fixture f;
  f.http->push(FakeReply(200, kReply));
  OpenAiClient client = f.openai().with_temperature(0.7f).with_max_tokens(1024);
  auto msgs = conversation();
  auto defs = tools();
  auto reply = run(client.complete(msgs, "You are terse.", defs));
  ASSERT_TRUE(reply) << reply.error().long_form();
  auto sent = f.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_FALSE(sent[0].streaming);
  EXPECT_EQ(sent[0].url, "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(sent[0].headers, (http::Headers{{"Authorization", "Bearer sk-test"}}));
  EXPECT_EQ(sent[0].body, llm_golden("openai_request_full.json"));
}

TEST(OpenAiClient, StreamingBodyAddsTheStreamKeys) {
  Fixture f;
  f.http->push(FakeReply(200, "", {"data: [DONE]\n\n"}));
  OpenAiClient client = f.openai().with_temperature(0.7f).with_max_tokens(1024);
  auto msgs = conversation();
  auto defs = tools();
  auto rx = run(client.complete_streaming(msgs, "You are terse.", defs));
  ASSERT_TRUE(rx) << rx.error().long_form();
  auto sent = f.http->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_TRUE(sent[0].streaming);
  EXPECT_EQ(sent[0].body, llm_golden("openai_request_full_stream.json"));
}

TEST(ZhipuClient, SendsTheSameWireToItsOwnEndpoint) {
  Fixture f;
  f.http->push(FakeReply(200, kReply));
  f.http->push(FakeReply(200, "", {"data: [DONE]\n\n"}));
  ZhipuClient client = f.zhipu();
  auto msgs = conversation();
  auto reply = run(client.complete(msgs, std::nullopt, {}));
  ASSERT_TRUE(reply) << reply.error().long_form();
  EXPECT_EQ(reply->meta->provider, "zhipu");
  EXPECT_EQ(reply->meta->request_url, "https://open.bigmodel.cn/api/paas/v4/chat/completions");
  auto rx = run(client.complete_streaming(msgs, std::nullopt, {}));
  ASSERT_TRUE(rx);
  auto sent = f.http->requests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.url, "https://open.bigmodel.cn/api/paas/v4/chat/completions");
    EXPECT_EQ(r.headers, (http::Headers{{"Authorization", "Bearer zk-test"}}));
  }
  EXPECT_EQ(sent[0].body, llm_golden("zhipu_request.json"));
  EXPECT_EQ(sent[1].body, llm_golden("zhipu_request_stream.json"));
  // A new origin keeps the Zhipu path.
  ZhipuClient moved = ZhipuClient::create("k", "m").with_base_url("http://proxy.local/v1/");
  EXPECT_EQ(moved.inner().base_url() + moved.inner().chat_path(),
            "http://proxy.local/api/paas/v4/chat/completions");
}

// A tool choice goes into the body of both calls, beside the tools; Zhipu passes it on.
TEST(OpenAiClient, ToolChoiceNoneGoesIntoBothCalls) {
  const std::vector<Message> msgs = {Message::user("hi")};
  const std::vector<ToolDefinition> defs = {
      {"ls", "Lists", json::Value::object({{"type", "object"}})}};
  const std::string tail =
      R"("tool_choice":"none","tools":[{"function":{"description":"Lists","name":"ls",)"
      R"("parameters":{"type":"object"}},"type":"function"}]})";
  struct Case {
    const char* name;
    std::function<LlmClientHandle(Fixture&)> client;
    std::string model;
  };
  const Case cases[] = {
      {"openai", [](Fixture& f) { return std::make_shared<OpenAiClient>(f.openai()); },
       "gpt-test"},
      {"zhipu", [](Fixture& f) { return std::make_shared<ZhipuClient>(f.zhipu()); }, "glm-test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.http->push(FakeReply(200, kReply));
    f.http->push(FakeReply(200, "", {"data: [DONE]\n\n"}));
    LlmClientHandle client = c.client(f);
    ASSERT_TRUE(run(client->complete(msgs, std::nullopt, defs, ToolChoice::None)));
    ASSERT_TRUE(run(client->complete_streaming(msgs, std::nullopt, defs, ToolChoice::None)));
    auto sent = f.http->requests();
    ASSERT_EQ(sent.size(), 2u);
    const std::string head = R"({"messages":[{"content":"hi","role":"user"}],"model":")" + c.model;
    EXPECT_EQ(sent[0].body, head + R"(",)" + tail);
    EXPECT_EQ(sent[1].body,
              head + R"(","stream":true,"stream_options":{"include_usage":true},)" + tail);
  }
}

TEST(OpenAiClient, ReplyBecomesTheResponse) {
  Fixture f;
  f.http->push(FakeReply(200, kReply));
  OpenAiClient client = f.openai().with_base_url("https://llm.local/v1/");
  auto reply = run(client.complete({}, std::nullopt, {}));
  ASSERT_TRUE(reply) << reply.error().long_form();
  const Message& m = reply->message;
  EXPECT_EQ(m.role, "assistant");
  ASSERT_EQ(m.content.size(), 3u);
  EXPECT_EQ(std::get<TextBlock>(m.content[0]).text, "Two calls.");
  EXPECT_EQ(std::get<ToolUseBlock>(m.content[1]).input, json::Value::object({{"path", "a"}}));
  EXPECT_EQ(std::get<ToolUseBlock>(m.content[2]).input, json::Value::object());  // blank
  EXPECT_EQ(m.reasoning_content, "");                                            // as received
  EXPECT_EQ(reply->usage.cache_read_tokens, 4u);
  EXPECT_EQ(reply->stop_reason, "tool_calls");
  ASSERT_TRUE(reply->meta);
  EXPECT_EQ(reply->meta->provider, "openai");
  EXPECT_EQ(reply->meta->request_model, "gpt-test");
  EXPECT_EQ(reply->meta->request_url, "https://llm.local/v1/chat/completions");
  EXPECT_EQ(f.http->requests()[0].url, "https://llm.local/v1/chat/completions");
  EXPECT_EQ(reply->meta->response_id, "c1");
  EXPECT_EQ(reply->meta->response_model, "gpt-test-0613");
  EXPECT_EQ(reply->meta->first_token_ms, std::nullopt);
  EXPECT_EQ(reply->meta->duration_ms, 0u);
}

TEST(OpenAiClient, RequestUrlInMetaIsMasked) {
  Fixture f;
  f.http->push(FakeReply(200, kReply));
  OpenAiClient client = f.openai()
                            .with_base_url("https://user:secret@llm.local")
                            .with_chat_path("chat?api_key=s3cr3t");
  auto reply = run(client.complete({}, std::nullopt, {}));
  ASSERT_TRUE(reply);
  EXPECT_EQ(f.http->requests()[0].url, "https://user:secret@llm.local/chat?api_key=s3cr3t");
  EXPECT_EQ(reply->meta->request_url, "https://***@llm.local/chat?api_key=***");
}

TEST(OpenAiClient, ErrorTexts) {
  log::CaptureSink quiet;
  struct Row {
    FakeReply reply;
    std::string error;
  };
  const std::string url = "https://api.openai.com/v1/chat/completions";
  std::vector<Row> rows = {
      {FakeReply(401, "{\"error\":\"bad key\"}"),
       "OpenAI API error at " + url + " (401 Unauthorized): {\"error\":\"bad key\"}"},
      {FakeReply(302, "moved"), "OpenAI API error at " + url + " (302 Found): moved"},
      {FakeReply(200, "<html>"),
       "Failed to parse OpenAI response: expected value at line 1 column 1"},
      {FakeReply(200, R"({"choices":[]})"),
       "Failed to parse OpenAI response: missing field `usage` at line 1 column 14"},
      {FakeReply{200, R"({"choices":[],"usage":{}})"}, "No choices"},
  };
  for (Row& r : rows) {
    Fixture f;
    f.http->push(r.reply);
    auto reply = run(f.openai().complete({}, std::nullopt, {}));
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().long_form(), r.error);
    EXPECT_EQ(f.http->requests().size(), 1u) << "never retried";
  }
}

TEST(OpenAiClient, RetriesWithBackoffThenSucceeds) {
  log::CaptureSink logs("ovrin_code_core::retry=trace");
  Fixture f;
  f.http->push(FakeReply(429, "slow").with_retry_after("1"));  // post() has no Retry-After
  f.http->push(FakeReply(0, "weird"));                         // counts as 500
  f.http->push(FakeReply(200, kReply));
  auto reply = run(f.openai().complete({}, std::nullopt, {}));
  ASSERT_TRUE(reply) << reply.error().long_form();
  ASSERT_EQ(f.waits.size(), 2u);
  EXPECT_GE(f.waits[0], 750ms);
  EXPECT_LE(f.waits[0], 1250ms);
  EXPECT_GE(f.waits[1], 1500ms);
  EXPECT_LE(f.waits[1], 2500ms);
  auto events = logs.events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_NE(events[1].message.find("failed with 500 Internal Server Error (attempt 2/4)"),
            std::string::npos);
  EXPECT_EQ(events[2].message, "LLM API request succeeded after 2 retries");
  // The duration covers the waits.
  EXPECT_EQ(*reply->meta->duration_ms, static_cast<uint64_t>((f.waits[0] + f.waits[1]) / 1ms));
}

TEST(OpenAiClient, TransportFailureIsNotRetried) {
  Fixture f;
  f.http->push(FakeReply::failure(
      GeneralError("Failed to send request to X", GeneralError("connection failed"))));
  auto reply = run(f.openai().complete({}, std::nullopt, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().long_form(), "Failed to send request to X: connection failed");
  EXPECT_EQ(f.http->requests().size(), 1u);
}

TEST(OpenAiClient, InvalidApiKeyFailsBeforeSending) {
  auto transport = std::make_shared<testing::RecordingTransport>();
  OpenAiClient client = OpenAiClient::create("sk-bad\r\nX-Evil: 1", "gpt")
                            .with_http_client(std::make_shared<DefaultHttpClient>(transport));
  auto reply = run(client.complete({}, std::nullopt, {}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message(),
            "Failed to send request to https://api.openai.com/v1/chat/completions");
  auto stream = run(client.complete_streaming({}, std::nullopt, {}));
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().long_form(),
            "Failed to send streaming request: Failed to send streaming request to "
            "https://api.openai.com/v1/chat/completions");
  EXPECT_TRUE(transport->requests().empty());
}

// Streaming: every retry happens before the receiver is returned, with Retry-After honoured.
TEST(OpenAiClient, StreamingRetriesHonourRetryAfter) {
  log::CaptureSink quiet;
  Fixture f;
  f.http->push(FakeReply(429, "wait").with_retry_after("45"));
  f.http->push(FakeReply(503, "busy").with_retry_after("Wed, 21 Oct 2015 07:28:00 GMT"));
  f.http->push(FakeReply{
      200, "", {"data: {\"choices\":[{\"delta\":{\"content\":\"hi\"}}]}\n\n", "data: [DONE]\n\n"}});
  auto rx = run(f.openai().complete_streaming({}, std::nullopt, {}));
  ASSERT_TRUE(rx) << rx.error().long_form();
  ASSERT_EQ(f.waits.size(), 2u);
  EXPECT_EQ(f.waits[0], 45s);     // not capped at max_delay_ms
  EXPECT_GE(f.waits[1], 1500ms);  // a date falls back to the backoff
  EXPECT_LE(f.waits[1], 2500ms);
  auto first = run(rx->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<StreamEvent::TextDelta>(*first).text, "hi");
  auto done = run(rx->recv());
  ASSERT_TRUE(done);
  const LlmResponse& r = std::get<StreamEvent::Done>(*done).response;
  EXPECT_EQ(r.text(), "hi");
  EXPECT_EQ(r.meta->duration_ms, static_cast<uint64_t>((f.waits[0] + f.waits[1]) / 1ms));
  EXPECT_FALSE(run(rx->recv()));  // closed after Done
}

TEST(OpenAiClient, StreamingErrorTexts) {
  log::CaptureSink quiet;
  {
    Fixture f;
    for (int i = 0; i < 4; ++i) f.http->push(FakeReply(503, "busy " + std::to_string(i)));
    auto rx = run(f.openai().complete_streaming({}, std::nullopt, {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().message(),
              "LLM API request failed after 4 attempts. Last status: 503 Service Unavailable "
              "Body: busy 3");
    EXPECT_EQ(f.http->requests().size(), 4u);
    EXPECT_EQ(f.waits.size(), 3u);
  }
  {
    Fixture f;
    f.http->push(FakeReply(400, "bad"));
    auto rx = run(f.openai().complete_streaming({}, std::nullopt, {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().message(),
              "OpenAI API error at https://api.openai.com/v1/chat/completions (400 Bad Request): "
              "bad");
  }
  {
    Fixture f;
    f.http->push(FakeReply(429, "x"));
    RetryConfig none;
    none.retryable_statuses.clear();
    auto rx = run(f.openai().with_retry_config(none).complete_streaming({}, std::nullopt, {}));
    ASSERT_FALSE(rx);
    EXPECT_EQ(rx.error().message(),
              "OpenAI API error at https://api.openai.com/v1/chat/completions (429 Too Many "
              "Requests): x");
  }
}

// A body cut by a read error ends the channel without Done.
TEST(OpenAiClient, StreamCutByReadErrorEndsWithoutDone) {
  log::CaptureSink quiet;
  Fixture f;
  f.http->push(FakeReply(200, "", {"data: {\"choices\":[{\"delta\":{\"content\":\"par\"}}]}\n\n"})
                   .cut_by(http::Error{http::ErrorKind::transfer, "connection reset"}));
  auto rx = run(f.openai().complete_streaming({}, std::nullopt, {}));
  ASSERT_TRUE(rx);
  auto first = run(rx->recv());
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<StreamEvent::TextDelta>(*first).text, "par");
  EXPECT_FALSE(run(rx->recv()));
}

TEST(OpenAiClient, Adjusters) {
  EXPECT_EQ(OpenAiClient::create("k", "m").with_chat_path("x/y").chat_path(), "/x/y");
  EXPECT_EQ(OpenAiClient::create("k", "m").with_chat_path("").chat_path(), "/");
  EXPECT_EQ(OpenAiClient::create("k", "m").with_chat_path("/z").chat_path(), "/z");
  EXPECT_EQ(OpenAiClient::create("k", "m").with_base_url("http://h/v1/v1//").base_url(),
            "http://h");
  OpenAiClient d = OpenAiClient::create("k", "m");
  EXPECT_EQ(d.provider_name(), "openai");
  EXPECT_EQ(d.base_url() + d.chat_path(), "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(d.retry_config(), RetryConfig{});
  EXPECT_EQ(d.temperature(), std::nullopt);
  EXPECT_EQ(d.max_tokens(), std::nullopt);
}

}  // namespace
}  // namespace ovrin::code
