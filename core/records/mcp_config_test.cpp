/*
 * Tests reading and writing of MCP server entries. Golden JSON cases from a shared file run
 * through one reader per type. Written entries are read back for each transport kind. Lists of
 * entries inside a larger record go through McpServerConfig::from_json_value. The debug texts are
 * checked to hide every secret the samples carry. sample_server builds one fully populated entry
 * that both the round-trip and the debug-text tests share.
 */
#include "core/records/mcp_config.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/protocol_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using protocol_testing::Outcome;
using protocol_testing::read_case;
using testing::parse;

// Adapts the entry reader to the golden-case runner: a failure yields its error text and no value,
// a success yields the entry written back as a Value, so a case can compare either the message or
// the written form.
Outcome read_server(const Value& c) {
  auto r = McpServerConfig::from_json_value(c["input"]);
  if (!r) return {false, r.error().to_string(), {}};
  return {true, {}, json::to_value(*r)};
}

TEST(McpConfigRecords, GoldenReadingCases) {
  size_t n = protocol_testing::run_cases("protocol_mcp_config_cases.json",
                                         {{"McpServerConfig", read_server},
                                          {"McpTransportConfig", read_case<McpTransportConfig>},
                                          {"OAuthConfig", read_case<OAuthConfig>},
                                          {"TokenResponse", read_case<TokenResponse>}});
  // The count guards against the case file loading empty or losing most of its cases, which would
  // otherwise let the test pass without checking anything.
  EXPECT_GT(n, 60u);
}

// Every field is set away from its default (enabled false, a 5-second time-out instead of 60, env
// and oauth present), so a round trip that dropped or defaulted any field would fail the equality
// check.
McpServerConfig sample_server(McpTransportConfig transport) {
  McpServerConfig s;
  s.name = "tools";
  s.transport = std::move(transport);
  s.enabled = false;
  s.env = {{"API_KEY", "sk-live-123"}};
  // Positional members follow OAuthConfig's declaration order: auth_url, token_url, client_id,
  // client_secret, scopes, redirect_uri, then an absent access_token.
  s.oauth = OAuthConfig{"https://auth/a", "https://auth/t", "cid",       "shh",
                        {"read"},         "https://r",      std::nullopt};
  s.tool_timeout_secs = 5;
  return s;
}

// The written form of an entry reads back to the same entry, whichever the transport.
TEST(McpConfigRecords, WrittenEntriesReadBack) {
  const McpTransportConfig transports[] = {
      StdioTransportConfig{"srv", {"--port", "1"}},
      HttpTransportConfig{"http://127.0.0.1:1", {{"Authorization", "Bearer x"}}},
      StreamableHttpTransportConfig{"http://127.0.0.1:2/mcp", {}},
  };
  for (const auto& t : transports) {
    McpServerConfig s = sample_server(t);
    // The entry is written to a Value and read back through the lenient reader, so the written
    // tagged transport form must be one that reader accepts.
    auto back = McpServerConfig::from_json_value(json::to_value(s));
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, s) << json::to_string(s);
  }
  // A default entry shows that every member is written, including a null oauth, the 60-second
  // default and the tagged transport object with its type first.
  McpServerConfig plain;
  plain.name = "p";
  EXPECT_EQ(json::to_string(plain),
            R"({"name":"p","transport":{"type":"stdio","command":"","args":[]},"enabled":true,)"
            R"("env":{},"oauth":null,"tool_timeout_secs":60})");
}

// Inside a larger record, a list of entries is read entry by entry with the lenient reader.
TEST(McpConfigRecords, ListsOfEntriesUseTheEntryReader) {
  // The first element uses the text transport form with the underscore spelling that only the
  // entry reader accepts; the second is not an object and must fail.
  const char* list = R"([{"name":"a","transport":"streamable_http","url":"u","enabled":true},"x"])";
  auto from_text = json::from_str<std::vector<McpServerConfig>>(list);
  ASSERT_FALSE(from_text);
  // Read from text, the error carries a position: column 72 is the closing quote of the rejected
  // "x" element, where its reading stopped.
  EXPECT_EQ(from_text.error().to_string(),
            "invalid type: string \"x\", expected a map at line 1 column 72");
  auto from_value = json::from_value<std::vector<McpServerConfig>>(parse(list));
  ASSERT_FALSE(from_value);
  // From an already parsed Value, the same message comes without a position.
  EXPECT_EQ(from_value.error().to_string(), "invalid type: string \"x\", expected a map");

  // toolTimeoutSecs is the camelCase spelling, read here because tool_timeout_secs is absent.
  auto one = json::from_value<std::vector<McpServerConfig>>(parse(
      R"([{"name":"a","transport":"streamable_http","url":"u","enabled":false,"toolTimeoutSecs":3}])"));
  ASSERT_TRUE(one) << one.error().to_string();
  ASSERT_EQ(one->size(), 1u);
  // No headers were given, so they read as an empty map.
  EXPECT_EQ((*one)[0].transport, McpTransportConfig(StreamableHttpTransportConfig{"u", {}}));
  EXPECT_FALSE((*one)[0].enabled);
  EXPECT_EQ((*one)[0].tool_timeout_secs, 3u);

  // The list codec rejects a non-array before any entry reader runs.
  EXPECT_EQ(json::from_value<std::vector<McpServerConfig>>(Value::object()).error().message,
            "invalid type: map, expected a sequence");
}

TEST(McpConfigRecords, DebugTextsHideSecrets) {
  struct Case {
    std::string shown, expected;
  };
  // The auth URL carries user credentials, query values and a fragment; the expected text shows
  // credentials and query values replaced while host, path, query keys and fragment stay.
  OAuthConfig oauth{"https://u:pw@auth.example/authorize?client=c&key=abc#frag",
                    "https://auth.example/token",
                    "cid",
                    "client-secret-value",
                    {"read", "write"},
                    "http://127.0.0.1/cb",
                    "access-token-value"};
  const Case cases[] = {
      {debug_string(oauth),
       R"(OAuthConfig { auth_url: "https://[REDACTED]@auth.example/authorize?client=[REDACTED]&key=[REDACTED]#frag", )"
       R"(token_url: "https://auth.example/token", client_id: "cid", client_secret: Some([REDACTED]), )"
       R"(scopes: ["read", "write"], redirect_uri: "http://127.0.0.1/cb", access_token: Some([REDACTED]) })"},
      {debug_string(OAuthConfig{"a", "t", "c", std::nullopt, {}, "r", std::nullopt}),
       R"(OAuthConfig { auth_url: "a", token_url: "t", client_id: "c", client_secret: None, )"
       R"(scopes: [], redirect_uri: "r", access_token: None })"},
      {debug_string(TokenResponse{"at-secret", "Bearer", 3600, "rt-secret"}),
       R"(TokenResponse { access_token: [REDACTED], token_type: "Bearer", expires_in: Some(3600), )"
       R"(refresh_token: Some([REDACTED]) })"},
      {debug_string(McpTransportConfig(
           HttpTransportConfig{"http://h/sse?token=t0k", {{"Authorization", "Bearer b"}}})),
       R"(Http { url: "http://h/sse?token=[REDACTED]", headers: {"Authorization": [REDACTED]} })"},
      {debug_string(McpTransportConfig(StreamableHttpTransportConfig{"http://h", {}})),
       R"(StreamableHttp { url: "http://h", headers: {} })"},
      {debug_string(sample_server(StdioTransportConfig{"srv", {"-v"}})),
       R"(McpServerConfig { name: "tools", transport: Stdio { command: "srv", args: ["-v"] }, )"
       R"(enabled: false, env: {"API_KEY": [REDACTED]}, oauth: Some(OAuthConfig { )"
       R"(auth_url: "https://auth/a", token_url: "https://auth/t", client_id: "cid", )"
       R"(client_secret: Some([REDACTED]), scopes: ["read"], redirect_uri: "https://r", )"
       R"(access_token: None }), tool_timeout_secs: 5 })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown, c.expected);
    // Beyond the exact texts, every secret fragment used in any sample must be absent from every
    // debug text, so a leak shared by an expected string would still be caught.
    for (const char* secret : {"pw", "abc", "client-secret-value", "access-token-value",
                               "at-secret", "rt-secret", "t0k", "Bearer b", "sk-live"}) {
      EXPECT_EQ(c.shown.find(secret), std::string::npos) << secret << " in " << c.shown;
    }
  }
}

}  // namespace
}  // namespace ovrin::code
