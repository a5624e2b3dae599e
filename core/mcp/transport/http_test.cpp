#include "core/mcp/transport/http.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/mcp/client.hpp"
#include "core/mcp/manager.hpp"
#include "core/mcp/mcp_test_support.hpp"
#include "core/mcp/oauth.hpp"
#include "core/mcp/transport/stdio.hpp"
#include "platform/http/mask_url.hpp"
#include "platform/http/test_server.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code {
namespace {

using http::testing::Connection;
using http::testing::RawRequest;
using http::testing::TestServer;
using rt::testing::run;

std::string response(int status, std::string_view reason, std::string_view body,
                     std::string extra = "Content-Type: application/json\r\n") {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

// What an answer whose body never ends sends at most (far more than any reader should take).
constexpr std::size_t kEndlessCut = std::size_t{64} << 20;

// A scripted server: each request is recorded and answered by `reply` (empty: hang up), or,
// when `endless` says so, by a 200 whose body goes on until the client goes away. `reply` may
// run on several connections at once.
struct Peer {
  std::mutex mu;
  std::vector<RawRequest> seen;
  std::function<std::string(const RawRequest&)> reply;
  std::function<bool(const RawRequest&)> endless = [](const RawRequest&) { return false; };
  std::atomic<std::size_t> endless_sent{0};
  TestServer server{[this](Connection& c) {
    while (auto r = c.read_request()) {
      bool forever = false;
      {
        std::lock_guard lock(mu);
        seen.push_back(*r);
        forever = endless(*r);
      }
      // Outside the lock: an answer may wait for the test.
      const std::string answer = forever ? std::string() : reply(*r);
      if (forever) {
        send_endless(c);
        return;
      }
      if (answer.empty()) {
        c.wait_peer_closed();
        return;
      }
      if (!c.write(answer)) return;
    }
  }};

  std::vector<RawRequest> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
  // A 600 MiB body, cut after kEndlessCut; the bytes the client took count.
  void send_endless(Connection& c) {
    if (!c.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(std::size_t{600} << 20) +
                 "\r\n\r\n")) {
      return;
    }
    const std::string block(std::size_t{64} << 10, 'x');
    while (endless_sent.load() < kEndlessCut && c.write(block)) endless_sent += block.size();
  }
  std::size_t count(std::string_view method, std::string_view target) {
    std::size_t n = 0;
    for (const RawRequest& r : requests()) n += r.method == method && r.target == target;
    return n;
  }
};

// Records the listener's waits; from the ninth on it waits until the listener is stopped.
struct Waits {
  std::mutex mu;
  std::vector<int64_t> ms;
  std::vector<int64_t> taken() {
    std::lock_guard lock(mu);
    return ms;
  }
};

rt::Task<void> record_wait(std::shared_ptr<Waits> w, std::chrono::milliseconds d) {
  std::size_t n = 0;
  {
    std::lock_guard lock(w->mu);
    w->ms.push_back(d.count());
    n = w->ms.size();
  }
  if (n > 8) co_await rt::sleep(std::chrono::hours(1));
}

HttpTransportServices services(std::shared_ptr<Waits> waits) {
  HttpTransportServices s;
  s.sleep = [waits](std::chrono::milliseconds d) { return record_wait(waits, d); };
  return s;
}

uint64_t id_of(const RawRequest& r) {
  auto body = json::parse(r.body);
  const json::Value* id = body ? body->get("id") : nullptr;
  return id && id->is_u64() ? id->as_u64() : 0;
}

std::string reply_json(const RawRequest& r, std::string_view result) {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id_of(r)) +
         R"(,"result":)" + std::string(result) + "}";
}

rt::Task<std::string> ask(McpTransportHandle t, uint64_t id) {
  JsonRpcRequest r = JsonRpcRequest::make(id, "tools/list");
  auto reply = co_await t->request(std::move(r));
  if (!reply) co_return reply.error().message();
  co_return json::to_string(*reply->result);
}

rt::Task<std::string> tell(McpTransportHandle t) {
  JsonRpcNotification n = JsonRpcNotification::make("notifications/initialized");
  auto sent = co_await t->notify(std::move(n));
  co_return sent ? std::string("sent") : sent.error().message();
}

rt::Task<void> close(McpTransportHandle t) { (void)co_await t->close(); }

TEST(StreamableHttp, SessionIdAnswersStatusesAndClose) {
  Peer peer;
  peer.reply = [&](const RawRequest& r) -> std::string {
    if (r.method == "GET") return response(405, "Method Not Allowed", "");
    if (r.method == "DELETE") return response(200, "OK", "");
    const std::string_view body = r.body;
    if (body.find("\"id\"") == std::string_view::npos) return response(202, "Accepted", "");
    const uint64_t id = id_of(r);
    switch (id) {
      case 1:
        return response(200, "OK", reply_json(r, "{\"n\":1}"),
                        "Content-Type: application/json\r\nMcp-Session-Id: abc\r\n");
      case 2:  // an event stream: CR LF lines, a notification first, then the reply and more
        return response(200, "OK",
                        "event: message\r\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/"
                        "progress\",\"params\":{\"progress\":1}}\r\n\r\nevent: message\r\ndata: " +
                            reply_json(r, "{\"n\":2}") + "\r\n\r\ndata: {}\r\n\r\n",
                        "Content-Type: text/event-stream; charset=utf-8\r\n");
      case 3:
        return response(500, "Internal Server Error", "oops", "Mcp-Session-Id: zzz\r\n");
      case 4:
        return response(599, "Whatever", "l\xE4te", "Content-Type: text/plain; charset=latin1\r\n");
      case 5:
        return response(200, "OK", "");
      case 6:
        return response(200, "OK", "data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n",
                        "Content-Type: text/event-stream\r\n");
    }
    return response(200, "OK", reply_json(r, "{}"), "Mcp-Session-Id: def\r\n");
  };
  auto waits = std::make_shared<Waits>();
  auto t = connect_streamable_http_transport(
      {peer.server.url("/mcp//"),
       {{"X-Ok", "yes"}, {"Bad Name", "x"}, {"X-Bad", "a\nb"}, {"content-type", "application/json; v=1"}},
       30},
      services(waits));
  ASSERT_TRUE(t);
  EXPECT_EQ(run(ask(*t, 1)), "{\"n\":1}");
  EXPECT_EQ(run(ask(*t, 2)), "{\"n\":2}");
  EXPECT_EQ(run(ask(*t, 3)), "MCP server returned HTTP 500 Internal Server Error: oops");
  EXPECT_EQ(run(ask(*t, 4)), "MCP server returned HTTP 599 <unknown status code>: l\u00E4te");
  EXPECT_EQ(run(ask(*t, 5)), "Failed to parse JSON-RPC response");
  EXPECT_EQ(run(ask(*t, 6)), "SSE stream ended without a JSON-RPC response");
  EXPECT_EQ(run(tell(*t)), "sent");
  EXPECT_EQ(run(ask(*t, 7)), "{}");
  run(close(*t));
  EXPECT_EQ(run(ask(*t, 8)), "Transport not connected");
  EXPECT_FALSE((*t)->is_connected());

  std::vector<RawRequest> seen = peer.requests();
  std::vector<std::string> sessions;
  for (const RawRequest& r : seen) {
    EXPECT_EQ(r.target, "/mcp");
    if (r.method == "GET") {
      EXPECT_EQ(r.header("Accept").value_or(""), "text/event-stream");
      EXPECT_FALSE(r.header("Mcp-Session-Id"));
      continue;
    }
    EXPECT_EQ(r.header("X-Ok").value_or(""), "yes");
    EXPECT_FALSE(r.header("X-Bad"));
    EXPECT_EQ(r.header("Content-Type").value_or(""), "application/json; v=1");
    if (r.method == "POST") {
      EXPECT_EQ(r.header("Accept").value_or(""), "application/json, text/event-stream");
    }
    sessions.push_back(r.method + ":" + std::string(r.header("Mcp-Session-Id").value_or("-")));
  }
  EXPECT_EQ(sessions, (std::vector<std::string>{"POST:-", "POST:abc", "POST:abc", "POST:abc",
                                                "POST:abc", "POST:abc", "POST:abc", "POST:abc",
                                                "DELETE:def"}));
  // The listener met 405 once and ended.
  EXPECT_EQ(peer.count("GET", "/mcp"), 1u);
  EXPECT_TRUE(waits->taken().empty());
}

TEST(HttpSse, PostsToMessageAndTheListenerBacksOff) {
  Peer peer;
  peer.reply = [&](const RawRequest& r) -> std::string {
    if (r.target == "/health") return response(404, "Not Found", "");
    if (r.target == "/sse") return response(404, "Not Found", "");
    if (r.body.find("\"id\"") == std::string::npos) return response(404, "Not Found", "");
    const uint64_t id = id_of(r);
    if (id == 2) return response(202, "Accepted", "");
    return response(200, "OK", reply_json(r, "[1]"));
  };
  auto waits = std::make_shared<Waits>();
  auto t = run(connect_http_sse_transport({peer.server.url("/"), {}, 30}, services(waits)));
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(run(ask(*t, 1)), "[1]");
  EXPECT_EQ(run(ask(*t, 2)), "Failed to parse JSON-RPC response");
  EXPECT_EQ(run(tell(*t)), "sent");  // a 404 is only logged
  ASSERT_TRUE(rt::testing::eventually([&] { return waits->taken().size() >= 9; }));
  run(close(*t));
  EXPECT_EQ(waits->taken(),
            (std::vector<int64_t>{500, 1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
  EXPECT_EQ(peer.count("GET", "/health"), 1u);
  EXPECT_EQ(peer.count("POST", "/message"), 3u);
  EXPECT_EQ(run(ask(*t, 3)), "Transport not connected");
}

TEST(HttpSse, UnreachableServerFailsRequestsWithTheUrl) {
  auto waits = std::make_shared<Waits>();
  auto t = run(connect_http_sse_transport({"http://127.0.0.1:9/x/", {}, 5}, services(waits)));
  ASSERT_TRUE(t);
  EXPECT_EQ(run(ask(*t, 1)), "HTTP request to http://127.0.0.1:9/x/message failed");
}

// A password or a key in a server's URL never shows: the failure texts name the masked URL.
TEST(HttpTransports, FailuresShowTheUrlMasked) {
  HttpServerTarget target{"http://me:pw-secret@127.0.0.1:9/mcp?key=key-secret&v", {}, 5};
  const std::string shown = "http://***@127.0.0.1:9/mcp?key=***&v";
  auto sse = run(connect_http_sse_transport(target, services(std::make_shared<Waits>())));
  ASSERT_TRUE(sse);
  EXPECT_EQ(run(ask(*sse, 1)), "HTTP request to " + shown + "/message failed");
  EXPECT_EQ(run(tell(*sse)), "HTTP notification to " + shown + "/message failed");
  auto streamable = connect_streamable_http_transport(target, services(std::make_shared<Waits>()));
  ASSERT_TRUE(streamable);
  EXPECT_EQ(run(ask(*streamable, 1)), "Streamable HTTP POST to " + shown + " failed");
  EXPECT_EQ(run(tell(*streamable)), "Streamable HTTP notification to " + shown + " failed");
}

rt::Task<std::string> token_header(OAuthConfig oauth, uint64_t timeout_secs) {
  auto h = co_await resolve_oauth_header(std::move(oauth), timeout_secs,
                                         default_http_transport_factory());
  co_return h ? h->name + ": " + h->value : h.error().message();
}

rt::Task<std::string> token_error(OAuthConfig oauth, uint64_t timeout_secs) {
  auto t = co_await request_client_credentials_token(std::move(oauth), timeout_secs,
                                                     default_http_transport_factory());
  co_return t ? std::string("token") : t.error().long_form();
}

TEST(OAuth, TokenRequestFormStatusesAndLimits) {
  Peer peer;
  peer.reply = [&](const RawRequest& r) -> std::string {
    if (r.target == "/hang") return "";
    if (r.target == "/denied") return response(401, "Unauthorized", "invalid_client", "");
    if (r.target == "/latin") {
      return response(400, "Bad Request", "r\xE9voqu\xE9", "Content-Type: text/plain; charset=ISO-8859-1\r\n");
    }
    if (r.target == "/huge") {
      return response(200, "OK", R"({"access_token":")" + std::string(kMaxMcpMessageBytes, 'a') + R"("})");
    }
    if (r.target == "/bad") return response(200, "OK", R"({"access_token":"a\u0001b","token_type":"x"})");
    if (r.target == "/notype") return response(200, "OK", R"({"access_token":"t"})");
    return response(200, "OK", R"({"access_token":"tok","token_type":"mac","expires_in":3600})");
  };
  OAuthConfig oauth;
  oauth.token_url = peer.server.url("/token");
  oauth.client_id = "my client";
  oauth.scopes = {"read", "write&more"};
  EXPECT_EQ(run(token_header(oauth, 5)), "Authorization: Bearer tok");
  RawRequest sent = peer.requests().at(0);
  EXPECT_EQ(sent.body,
            "grant_type=client_credentials&client_id=my+client&client_secret=&scope=read+write%26more");
  EXPECT_EQ(sent.header("Content-Type").value_or(""), "application/x-www-form-urlencoded");

  oauth.token_url = peer.server.url("/denied");
  EXPECT_EQ(run(token_header(oauth, 5)), "OAuth token exchange failed at " + oauth.token_url +
                                             " (HTTP 401 Unauthorized): invalid_client");
  oauth.token_url = peer.server.url("/latin");
  EXPECT_EQ(run(token_header(oauth, 5)), "OAuth token exchange failed at " + oauth.token_url +
                                             " (HTTP 400 Bad Request): r\u00E9voqu\u00E9");
  oauth.token_url = peer.server.url("/notype");
  EXPECT_EQ(run(token_header(oauth, 5)), "Failed to parse OAuth token response");
  // A reply past the cap is not read to its end.
  oauth.token_url = peer.server.url("/huge");
  EXPECT_EQ(run(token_error(oauth, 5)), "Failed to parse OAuth token response: body over 16 MiB");
  oauth.token_url = peer.server.url("/bad");
  EXPECT_EQ(run(token_header(oauth, 5)), "OAuth access token is not a valid header value");
  oauth.token_url = peer.server.url("/hang");
  EXPECT_EQ(run(token_header(oauth, 1)), "OAuth token request to " + oauth.token_url + " failed");
  oauth.token_url = "http://auth.example.com/token";
  EXPECT_EQ(run(token_header(oauth, 1)), "OAuth token_url must use https: " + oauth.token_url);
  oauth.access_token = "static";
  EXPECT_EQ(run(token_header(oauth, 1)), "Authorization: Bearer static");
}

// Plain http is allowed only towards the loopback, judged by the URL's parsed host: a name or
// any other spelling that merely starts like a loopback address gets nothing sent.
TEST(OAuth, PlainHttpOnlyToALoopbackHost) {
  const std::string refused[] = {
      "http://127.example.com/token",      "http://127.0.0.1.example.com/token",
      "http://127.0.0.1@evil.example/t",   "http://128.0.0.1/token",
      "http://127.0.0.256/token",          "http://127.0.0/token",
      "http://0177.0.0.1/token",           "http://127.0.0.01/token",
      "http://[::2]/token",                "http://localhost.example.com/token",
  };
  for (const std::string& url : refused) {
    OAuthConfig oauth;
    oauth.token_url = url;
    EXPECT_EQ(run(token_header(oauth, 1)),
              "OAuth token_url must use https: " + http::mask_url(url));
  }
  // Nothing listens on these: the request is made and fails.
  const std::string allowed[] = {"http://127.0.0.1:9/token", "http://127.255.0.254:9/token",
                                 "http://LocalHost:9/token", "http://[::1]:9/token",
                                 "http://me:pw@127.0.0.1:9/token"};
  for (const std::string& url : allowed) {
    OAuthConfig oauth;
    oauth.token_url = url;
    EXPECT_EQ(run(token_header(oauth, 1)),
              "OAuth token request to " + http::mask_url(url) + " failed");
  }
}


rt::Task<std::string> connect_named(McpManagerHandle m, McpServerConfig config) {
  std::string name = config.name;
  co_await m->register_server(std::move(config));
  auto r = co_await m->connect(name);
  co_return r ? std::string("ok") : r.error().message();
}

TEST(McpManagerHttp, TheBearerHeaderReplacesAConfiguredAuthorization) {
  Peer peer;
  peer.reply = [&](const RawRequest& r) -> std::string {
    if (r.method != "POST") return response(405, "Method Not Allowed", "");
    if (r.body.find("\"initialize\"") != std::string::npos) {
      return response(200, "OK", reply_json(r, R"({"protocolVersion":"2024-11-05",)"
                                               R"("capabilities":{},"serverInfo":{"name":"p","version":"1"}})"));
    }
    if (r.body.find("\"tools/list\"") != std::string::npos) {
      return response(200, "OK", reply_json(r, R"({"tools":[{"name":"t","inputSchema":{}}]})"));
    }
    return response(202, "Accepted", "");
  };
  McpManagerHandle m = make_mcp_manager();
  McpServerConfig c;
  c.name = "web";
  c.transport = StreamableHttpTransportConfig{peer.server.url("/mcp"), {{"Authorization", "Basic x"}}};
  OAuthConfig oauth;
  oauth.access_token = "tok";
  c.oauth = oauth;
  c.tool_timeout_secs = 10;
  EXPECT_EQ(run(connect_named(m, c)), "ok");
  std::size_t posts = 0;
  for (const RawRequest& r : peer.requests()) {
    if (r.method != "POST") continue;
    ++posts;
    EXPECT_EQ(r.header("Authorization").value_or(""), "Bearer tok");
  }
  EXPECT_EQ(posts, 3u);
  c.oauth->access_token = "bad\ntoken";
  EXPECT_EQ(run(connect_named(m, c)), "OAuth access token is not a valid header value");
  EXPECT_EQ(peer.count("POST", "/mcp"), 3u);  // nothing sent without it
}


rt::Task<std::vector<McpNotification>> receive(NotificationReceiver rx, std::size_t n) {
  std::vector<McpNotification> out;
  while (out.size() < n) {
    auto next = co_await rx.recv();
    if (!next) break;
    out.push_back(std::move(*next));
  }
  co_return out;
}

// Both listeners forward what the server sends on its own and skip the rest: an endpoint
// event, a reply, data that is no JSON. The stream ends after each body; the listener opens it
// again after 500 ms.
TEST(HttpListeners, ForwardServerNotifications) {
  const std::string events =
      "event: endpoint\r\ndata: /messages/?session_id=1\r\n\r\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n\n"
      "event: message\r\ndata:{\"jsonrpc\":\"2.0\",\"method\":\"notifications/tools/list_changed\"}\r\n\r\n"
      "data: {\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"roots/list\"}\r\r";
  for (bool sse : {true, false}) {
    Peer peer;
    peer.reply = [&](const RawRequest& r) -> std::string {
      if (r.method == "GET" && r.target != "/health") {
        return response(200, "OK", events, "Content-Type: text/event-stream\r\n");
      }
      return response(404, "Not Found", "");
    };
    auto waits = std::make_shared<Waits>();
    HttpServerTarget target{peer.server.url("/mcp"), {}, 30};
    auto t = sse ? run(connect_http_sse_transport(target, services(waits)))
                 : connect_streamable_http_transport(target, services(waits));
    ASSERT_TRUE(t);
    std::vector<McpNotification> got = run(receive((*t)->take_notifications(), 4));
    EXPECT_EQ(got, (std::vector<McpNotification>{ToolsListChanged{},
                                                 UnknownNotification{"roots/list", std::nullopt},
                                                 ToolsListChanged{},
                                                 UnknownNotification{"roots/list", std::nullopt}}))
        << (sse ? "http+sse" : "streamable");
    EXPECT_EQ(waits->taken().at(0), 500);
    EXPECT_EQ((*t)->take_notifications().try_recv().error(), rt::TryRecvError::closed);
    run(close(*t));
  }
}


// No redirect is followed and no answer over 16 MiB is read, whatever its status.
TEST(StreamableHttp, RedirectsAndOversizedAnswersFail) {
  const std::string huge(17u << 20, ' ');
  Peer peer;
  peer.reply = [&](const RawRequest& r) -> std::string {
    if (r.method != "POST") return response(405, "Method Not Allowed", "");
    switch (id_of(r)) {
      case 1:
        return response(302, "Found", "", "Location: /elsewhere\r\n");
      case 2:
        return response(200, "OK", huge);
      case 3:
        return response(200, "OK", "data: " + huge + "\n\n", "Content-Type: text/event-stream\r\n");
    }
    return response(200, "OK", reply_json(r, "{}"));
  };
  auto t = connect_streamable_http_transport({peer.server.url("/mcp"), {}, 30},
                                             services(std::make_shared<Waits>()));
  ASSERT_TRUE(t);
  EXPECT_EQ(run(ask(*t, 1)), "MCP server returned HTTP 302 Found: ");
  EXPECT_EQ(run(ask(*t, 2)), "Failed to parse JSON-RPC response");
  EXPECT_EQ(run(ask(*t, 3)), "SSE stream error");
  EXPECT_EQ(run(ask(*t, 4)), "{}");
  EXPECT_EQ(peer.count("POST", "/elsewhere") + peer.count("GET", "/elsewhere"), 0u);
}

rt::Task<std::vector<std::string>> handshake(McpTransportHandle t) {
  McpClient client("c", std::move(t));
  std::vector<std::string> out;
  auto init = co_await client.initialize();
  out.push_back(init ? std::string("ok") : init.error().message());
  auto listed = co_await client.list_tools();
  out.push_back(listed ? std::string("ok") : listed.error().message());
  co_return out;
}

// A message without "method" that carries the request's id is its answer, whether it holds a
// result, an error, both or neither, or members that do not read (then the request fails with
// the reading error); one with "method" never is. Each case's message comes
// first, over stdio as a line and on an answer stream as an event; a usable answer follows it.
TEST(McpReplies, AnIdAloneAnswersTheRequestAtOnce) {
  const std::vector<std::string> no_result = {"No result in response", "No result"};
  const std::vector<std::string> error = {"MCP initialize error: m (-1)",
                                          "MCP list_tools error: m (-1)"};
  const std::vector<std::string> unreadable = {"Failed to parse JSON-RPC response",
                                               "Failed to parse JSON-RPC response"};
  struct Case {
    std::string members;
    std::vector<std::string> outcome;
  };
  const Case cases[] = {
      {"{}", no_result},
      {R"({"result":null})", no_result},
      {R"({"result":null,"error":null})", no_result},
      {R"({"error":{"code":-1,"message":"m"}})", error},
      {R"({"result":{},"error":{"code":-1,"message":"m"}})", error},
      {R"({"method":"ping"})", {"ok", "ok"}},
      {R"({"error":{"code":2147483648,"message":"m"}})", unreadable},
      {R"({"result":{},"error":"m"})", unreadable},
  };
  for (const Case& c : cases) {
    mcp_testing::RecordingSpawner spawner;
    auto stdio = spawn_stdio_transport(
        {"python3", mcp_testing::fixture_args("first:" + c.members), {}, 3600}, spawner);
    ASSERT_TRUE(stdio);
    EXPECT_EQ(run(handshake(*stdio)), c.outcome) << "stdio " << c.members;

    Peer peer;
    peer.reply = [&](const RawRequest& r) -> std::string {
      if (r.method != "POST") return response(405, "Method Not Allowed", "");
      if (r.body.find("\"id\"") == std::string::npos) return response(202, "Accepted", "");
      json::Value first = *json::parse(c.members);
      first.insert("jsonrpc", json::Value("2.0"));
      first.insert("id", json::Value(id_of(r)));
      const bool init = r.body.find("\"initialize\"") != std::string::npos;
      const std::string answer =
          reply_json(r, init ? R"({"protocolVersion":"2024-11-05","capabilities":{},)"
                               R"("serverInfo":{"name":"p","version":"1"}})"
                             : R"({"tools":[]})");
      return response(200, "OK", "data: " + json::to_string(first) + "\n\ndata: " + answer + "\n\n",
                      "Content-Type: text/event-stream\r\n");
    };
    auto streamable = connect_streamable_http_transport({peer.server.url("/mcp"), {}, 30},
                                                        services(std::make_shared<Waits>()));
    ASSERT_TRUE(streamable);
    EXPECT_EQ(run(handshake(*streamable)), c.outcome) << "event stream " << c.members;
  }
}

// Neither the health probe nor the closing DELETE takes a body: an endless one is dropped
// after its head (what the server got out before that sits in socket buffers).
TEST(HttpTransports, EndlessProbeAndDeleteBodiesAreNotRead) {
  Peer peer;
  peer.endless = [](const RawRequest& r) { return r.target == "/health" || r.method == "DELETE"; };
  peer.reply = [&](const RawRequest& r) -> std::string {
    if (r.method == "GET") return response(405, "Method Not Allowed", "");
    return response(200, "OK", reply_json(r, "{}"), "Mcp-Session-Id: s1\r\n");
  };
  auto sse = run(connect_http_sse_transport({peer.server.url(""), {}, 3600},
                                            services(std::make_shared<Waits>())));
  ASSERT_TRUE(sse);
  EXPECT_EQ(peer.count("GET", "/health"), 1u);
  run(close(*sse));
  EXPECT_LT(peer.endless_sent.load(), kEndlessCut / 4);

  peer.endless_sent = 0;
  auto streamable = connect_streamable_http_transport({peer.server.url("/mcp"), {}, 3600},
                                                      services(std::make_shared<Waits>()));
  ASSERT_TRUE(streamable);
  EXPECT_EQ(run(ask(*streamable, 1)), "{}");
  run(close(*streamable));
  EXPECT_EQ(peer.count("DELETE", "/mcp"), 1u);
  EXPECT_LT(peer.endless_sent.load(), kEndlessCut / 4);
}

// Closing stops the listener but leaves exchanges in flight to finish: an answer that comes
// after the close still reaches its request.
TEST(HttpTransports, CloseLeavesExchangesInFlightToFinish) {
  for (bool sse : {true, false}) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    Peer peer;
    peer.reply = [&](const RawRequest& r) -> std::string {
      if (r.method != "POST") return response(404, "Not Found", "");
      opened.wait_for(http::testing::kServerDeadline);
      return response(200, "OK", reply_json(r, "[1]"));
    };
    HttpServerTarget target{peer.server.url("/mcp"), {}, 30};
    auto waits = std::make_shared<Waits>();
    auto t = sse ? run(connect_http_sse_transport(target, services(waits)))
                 : connect_streamable_http_transport(target, services(waits));
    ASSERT_TRUE(t);
    rt::JoinHandle<std::string> pending = rt::spawn(ask(*t, 1));
    const char* posted_to = sse ? "/mcp/message" : "/mcp";
    ASSERT_TRUE(rt::testing::eventually([&] { return peer.count("POST", posted_to) == 1; }));
    run(close(*t));
    gate.set_value();
    auto answered = run(pending.join());
    ASSERT_TRUE(answered);
    EXPECT_EQ(*answered, "[1]") << (sse ? "http+sse" : "streamable");
  }
}

}  // namespace
}  // namespace ovrin::code
