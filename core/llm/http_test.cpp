/*
 * Tests the status rule, the retry-after filter and DefaultHttpClient over a RecordingTransport,
 * which keeps every request that reaches it and answers with its `response` field or fails with
 * `fail`. Each test drives a coroutine to its end with run(), then checks both the reply and what
 * the transport saw. Tests that reuse one transport change its response between calls, and each
 * call reads it afresh.
 */
#include "core/llm/http.hpp"

#include <gtest/gtest.h>

#include "core/llm/fake_http_client.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using rt::testing::run;
using testing::RecordingTransport;

// The edges are tested on both sides: 99 and 1000 become 500, while 100 and 999 pass unchanged.
TEST(LlmHttpStatus, OutOfRangeCountsAs500) {
  EXPECT_EQ(effective_status(0), 500);
  EXPECT_EQ(effective_status(99), 500);
  EXPECT_EQ(effective_status(1000), 500);
  EXPECT_EQ(effective_status(100), 100);
  EXPECT_EQ(effective_status(999), 999);
  EXPECT_TRUE(is_success_status(299));
  EXPECT_FALSE(is_success_status(300));  // redirects are never followed: a 3xx is an error
  // A raw 0 counts as 500 first, so it is not a success.
  EXPECT_FALSE(is_success_status(0));
}

TEST(LlmHttpHeaders, RetryAfterOnlyWhenVisibleAscii) {
  // The header is stored as "Retry-After" but looked up as "retry-after", so the test expects a
  // lookup that ignores case.
  auto head = [](std::string v) { return http::ResponseHead{429, {{"Retry-After", v}}}; };
  EXPECT_EQ(retry_after_header(head("2")), "2");
  EXPECT_EQ(retry_after_header(head("Wed, 21 Oct 2015 07:28:00 GMT")),
            "Wed, 21 Oct 2015 07:28:00 GMT");
  // A tab is the one byte below 32 that the filter lets through.
  EXPECT_EQ(retry_after_header(head("1\t2")), "1\t2");
  // The bytes 0xc3 and 0xa9 are above 126, so the whole value is dropped rather than trimmed.
  EXPECT_EQ(retry_after_header(head("2\xc3\xa9")), std::nullopt);
  EXPECT_EQ(retry_after_header(http::ResponseHead{429, {}}), std::nullopt);
}

const std::string kBody = R"({"b":[1,2],"model":"m"})";

TEST(DefaultHttpClient, PostsCompactJsonWithHeadersInOrder) {
  auto transport = std::make_shared<RecordingTransport>();
  transport->response = {{200, {{"content-type", "application/json"}}}, "{\"ok\":true}"};
  DefaultHttpClient client(transport);
  auto reply = run(client.post("https://h.example/v1/chat", bearer_auth_headers("sk-1"), kBody));
  ASSERT_TRUE(reply) << reply.error().long_form();
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "{\"ok\":true}");
  auto sent = transport->requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].url, "https://h.example/v1/chat");
  // The caller's headers come first, and json_post appends Content-Type after them.
  EXPECT_EQ(sent[0].headers, (http::Headers{{"Authorization", "Bearer sk-1"},
                                            {"Content-Type", "application/json"}}));
  EXPECT_EQ(sent[0].body, R"({"b":[1,2],"model":"m"})");
}

TEST(DefaultHttpClient, EveryStatusIsAReplyAndTheCharsetIsHonoured) {
  auto transport = std::make_shared<RecordingTransport>();
  // The quoted charset names ISO-8859-1, so the single byte 0xe9 must decode to U+00E9.
  transport->response = {{418, {{"Content-Type", "text/plain; charset=\"ISO-8859-1\""}}},
                         "caf\xe9"};
  DefaultHttpClient client(transport);
  auto reply = run(client.post("https://h.example/", {}, kBody));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 418);
  EXPECT_EQ(reply->body, "caf\u00e9");

  // Without a charset the body is read as UTF-8, and the lone byte 0xe9 becomes U+FFFD.
  transport->response = {{200, {}}, "caf\xe9"};  // no charset: UTF-8, lossily
  auto utf8 = run(client.post("https://h.example/", {}, kBody));
  ASSERT_TRUE(utf8);
  EXPECT_EQ(utf8->body, "caf\uFFFD");
}

// A key pasted with its line break must fail the call before anything is sent, and the error
// must not show the key.
TEST(DefaultHttpClient, InvalidHeaderValueFailsWithoutSending) {
  auto transport = std::make_shared<RecordingTransport>();
  DefaultHttpClient client(transport);
  // validate_request rejects the line break in the key before the transport is reached.
  auto reply =
      run(client.post("https://u:pw@h.example/v1?key=abc", bearer_auth_headers("sk-1\n"), kBody));
  ASSERT_FALSE(reply);
  // The user info and the query value are both masked as *** in the message.
  EXPECT_EQ(reply.error().message(), "Failed to send request to https://***@h.example/v1?key=***");
  ASSERT_NE(reply.error().cause(), nullptr);
  EXPECT_EQ(reply.error().long_form().find("sk-1"), std::string::npos);
  auto streamed =
      run(client.post_streaming("https://h.example/", bearer_auth_headers("a\rb"), kBody));
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error().message(), "Failed to send streaming request to https://h.example/");
  // Neither the post nor the streaming post reached the transport.
  EXPECT_TRUE(transport->requests().empty());
}

// One transport (and so one set of open connections) serves every provider client of the
// process; the idle deadline stays each client's own, sent with each of its requests.
TEST(DefaultHttpClient, ProviderClientsShareOneTransportEachWithItsOwnDeadline) {
  using namespace std::chrono_literals;
  // Both clients come from the one static transport, yet each keeps its own deadline.
  HttpClientHandle quick = default_http_client(500ms);
  HttpClientHandle usual = default_http_client();
  auto* a = dynamic_cast<DefaultHttpClient*>(quick.get());
  auto* b = dynamic_cast<DefaultHttpClient*>(usual.get());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a, b);
  EXPECT_EQ(a->transport(), b->transport());
  EXPECT_EQ(a->idle_timeout(), 500ms);
  EXPECT_EQ(b->idle_timeout(), kProviderIdleTimeout);
}

TEST(DefaultHttpClient, TransportFailureCarriesItsCause) {
  auto transport = std::make_shared<RecordingTransport>();
  transport->fail = http::Error{http::ErrorKind::connect, "Connection refused"};
  DefaultHttpClient client(transport);
  auto reply = run(client.post("http://127.0.0.1:9/x", {}, kBody));
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      reply.error().long_form(),
      "Failed to send request to http://127.0.0.1:9/x: connection failed: Connection refused");
}

TEST(DefaultHttpClient, StreamingSplitsSuccessFromErrorBodies) {
  auto transport = std::make_shared<RecordingTransport>();
  // retry_after is read on a 2xx reply too, not only on an error.
  transport->response = {{200, {{"retry-after", "3"}}}, "data: x\n\n"};
  DefaultHttpClient client(transport);
  auto ok = run(client.post_streaming("https://h.example/", {}, kBody));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->retry_after, "3");
  EXPECT_EQ(ok->error_body, "");
  EXPECT_EQ(run(ok->byte_stream.read_all()).value(), "data: x\n\n");

  transport->response = {{503, {{"Retry-After", "7"}}}, "overloaded"};
  auto busy = run(client.post_streaming("https://h.example/", {}, kBody));
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->status, 503);
  EXPECT_EQ(busy->retry_after, "7");
  EXPECT_EQ(busy->error_body, "overloaded");
  // On a non-2xx reply the body goes to error_body, and byte_stream is the already-ended default,
  // which reads as "".
  EXPECT_EQ(run(busy->byte_stream.read_all()).value(), "");
}

}  // namespace
}  // namespace ovrin::code
