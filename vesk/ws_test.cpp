#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/json/codec.hpp"
#include "platform/runtime/join_set.hpp"
#include "vesk/client.hpp"
#include "vesk/harness_test_support.hpp"
#include "vesk/ws_transport.hpp"

namespace ovrin::vesk {
namespace {

using json::Value;
using rt::testing::run;
using namespace vesk::testing;  // the harness helpers
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string ws_url(const HarnessServer& s, std::string path = "/vesk",
                   std::string scheme = "ws", std::string host = "127.0.0.1") {
  return scheme + "://" + host + ":" + std::to_string(s.port) + path;
}

Result<std::shared_ptr<const VeskClient>, VeskError> connect(WebSocketTransportConfig c) {
  return run(VeskClient::connect(std::move(c)));
}

TEST(VeskWebSocket, TokenJoinsTheAddress) {
  struct Case {
    const char* url;
    std::optional<std::string> token;
    const char* address;
  };
  const Case cases[] = {
      {"ws://h/v", std::nullopt, "ws://h/v"},
      {"ws://h/v", "abc", "ws://h/v?token=abc"},
      {"ws://h/v", "", "ws://h/v?token="},
      {"ws://h/v?x=1", "a b&c=d/é", "ws://h/v?x=1&token=a%20b%26c%3Dd%2F%C3%A9"},
      {"ws://h/v#frag", "A-z_0.9~", "ws://h/v?token=A-z_0.9~#frag"},
  };
  for (const Case& c : cases) EXPECT_EQ(url_with_token(c.url, c.token), c.address) << c.url;
}

TEST(VeskWebSocket, MessagesRoutedByIdOverTheConnection) {
  HarnessRecord record;
  HarnessServer server(testing::harness_args(
      record, "--ws", {"reversed", "ping", "unknown-id"},
      {"--decide", R"({"pre_action":[{"decision":"block","reason":"a"},{"decision":"block","reason":"b"}]})"}));
  auto client = connect({ws_url(server, "/vesk?x=1"), "t k"});
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(run((*client)->handshake()));
  rt::JoinSet<Result<Decision, VeskError>> both;
  both.spawn(send(*client, VeskEventType::PreAction));
  both.spawn(send(*client, VeskEventType::PreAction));
  for (int i = 0; i < 2; ++i) {
    auto r = run(both.join_next());
    ASSERT_TRUE(r && *r && **r);
  }
  ASSERT_TRUE(run(send(*client, VeskEventType::SessionEnd)));
  ASSERT_TRUE(rt::testing::eventually([&] { return record.lines().size() >= 5; }));
  auto lines = record.lines();
  EXPECT_EQ(lines[0], R"({"path": "/vesk?x=1&token=t%20k"})");
  EXPECT_THAT(lines[1], StartsWith(R"({"jsonrpc":"2.0","id":")"));
  EXPECT_THAT(lines[1], HasSubstr(R"(","method":"vesk/handshake","params":{"agent_id":")"));
}

TEST(VeskWebSocket, PeersThatMisbehave) {
  {
    // A reply in a binary frame is no reply.
    HarnessRecord record;
    HarnessServer server(testing::harness_args(record, "--ws", {"binary"}));
    auto client = connect({ws_url(server), std::nullopt});
    ASSERT_TRUE(client);
    ASSERT_TRUE(run((*client)->handshake()));
    auto r = run(send(*client, VeskEventType::PreAction));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "Timeout after 10000ms");
  }
  {
    // A close from the harness ends the reader: waiting and later requests fail at once.
    HarnessRecord record;
    HarnessServer server(testing::harness_args(record, "--ws", {"close"}));
    auto client = connect({ws_url(server), std::nullopt});
    ASSERT_TRUE(client);
    ASSERT_TRUE(run((*client)->handshake()));
    for (int i = 0; i < 2; ++i) {
      auto r = run(send(*client, VeskEventType::PreAction));
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().to_string(),
                  ::testing::AnyOf("Connection closed", StartsWith("Transport error: Failed to send: ")));
    }
  }
}

TEST(VeskWebSocket, ConnectFailures) {
  struct Case {
    std::string url;
    const char* error;
  };
  HarnessRecord record;
  HarnessServer stalled(testing::harness_args(record, "--ws", {"stalled-upgrade"}));
  const Case cases[] = {
      {"http://127.0.0.1:1/v?token=secret", "URL is not a ws:// or wss:// address"},
      {"ws://127.0.0.1:1/v?token=secret", "Connection refused"},
      {ws_url(stalled, "/v?token=secret"), "timed out after 10000ms"},
  };
  for (const Case& c : cases) {
    auto r = connect({c.url, "secret"});
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error().to_string(),
              std::string("Transport error: WebSocket connection failed: ") + c.error);
    EXPECT_THAT(r.error().to_string(), ::testing::Not(HasSubstr("secret")));
  }
}

// wss against certificates made for "localhost": trusted through SSL_CERT_FILE, refused
// without it and for another host name.
TEST(VeskWebSocket, SecureConnections) {
  HarnessRecord record;
  const std::string dir = record.path.string() + ".certs";
  std::filesystem::create_directories(dir);
  const std::string make_certs =
      "import sys, trustme; ca = trustme.CA(); c = ca.issue_cert('localhost'); "
      "ca.cert_pem.write_to_path(sys.argv[1] + '/ca.pem'); "
      "c.cert_chain_pems[0].write_to_path(sys.argv[1] + '/cert.pem'); "
      "c.private_key_pem.write_to_path(sys.argv[1] + '/key.pem')";
  ASSERT_EQ(std::system(("python3 -c \"" + make_certs + "\" " + dir).c_str()), 0);
  HarnessServer server(testing::harness_args(
      record, "--ws", {}, {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"}));

  ::unsetenv("SSL_CERT_FILE");
  auto untrusted = connect({ws_url(server, "/v", "wss", "localhost"), std::nullopt});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().to_string(),
              StartsWith("Transport error: WebSocket connection failed: "));

  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  auto other_name = connect({ws_url(server, "/v", "wss", "127.0.0.1"), std::nullopt});
  ASSERT_FALSE(other_name);
  auto trusted = connect({ws_url(server, "/v", "wss", "localhost"), std::nullopt});
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(trusted) << trusted.error().to_string();
  ASSERT_TRUE(run((*trusted)->handshake()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ovrin::vesk
