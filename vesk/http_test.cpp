/*
 * Tests the HTTP transport against the scripted harness run as a server. Each test starts the
 * harness with scenarios, connects a client to its port, and checks either the requests the
 * harness recorded or the exact text of the errors returned. The cases cover headers and the query
 * path, status codes and unreadable bodies, the cut of long error bodies, which bearer tokens
 * build a client, failing or cancelling at each step, and a body that stalls.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/json/codec.hpp"
#include "vesk/client.hpp"
#include "vesk/harness_test_support.hpp"
#include "vesk/http_transport.hpp"

namespace ovrin::vesk {
namespace {

using json::Value;
using rt::testing::run;
using namespace vesk::testing;  // the harness helpers
using ::testing::StartsWith;

std::string url_of(const HarnessServer& s, std::string path = "/vesk") {
  return "http://127.0.0.1:" + std::to_string(s.port) + path;
}

// Throws so that a failed connect stops the test with its error text; it is used where connecting
// is not what is being tested.
std::shared_ptr<const VeskClient> connected(HttpTransportConfig c) {
  auto client = run(VeskClient::connect(std::move(c)));
  if (!client) throw std::runtime_error(client.error().to_string());
  return *client;
}

TEST(VeskHttp, PostsWithHeadersAndReadsTheReply) {
  HarnessRecord record;
  // The harness requires the bearer token and answers the pre_action event with a block decision
  // carrying the reason "no".
  HarnessServer server(testing::harness_args(
      record, "--http", {"expect-bearer"},
      {"--token", "s3cret", "--decide", R"({"pre_action":[{"decision":"block","reason":"no"}]})"}));
  // The query string is part of the URL so the test can check that it reaches the harness in the
  // request path.
  auto client = connected({url_of(server, "/vesk?x=1"), "s3cret"});
  ASSERT_TRUE(run(client->handshake()));
  auto d = run(send(client, VeskEventType::PreAction));
  ASSERT_TRUE(d) << d.error().to_string();
  EXPECT_TRUE(*d == Decision(BlockDecision{"no", std::nullopt}));
  // PostAction does not wait for a decision, so it goes as a notification and succeeds once
  // written.
  ASSERT_TRUE(run(send(client, VeskEventType::PostAction)));

  auto lines = record.lines();
  ASSERT_EQ(lines.size(), 6u);
  auto head = json::parse(lines[0]);
  ASSERT_TRUE(head);
  EXPECT_EQ((*head)["path"].as_string(), "/vesk?x=1");
  EXPECT_EQ((*head)["headers"]["Authorization"].as_string(), "Bearer s3cret");
  EXPECT_EQ((*head)["headers"]["Content-Type"].as_string(), "application/json");
  EXPECT_THAT(lines[1], StartsWith(R"({"jsonrpc":"2.0","id":")"));
  // The last body has a method but no id, which marks it as the notification.
  EXPECT_THAT(lines[5], StartsWith(R"({"jsonrpc":"2.0","method":"vesk/event","params":{)"));

  // A wrong token is the harness's 401, shown with its body.
  auto wrong = connected({url_of(server), "other"});
  // Connecting with a wrong token still succeeds because building the HTTP client sends nothing;
  // the refusal first shows up at the handshake, with the harness's reply body appended.
  auto refused = run(wrong->handshake());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Transport error: HTTP error: 401 Unauthorized - busy");
}

TEST(VeskHttp, StatusesAndUnreadableReplies) {
  struct Case {
    const char* scenario;
    const char* request_error;  // null: succeeds
  };
  // A 204 has no body to parse, a redirect is reported rather than followed, and the body limit is
  // 16 << 20 = 16777216 bytes.
  const Case cases[] = {
      {"status-200", nullptr},
      {"status-204", "Protocol error: Failed to parse response: "},
      {"status-404", "Transport error: HTTP error: 404 Not Found - busy"},
      {"status-500", "Transport error: HTTP error: 500 Internal Server Error - busy"},
      {"redirect", "Transport error: HTTP error: 307 Temporary Redirect - "},
      {"handshake-garbage", "Serialization error: missing field `harness_info`"},
      {"huge-body", "Protocol error: Failed to parse response: body exceeds 16777216 bytes"},
  };
  for (const Case& c : cases) {
    HarnessRecord record;
    // Each case gets its own record file and harness, so one scenario cannot affect another.
    HarnessServer server(testing::harness_args(record, "--http", {c.scenario}));
    auto client = connected({url_of(server), std::nullopt});
    auto hello = run(client->handshake());
    if (!c.request_error) {
      EXPECT_TRUE(hello) << c.scenario << ": " << hello.error().to_string();
    } else {
      ASSERT_FALSE(hello) << c.scenario;
      EXPECT_THAT(hello.error().to_string(), StartsWith(c.request_error)) << c.scenario;
    }
    // A notification succeeds whatever the status.
    EXPECT_TRUE(run(send(client, VeskEventType::SessionEnd))) << c.scenario;
  }
}

// An error reply shows its first 1,000 characters (not bytes).
TEST(VeskHttp, ErrorBodiesAreCut) {
  HarnessRecord record;
  HarnessServer server(harness_args(record, "--http", {"status-503", "long-body"}));
  auto client = connected({url_of(server), std::nullopt});
  auto hello = run(client->handshake());
  ASSERT_FALSE(hello);
  std::string shown;
  // The expected text is 1000 two-byte sequences, 2000 bytes in all; a cut at 1000 bytes would
  // keep only half of them.
  for (int i = 0; i < 1000; ++i) shown += "\xc3\xa9";
  EXPECT_EQ(hello.error().to_string(),
            "Transport error: HTTP error: 503 Service Unavailable - " + shown);
}

TEST(VeskHttp, BearerTokensThatMakeNoHeader) {
  struct Token {
    std::string token;
    bool ok;
  };
  // Tab, non-ASCII bytes and the empty token build a client, while newline, carriage return and
  // byte 0x7f are rejected. Port 1 is used only because building makes no connection.
  const Token tokens[] = {{"a\tb", true}, {"caf\xc3\xa9", true}, {"", true},
                          {"a\nb", false}, {"a\rb", false},     {"a\x7f", false}};
  for (const Token& t : tokens) {
    auto built = VeskHttpTransport::build_client("http://127.0.0.1:1/", t.token);
    EXPECT_EQ(built.has_value(), t.ok) << t.token;
    if (!t.ok) {
      EXPECT_EQ(built.error().to_string(), "Authentication failed: Invalid bearer token");
    }
  }
}

// Fail or cancel at each step of connect -> handshake -> event (the first POST connects).
TEST(VeskHttp, FailOrCancelAtEachStep) {
  const std::string failed = "Transport error: HTTP request failed: ";
  const std::string note_failed = "Transport error: HTTP notification failed: ";
  // Bad URL and refused connections fail only at the handshake, the first POST. Their later
  // Heartbeat notification also fails, so notifications still report transport failures. After a
  // cancelled handshake the client remains usable, and the later event gets allow.
  const StepCase cases[] = {
      {"bad bearer", {"bad-bearer"}, Step::connect, Ending::fails,
       "Authentication failed: Invalid bearer token", ""},
      {"bad URL", {"bad-url"}, Step::handshake, Ending::fails, failed, note_failed, false, false,
       VeskEventType::Heartbeat},
      {"refused", {"refused"}, Step::handshake, Ending::fails, failed, note_failed, false, false,
       VeskEventType::Heartbeat},
      {"handshake cancelled", {"handshake-silent"}, Step::handshake, Ending::cancelled, "",
       "allow"},
      {"dead after the handshake", {}, Step::event, Ending::fails, failed, failed, true},
      {"closes without a reply", {"close"}, Step::event, Ending::fails, failed, ""},
      {"event cancelled", {"silent"}, Step::event, Ending::cancelled, "", ""},
  };
  for_each_case_at_once(cases, [&](const StepCase& c) {
    HarnessRecord record;
    HarnessServer server(testing::harness_args(record, "--http", c.scenarios));
    const std::string first = c.scenarios.empty() ? "" : c.scenarios.front();
    StepHooks hooks;
    // The refused URL carries the word secret in its query, and hooks.secret checks that no error
    // text shows it.
    hooks.config = HttpTransportConfig{
        first == "bad-url"   ? "not a url"
        : first == "refused" ? "http://127.0.0.1:1/closed?token=secret"
                             : url_of(server),
        first == "bad-bearer" ? std::optional<std::string>("a\nb") : std::nullopt};
    // The client argument is not needed: killing and reaping the harness before the step is
    // enough.
    hooks.end_harness = [&](const std::shared_ptr<const VeskClient>&) { server.stop(); };
    hooks.secret = "secret";
    hooks.under_way = [&](Step s) {
      // At two recorded lines per POST, two lines mean the handshake has arrived and four mean the
      // event has.
      return record.lines().size() >= (s == Step::handshake ? 2u : 4u);
    };
    // All rows run at once, each on its own thread, so rows that wait out a limit overlap.
    run_steps(c, hooks);
  });
}

// A 2xx head followed by a body that never comes ends at the 30 s limit.
TEST(VeskHttp, SlowBodyEndsAtTheLimit) {
  HarnessRecord record;
  HarnessServer server(testing::harness_args(record, "--http", {"slow-body"}));
  auto client = connected({url_of(server), std::nullopt});
  // The 60 s outer limit only guards the test itself; the transport's own limit must end the
  // handshake first.
  auto hello = rt::block_on(rt::timeout(std::chrono::seconds(60), client->handshake()));
  ASSERT_TRUE(hello && *hello);
  ASSERT_FALSE(**hello);
  EXPECT_THAT((**hello).error().to_string(),
              StartsWith("Protocol error: Failed to parse response: "));
}

}  // namespace
}  // namespace ovrin::vesk
