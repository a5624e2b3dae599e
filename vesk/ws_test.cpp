/*
 * Exercises the WebSocket transport end to end against a harness server started for each test. On
 * connecting, the harness records the path (or "ACCEPTED"), then each message it receives, so
 * tests can compare what actually reached the wire. The scenario names passed to harness_args
 * choose the harness's behaviour, such as stalling the upgrade, staying silent, closing, replying
 * in binary frames or serving TLS. FailOrCancelAtEachStep runs a table of failures and
 * cancellations through run_steps, with hooks that report when each step is under way and how to
 * end the harness. The TLS tests make a throwaway CA and a localhost certificate with a Python
 * script, and steer trust through SSL_CERT_FILE.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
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

// Connects a client synchronously by running the connect task to its end on the test runtime.
Result<std::shared_ptr<const VeskClient>, VeskError> connect(WebSocketTransportConfig c) {
  return run(VeskClient::connect(std::move(c)));
}

// A CA and a certificate for "localhost" from it (ca.pem, cert.pem, key.pem), removed with
// the object.
struct Certificates {
  // A directory beside the record file, named after its path plus ".certs"; the three PEM files
  // are written into it.
  std::string dir;

  explicit Certificates(const HarnessRecord& record) : dir(record.path.string() + ".certs") {
    std::filesystem::create_directories(dir);
    const std::string make_certs =
        "import sys, trustme; ca = trustme.CA(); c = ca.issue_cert('localhost'); "
        "ca.cert_pem.write_to_path(sys.argv[1] + '/ca.pem'); "
        "c.cert_chain_pems[0].write_to_path(sys.argv[1] + '/cert.pem'); "
        "c.private_key_pem.write_to_path(sys.argv[1] + '/key.pem')";
    // The script takes the directory as its one argument. Any nonzero exit from the shell command
    // makes the constructor throw, so the test stops before a server is started.
    if (std::system(("python3 -c \"" + make_certs + "\" " + dir).c_str()) != 0) {
      throw std::runtime_error("no certificates");
    }
  }
  ~Certificates() { std::filesystem::remove_all(dir); }

  // Arguments that make the harness serve wss with the issued localhost certificate and its key.
  std::vector<std::string> server_args() const {
    return {"--cert", dir + "/cert.pem", "--key", dir + "/key.pem"};
  }
};

// The token joins the query percent-encoded byte by byte. A missing token leaves the address
// alone, and an empty token still adds "token=". An existing query takes "&" instead of "?", and a
// fragment stays at the very end.
TEST(VeskWebSocket, TokenJoinsTheAddress) {
  struct Case {
    const char* url;
    std::optional<std::string> token;
    const char* address;
  };
  // For "a b&c=d/é": the space becomes %20, & becomes %26, = becomes %3D and / becomes %2F, while
  // each of é's two UTF-8 bytes gets its own escape. The unreserved characters A-z_0.9~ pass
  // through unchanged.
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
  // The token "t k" holds a space, so the recorded path must show it escaped as %20 after the
  // existing query x=1.
  auto client = connect({ws_url(server, "/vesk?x=1"), "t k"});
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(run((*client)->handshake()));
  // Two pre_action requests are in flight on the one connection at the same time, and each must
  // still end with its own reply.
  rt::JoinSet<Result<Decision, VeskError>> both;
  both.spawn(send(*client, VeskEventType::PreAction));
  both.spawn(send(*client, VeskEventType::PreAction));
  for (int i = 0; i < 2; ++i) {
    auto r = run(both.join_next());
    // r is the joined task's outcome, *r its Result, and **r the Decision it holds; all three must
    // test true.
    ASSERT_TRUE(r && *r && **r);
  }
  ASSERT_TRUE(run(send(*client, VeskEventType::SessionEnd)));
  // The harness writes its lines asynchronously, so this polls until the path line and the four
  // messages sent (the handshake and three events) are all recorded.
  ASSERT_TRUE(rt::testing::eventually([&] { return record.lines().size() >= 5; }));
  auto lines = record.lines();
  // The first line is the upgrade path: the token is appended after the existing query, with its
  // space escaped.
  EXPECT_EQ(lines[0], R"({"path": "/vesk?x=1&token=t%20k"})");
  // The second line is the handshake request, sent as JSON-RPC 2.0 with a string id.
  EXPECT_THAT(lines[1], StartsWith(R"({"jsonrpc":"2.0","id":")"));
  EXPECT_THAT(lines[1], HasSubstr(R"(","method":"vesk/handshake","params":{"agent_id":")"));
}

// A space or control byte anywhere in the address would reach the upgrade request as a line
// of its own: refused before any connection, the address (and the token) unshown.
TEST(VeskWebSocket, ControlBytesInTheAddressRefused) {
  HarnessRecord record;
  // The harness stalls the upgrade, so a connection that did get through would show up in the
  // record.
  HarnessServer server(testing::harness_args(record, "--ws", {"stalled-upgrade"}));
  const std::string injected = "/a b\r\nX-Evil: 1";
  // The cases are a space plus CRLF that would inject a header line, a tab in the query, a space
  // in the fragment, DEL, and another control byte. Each must be refused with the same message.
  for (const std::string& tail : {injected, std::string("/v?q=a\tb"), std::string("/v#a b"),
                                  std::string("/v\x7f"), std::string("/v\x01")}) {
    auto client = connect({ws_url(server, tail), "secret"});
    ASSERT_FALSE(client) << tail;
    // The error names only the reason; neither the address nor the token appears in it.
    EXPECT_EQ(client.error().to_string(),
              "Transport error: WebSocket connection failed: URL contains a control character or "
              "space");
  }
  // Every address is refused before connecting, so the harness records nothing.
  EXPECT_TRUE(record.lines().empty()) << record.lines().front();
}

// The Host header of an IPv6 literal is bracketed.
TEST(VeskWebSocket, Ipv6HostBracketed) {
  HarnessRecord record;
  // The harness binds the IPv6 loopback and, under record-host, also records the Host header it
  // received.
  HarnessServer server(
      testing::harness_args(record, "--ws", {"record-host"}, {"--bind", "::1"}));
  auto client = connect({ws_url(server, "/v", "ws", "[::1]"), std::nullopt});
  ASSERT_TRUE(client) << client.error().to_string();
  ASSERT_TRUE(run((*client)->handshake()));
  ASSERT_FALSE(record.lines().empty());
  // The Host header carries the bracketed literal followed by the port, because the port is not
  // the default 80.
  EXPECT_EQ(record.lines()[0],
            R"({"path": "/v", "host": "[::1]:)" + std::to_string(server.port) + R"("})");
}

// Fail or cancel at each step of connect (TCP, TLS, upgrade) -> handshake -> event: the right
// error within the 10 s limit, never the address's query, nothing left waiting.
TEST(VeskWebSocket, FailOrCancelAtEachStep) {
  const std::string failed = "Transport error: WebSocket connection failed: ";
  // Each case gives the harness scenarios, the step where it fails or is cancelled, and the error
  // text expected there; the later fields go to run_steps.
  const StepCase cases[] = {
      {"bad URL", {"http-url"}, Step::connect, Ending::fails,
       failed + "URL is not a ws:// or wss:// address", ""},
      {"refused", {"refused"}, Step::connect, Ending::fails, failed + "Connection refused", ""},
      {"stalled upgrade", {"stalled-upgrade"}, Step::connect, Ending::fails,
       failed + "timed out after 10000ms", ""},
      {"upgrade cancelled", {"stalled-upgrade"}, Step::connect, Ending::cancelled, "", ""},
      {"TLS handshake cancelled", {"stalled-upgrade", "wss-url"}, Step::connect,
       Ending::cancelled, "", ""},
      {"untrusted certificate", {"tls-server", "wss-url"}, Step::connect, Ending::fails, failed,
       ""},
      {"dead before the handshake", {}, Step::handshake, Ending::fails, "Connection closed",
       "Connection closed", true},
      {"silent handshake", {"handshake-silent"}, Step::handshake, Ending::fails,
       "Timeout after 10000ms", ""},
      {"handshake cancelled", {"handshake-silent"}, Step::handshake, Ending::cancelled, "",
       "allow"},
      {"dead after the handshake", {}, Step::event, Ending::fails, "Connection closed",
       "Connection closed", true},
      // A close from the harness ends the reader: waiting and later requests fail at once.
      {"closes", {"close"}, Step::event, Ending::fails, "Connection closed", "Connection closed"},
      // A reply in a binary frame is no reply.
      {"binary reply", {"binary"}, Step::event, Ending::fails, "Timeout after 10000ms", ""},
      {"stops reading", {"stops-reading"}, Step::event, Ending::fails, "Timeout after 10000ms",
       "Connection closed", false, true},
      {"event cancelled", {"silent"}, Step::event, Ending::cancelled, "", "allow", false, false,
       VeskEventType::Heartbeat},
  };
  ::unsetenv("SSL_CERT_FILE");
  // Tells whether case c lists scenario s. Here "http-url", "wss-url" and "refused" choose the
  // address, and "tls-server" decides whether certificates are made.
  auto has = [](const StepCase& c, const std::string& s) {
    return std::find(c.scenarios.begin(), c.scenarios.end(), s) != c.scenarios.end();
  };
  for_each_case_at_once(cases, [&](const StepCase& c) {
    HarnessRecord record;
    std::optional<Certificates> certs;
    // Certificates are made only for the TLS server case. The wss address to that server is still
    // untrusted, because SSL_CERT_FILE was unset above.
    if (has(c, "tls-server")) certs.emplace(record);
    HarnessServer server(testing::harness_args(record, "--ws", c.scenarios,
                                               certs ? certs->server_args()
                                                     : std::vector<std::string>{}));
    // With the http scheme, parsing fails before any connection is made. Port 1 on loopback stands
    // for a port where nothing listens, giving the refused case.
    std::string url = has(c, "wss-url")    ? ws_url(server, "/v", "wss", "localhost")
                      : has(c, "http-url") ? "http://127.0.0.1:1/v"
                      : has(c, "refused")  ? "ws://127.0.0.1:1/v"
                                           : ws_url(server, "/v");
    StepHooks hooks;
    hooks.config = WebSocketTransportConfig{url, "secret"};
    hooks.secret = "secret";
    // Stops the harness, then waits until the client's reader has seen the connection end, so the
    // next step meets a reader that has already closed.
    hooks.end_harness = [&](const std::shared_ptr<const VeskClient>& client) {
      server.stop();
      auto t = std::static_pointer_cast<const VeskWebSocketTransport>(client->transport());
      ASSERT_TRUE(rt::testing::eventually([&] { return t->reader_ended(); })) << c.name;
    };
    // The harness records the path (or "ACCEPTED") on connecting, then each message.
    hooks.under_way = [&](Step s) {
      // Counts the recorded lines: the connection line, then the handshake, then the event. A step
      // is under way once its own line appears.
      const std::size_t seen = record.lines().size();
      switch (s) {
        case Step::connect:
          return seen >= 1;
        case Step::handshake:
          return seen >= 2;
        case Step::event:
          return seen >= 3;
      }
      return false;
    };
    // A null client means the case ended before any client existed, so there is no transport to
    // inspect.
    auto client = run_steps(c, hooks);
    if (!client) return;
    auto t = std::static_pointer_cast<const VeskWebSocketTransport>(client->transport());
    // Whatever way the case ended, no reply waiter may stay registered.
    EXPECT_EQ(t->waiting(), 0u) << c.name;
  });
}

// wss against certificates made for "localhost": trusted through SSL_CERT_FILE, refused
// without it and for another host name.
TEST(VeskWebSocket, SecureConnections) {
  HarnessRecord record;
  // The certificates are removed when the test ends, together with their directory beside the
  // record.
  Certificates certs(record);
  const std::string& dir = certs.dir;
  HarnessServer server(testing::harness_args(record, "--ws", {}, certs.server_args()));

  ::unsetenv("SSL_CERT_FILE");
  // Without SSL_CERT_FILE, the throwaway CA is not among the default trust locations, so the TLS
  // handshake fails.
  auto untrusted = connect({ws_url(server, "/v", "wss", "localhost"), std::nullopt});
  ASSERT_FALSE(untrusted);
  EXPECT_THAT(untrusted.error().to_string(),
              StartsWith("Transport error: WebSocket connection failed: "));

  ::setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
  // The CA is now trusted, but the certificate names only localhost, so host name verification
  // refuses 127.0.0.1.
  auto other_name = connect({ws_url(server, "/v", "wss", "127.0.0.1"), std::nullopt});
  ASSERT_FALSE(other_name);
  auto trusted = connect({ws_url(server, "/v", "wss", "localhost"), std::nullopt});
  ::unsetenv("SSL_CERT_FILE");
  // SSL_CERT_FILE is unset again before asserting, so a failing assertion leaves no added trust
  // behind for later tests.
  ASSERT_TRUE(trusted) << trusted.error().to_string();
  ASSERT_TRUE(run((*trusted)->handshake()));
}

}  // namespace
}  // namespace ovrin::vesk
