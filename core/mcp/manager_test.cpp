/*
 * Tests the MCP manager against scripted stdio server processes started through a recording
 * spawner, whose pid list lets each test count the servers started and check that they have
 * exited. The helpers register and connect a configuration, run a wrapped tool, and wrap a
 * server's kept tools, each returning plain values so the tests compare strings and records. Cases
 * cover the exact handshake lines and request numbering, a "chatty" server mode, failure or
 * hanging at each connect step, status across failure, replacement and disconnect, tool filtering,
 * and flattening tool results to text.
 */
#include "core/mcp/manager.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/mcp/client.hpp"
#include "core/mcp/mcp_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using namespace mcp_testing;
using rt::testing::run;

// A fresh manager per case, with the recording spawner and default HTTP services.
struct Fixture {
  std::shared_ptr<RecordingSpawner> spawner = std::make_shared<RecordingSpawner>();
  McpManagerHandle manager = make_mcp_manager({spawner, {}});
};

// Gives "ok" or the error message, so tests compare one string.
rt::Task<std::string> connect(McpManagerHandle m, McpServerConfig config) {
  std::string name = config.name;
  co_await m->register_server(std::move(config));
  auto r = co_await m->connect(name);
  co_return r ? std::string("ok") : r.error().message();
}

rt::Task<ToolOutput> call(ToolHandle tool, json::Value args) {
  ToolContext ctx;
  auto r = co_await tool->execute(args, ctx);
  // An error Result from execute shows as failure("execute failed"), unlike the failures execute
  // returns as output.
  co_return r ? *r : ToolOutput::failure("execute failed");
}

rt::Task<std::vector<ToolHandle>> tools_of(McpManagerHandle m, std::string server) {
  std::vector<McpTool> tools = co_await m->get_server_tools(server);
  co_return m->wrap_tools(server, std::move(tools));
}

TEST(McpManager, HandshakeLinesByteForByteThenCallsNumberOn) {
  Fixture f;
  const std::string log = temp_file("mcp-handshake");
  EXPECT_EQ(run(connect(f.manager, stdio_server("files", "normal", log))), "ok");
  std::vector<ToolHandle> tools = run(tools_of(f.manager, "files"));
  ASSERT_EQ(tools.size(), 3u);
  EXPECT_EQ(tools[0]->name(), "mcp__files__echo");
  EXPECT_EQ(tools[0]->description(), "Echo the text");
  EXPECT_EQ(tools[1]->description(), "MCP tool");
  EXPECT_EQ(tools[1]->parameters(), json::Value::object({{"type", json::Value("object")}}));
  ToolOutput out = run(call(tools[0], json::Value::object({{"text", json::Value("hi")}})));
  EXPECT_EQ(out, ToolOutput::ok("hi"));
  // A result flagged as an error is output, not a failure.
  std::vector<ToolHandle> unlisted =
      f.manager->wrap_tools("files", {McpTool{"nope", std::nullopt, json::Value::object()}});
  EXPECT_EQ(run(call(unlisted.at(0), json::Value())), ToolOutput::failure(""));
  // The log holds every line the client sent: requests numbered 1 to 4, the notification
  // unnumbered, and null arguments for an empty json::Value.
  EXPECT_EQ(read_file(log),
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\",\"params\":{\"capabilities\":{},"
            "\"clientInfo\":{\"name\":\"ovrin-code\",\"version\":\"1.5.8\"},"
            "\"protocolVersion\":\"2024-11-05\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/list\"}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"arguments\":"
            "{\"text\":\"hi\"},\"name\":\"echo\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"tools/call\",\"params\":{\"arguments\":null,"
            "\"name\":\"nope\"}}\n");
  std::filesystem::remove(log);
}

TEST(McpManager, AChattyServerStillConnects) {
  Fixture f;
  EXPECT_EQ(run(connect(f.manager, stdio_server("chatty", "chatty"))), "ok");
  auto status = run(f.manager->get_status());
  EXPECT_EQ(status.at("chatty"), (McpServerStatus{"chatty", true, true, 3, std::nullopt}));
}

// Each connect step failing (the server exits) or hanging (the limit ends it), and each
// connect abandoned while it waits: the right error, and no process left.
TEST(McpManager, FailureAtEachConnectStepLeavesNoProcess) {
  struct Case {
    std::string mode;
    // Some modes can fail more than one way, so any listed message passes.
    std::vector<std::string> errors;  // any of these
  };
  const Case cases[] = {
      {"die:initialize", {"Response channel closed"}},
      {"die:notifications/initialized", {"Response channel closed", "Transport not connected"}},
      {"die:tools/list", {"Response channel closed"}},
      {"hang:initialize", {"MCP request timed out after 1s"}},
      {"hang:tools/list", {"MCP request timed out after 1s"}},
  };
  for (const Case& c : cases) {
    Fixture f;
    // The hang cases expect the 1-second limit passed here.
    std::string error = run(connect(f.manager, stdio_server("s", c.mode, {}, 1)));
    EXPECT_NE(std::find(c.errors.begin(), c.errors.end(), error), c.errors.end())
        << c.mode << ": " << error;
    ASSERT_EQ(f.spawner->pids().size(), 1u);
    EXPECT_TRUE(gone(f.spawner->pids()[0])) << c.mode;
    auto status = run(f.manager->get_status());
    // A failed first connect: not connected, still enabled, no tools, and the returned message
    // kept as the error.
    EXPECT_EQ(status.at("s"), (McpServerStatus{"s", false, true, 0, error})) << c.mode;
  }
  for (std::string mode : {"hang:initialize", "hang:tools/list"}) {
    Fixture f;
    const std::string log = temp_file("mcp-cancel");
    // A limit of 3600 keeps the hang from timing out, so only the abort ends the connect.
    auto task = rt::spawn(connect(f.manager, stdio_server("s", mode, log, 3600)));
    // Drops the "hang:" prefix to get the awaited method.
    const std::string method = mode.substr(5);
    // Waits until the request has been sent, so the abort lands while connect awaits the reply.
    ASSERT_TRUE(rt::testing::eventually(
        [&] { return read_file(log).find("\"" + method + "\"") != std::string::npos; }));
    task.abort();
    (void)run(task.join());
    EXPECT_TRUE(gone(f.spawner->pids().at(0))) << mode;
    std::filesystem::remove(log);
  }
}

TEST(McpManager, StatusThroughFailureSuccessReplacementAndDisconnect) {
  Fixture f;
  EXPECT_EQ(run(connect(f.manager, stdio_server("a__b", "normal"))),
            "Invalid MCP server name: a__b (it may not contain \"__\")");
  // Called directly because the connect helper would register "nobody" first.
  EXPECT_EQ(run([](McpManagerHandle m) -> rt::Task<std::string> {
              auto r = co_await m->connect("nobody");
              co_return r.error().message();
            }(f.manager)),
            "MCP server not found: nobody");
  McpServerConfig off = stdio_server("off", "normal");
  off.enabled = false;
  EXPECT_EQ(run(connect(f.manager, off)), "MCP server is disabled: off");
  McpServerConfig missing = stdio_server("srv", "normal");
  std::get<StdioTransportConfig>(missing.transport).command = "/nonexistent/server";
  // rfind with position 0 is a prefix check; the bracketed rest of the message varies.
  EXPECT_EQ(run(connect(f.manager, missing)).rfind("Failed to spawn MCP server: /nonexistent/server [", 0),
            0u);
  // The invalid name, unknown name, disabled server and failed spawn started no process.
  EXPECT_TRUE(f.spawner->pids().empty());  // nothing started for the disabled one either

  EXPECT_EQ(run(connect(f.manager, stdio_server("srv", "normal"))), "ok");
  auto status = run(f.manager->get_status());
  EXPECT_EQ(status.at("srv"), (McpServerStatus{"srv", true, true, 3, std::nullopt}));
  EXPECT_EQ(status.at("off"), (McpServerStatus{"off", false, false, 0, "MCP server is disabled: off"}));
  // "nobody" was never registered, so it has no status entry.
  EXPECT_FALSE(status.contains("nobody"));

  // A reconnect replaces the client and ends the replaced connection.
  EXPECT_EQ(run(connect(f.manager, stdio_server("srv", "normal"))), "ok");
  ASSERT_EQ(f.spawner->pids().size(), 2u);
  // The replaced server's process has ended.
  EXPECT_TRUE(gone(f.spawner->pids()[0]));
  EXPECT_EQ(run(f.manager->get_all_tools()).size(), 3u);

  // A failed reconnect keeps the working client and shows the error beside it.
  EXPECT_EQ(run(connect(f.manager, stdio_server("srv", "die:initialize"))), "Response channel closed");
  status = run(f.manager->get_status());
  // The old client keeps serving its 3 tools while the failed attempt's error shows beside it.
  EXPECT_EQ(status.at("srv"), (McpServerStatus{"srv", true, true, 3, "Response channel closed"}));
  run(f.manager->refresh_tools());
  EXPECT_EQ(run(f.manager->get_all_tools()).size(), 3u);

  // Wrapped before the disconnect to show that its calls fail afterwards.
  std::vector<ToolHandle> tools = run(tools_of(f.manager, "srv"));
  ASSERT_TRUE(run([](McpManagerHandle m) -> rt::Task<bool> {
    co_return static_cast<bool>(co_await m->disconnect("srv"));
  }(f.manager)));
  status = run(f.manager->get_status());
  // After disconnect: not connected, no tools, the configuration and last error kept.
  EXPECT_EQ(status.at("srv"), (McpServerStatus{"srv", false, true, 0, "Response channel closed"}));
  EXPECT_TRUE(run(f.manager->get_all_tools()).empty());
  EXPECT_EQ(run(call(tools[0], json::Value::object())),
            ToolOutput::failure("MCP tool error: MCP server not connected: srv"));
  // Three configurations: "a__b", "off" and "srv", whose second registration replaced the first.
  EXPECT_EQ(run(f.manager->list_configs()).size(), 3u);
}

TEST(McpManager, OnlyUsableToolsAreWrapped) {
  Fixture f;
  // Refused in turn: a space in the name, a 70-byte full name, a null schema, and the repeated
  // "ok".
  std::vector<McpTool> tools = {
      {"ok", std::nullopt, json::Value::object()},
      {"bad name", std::nullopt, json::Value::object()},
      {std::string(60, 'x'), std::nullopt, json::Value::object()},
      {"no_schema", std::nullopt, json::Value()},
      {"ok", std::nullopt, json::Value::object()},
      {"ok-2", std::nullopt, json::Value::object()},
  };
  std::vector<std::string> names;
  for (const ToolHandle& t : f.manager->wrap_tools("srv", tools)) names.push_back(t->name());
  EXPECT_EQ(names, (std::vector<std::string>{"mcp__srv__ok", "mcp__srv__ok-2"}));
}

TEST(CallToolResultText, ItemsInOrderTrailingSpaceRemoved) {
  CallToolResult r;
  r.content = {ToolContentText{"a"}, ToolContentImage{"AAAA", "image/png"},
               ToolContentResource{{"doc1", std::nullopt, std::nullopt, std::nullopt}},
               ToolContentResource{{"doc2", "text/plain", "inline", std::nullopt}},
               ToolContentText{"b  \n\n\xC2\xA0"}};
  EXPECT_EQ(call_tool_result_to_text(r), "a\n[Image: image/png]\n[Resource: doc1]\ninline\nb");
  // No content gives an empty string.
  EXPECT_EQ(call_tool_result_to_text(CallToolResult{}), "");
}

}  // namespace
}  // namespace ovrin::code
