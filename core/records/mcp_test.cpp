/*
 * Tests the MCP protocol records. Golden reading cases run for each message type. Other cases fix
 * the written forms of initialize, tool-call and JSON-RPC messages, including how key order
 * differs between direct writing and writing through a Value. Requests are read back as responses
 * and notifications, the reader's nesting limit is checked inside free-form members, and
 * McpNotification::from_message is shown classifying notifications by exact method while reading
 * their parameters leniently.
 */
#include "core/records/mcp.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/records/protocol_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using json::Value;
using protocol_testing::read_case;
using testing::parse;

// The lower bound on the case count catches a case file that failed to load or lost most of its
// entries.
TEST(McpRecords, GoldenReadingCases) {
  size_t n = protocol_testing::run_cases("protocol_mcp_cases.json",
                                         {{"InitializeResult", read_case<InitializeResult>},
                                          {"ListToolsResult", read_case<ListToolsResult>},
                                          {"CallToolResult", read_case<CallToolResult>},
                                          {"JsonRpcResponse", read_case<JsonRpcResponse>},
                                          {"JsonRpcNotification", read_case<JsonRpcNotification>}});
  EXPECT_GT(n, 50u);
}

// Written straight, a record keeps its declared order; as a Value, its keys come in byte order.
TEST(McpRecords, InitializeParamsInEveryForm) {
  InitializeParams p = InitializeParams::client_default();
  EXPECT_EQ(json::to_string(p), R"({"protocolVersion":"2024-11-05","capabilities":{},)"
                                R"("clientInfo":{"name":"ovrin-code","version":"1.5.8"}})");
  // Through to_value the three keys re-sort to capabilities, clientInfo, protocolVersion, unlike
  // the declared order of the line above.
  EXPECT_EQ(json::to_string(json::to_value(p)),
            R"({"capabilities":{},"clientInfo":{"name":"ovrin-code","version":"1.5.8"},)"
            R"("protocolVersion":"2024-11-05"})");
  // Pretty output indents two spaces per level, keeps the Value's sorted key order and leaves the
  // empty capabilities object on one line.
  EXPECT_EQ(json::to_pretty(json::to_value(p)),
            "{\n"
            "  \"capabilities\": {},\n"
            "  \"clientInfo\": {\n"
            "    \"name\": \"ovrin-code\",\n"
            "    \"version\": \"1.5.8\"\n"
            "  },\n"
            "  \"protocolVersion\": \"2024-11-05\"\n"
            "}");

  // Absent capabilities are left out, never written as null.
  struct Case {
    ClientCapabilities caps;
    std::string written;
  };
  // A capability appears only when set; list_changed is written even when false, and an entry with
  // nothing set writes as an empty object.
  const Case cases[] = {
      {{RootsCapability{true}, SamplingCapability{}},
       R"({"roots":{"list_changed":true},"sampling":{}})"},
      {{RootsCapability{false}, std::nullopt}, R"({"roots":{"list_changed":false}})"},
      {{std::nullopt, SamplingCapability{}}, R"({"sampling":{}})"},
      {{}, "{}"},
  };
  // Both paths must give the same text; here the keys roots and sampling are already in byte
  // order, so the two forms agree.
  for (const auto& c : cases) {
    EXPECT_EQ(json::to_string(json::to_value(c.caps)), c.written);
    EXPECT_EQ(json::to_string(c.caps), c.written);
  }
}

TEST(McpRecords, CallToolParamsLeaveAbsentArgumentsOut) {
  // In the Value form arguments sorts ahead of name.
  EXPECT_EQ(json::to_string(json::to_value(CallToolParams{"search", parse(R"({"q":"x"})")})),
            R"({"arguments":{"q":"x"},"name":"search"})");
  // An absent optional leaves the member out entirely rather than writing null.
  EXPECT_EQ(json::to_string(json::to_value(CallToolParams{"search", std::nullopt})),
            R"({"name":"search"})");
  // The model's null input is passed on as present arguments.
  EXPECT_EQ(json::to_string(json::to_value(CallToolParams{"search", Value()})),
            R"({"arguments":null,"name":"search"})");
}

TEST(McpRecords, JsonRpcMessagesWrittenCompactInMemberOrder) {
  struct Case {
    std::string written, expected;
  };
  // Requests and notifications keep jsonrpc, id, method, params in member order, while a params
  // object built through to_value or parse carries its own keys sorted (b and a become a, b). The
  // largest unsigned 64-bit id is written in full, and a present null params is written as null,
  // unlike an absent one.
  const Case cases[] = {
      {json::to_string(JsonRpcRequest::make(1, "initialize",
                                            json::to_value(InitializeParams::client_default()))),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"capabilities":{},)"
       R"("clientInfo":{"name":"ovrin-code","version":"1.5.8"},"protocolVersion":"2024-11-05"}})"},
      {json::to_string(JsonRpcRequest::make(2, "tools/list")),
       R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
      {json::to_string(JsonRpcRequest::make(
           3, "tools/call", json::to_value(CallToolParams{"echo", Value::object()}))),
       R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"arguments":{},"name":"echo"}})"},
      // Present null params differ from absent ones.
      {json::to_string(JsonRpcRequest::make(18446744073709551615u, "m", Value())),
       R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"m","params":null})"},
      {json::to_string(JsonRpcNotification::make("notifications/initialized")),
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {json::to_string(JsonRpcNotification::make("n", parse(R"({"b":1,"a":[true]})"))),
       R"({"jsonrpc":"2.0","method":"n","params":{"a":[true],"b":1}})"},
      {json::to_string(JsonRpcNotification::make("n", Value())),
       R"({"jsonrpc":"2.0","method":"n","params":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.written, c.expected);

  // to_pretty also works on a request directly, and an empty array params stays on one line as [].
  EXPECT_EQ(json::to_pretty(JsonRpcRequest::make(2, "tools/list", Value::array())),
            "{\n  \"jsonrpc\": \"2.0\",\n  \"id\": 2,\n  \"method\": \"tools/list\",\n"
            "  \"params\": []\n}");
}

TEST(McpRecords, WrittenRequestsReadBackAsNotificationsAndResponses) {
  auto request = JsonRpcRequest::make(9, "tools/call", parse(R"({"name":"t"})"));
  // The response reader accepts the request's method and params members, which carry no result or
  // error.
  auto as_response = json::from_str<JsonRpcResponse>(json::to_string(request));
  ASSERT_TRUE(as_response);
  // Only the id carries over; result and error read as absent.
  EXPECT_EQ(as_response->id, 9u);
  EXPECT_FALSE(as_response->result);
  EXPECT_FALSE(as_response->error);

  auto note = JsonRpcNotification::make("notifications/message", parse(R"({"level":"warning"})"));
  // A notification reads back equal to the one written, params included.
  auto back = json::from_str<JsonRpcNotification>(json::to_string(note));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, note);
}

// The reader's nesting limit holds inside free members too: 127 levels read, 128 do not.
TEST(McpRecords, NestingLimitReachesIntoTheResult) {
  // The object counts as one level and depth minus one brackets open inside it, so 127 gives 126
  // nested arrays and 128 gives 127.
  auto response_text = [](int depth) {
    // The response object is the first level.
    return R"({"jsonrpc":"2.0","result":)" + std::string(depth - 1, '[') +
           std::string(depth - 1, ']') + "}";
  };
  auto ok = json::from_str<JsonRpcResponse>(response_text(127));
  ASSERT_TRUE(ok) << ok.error().to_string();
  ASSERT_TRUE(ok->result);
  auto deep = json::from_str<JsonRpcResponse>(response_text(128));
  ASSERT_FALSE(deep);
  // The limit fails the whole read with this message rather than truncating the result.
  EXPECT_EQ(deep.error().message, "recursion limit exceeded");
}

TEST(McpRecords, ReadRecordsHoldWhatTheServerSent) {
  // Content items are tagged by type; the image and resource items use the camelCase mimeType key
  // in the text, while the expected records list their members by position.
  auto result = json::from_value<CallToolResult>(parse(
      R"({"content":[{"type":"text","text":"a\tb"},{"type":"image","data":"AAAA","mimeType":"image/png"},)"
      R"({"type":"resource","resource":{"uri":"file:///r","mimeType":"text/plain","text":"body"}}],"isError":true})"));
  ASSERT_TRUE(result) << result.error().to_string();
  // The resource's fourth member is absent because the server sent only uri, mimeType and text.
  CallToolResult expected{
      {ToolContent::Text{"a\tb"}, ToolContent::Image{"AAAA", "image/png"},
       ToolContent::Resource{{"file:///r", "text/plain", "body", std::nullopt}}},
      true};
  EXPECT_EQ(*result, expected);

  auto tools = json::from_value<ListToolsResult>(
      parse(R"({"tools":[{"name":"grep","inputSchema":{"type":"object","required":["q"]}}]})"));
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->tools.size(), 1u);
  EXPECT_EQ(tools->tools[0].name, "grep");
  // A tool without a description reads as absent, not as an empty text.
  EXPECT_FALSE(tools->tools[0].description);
  // The schema is kept as a free Value; the expected text lists its keys in another order and
  // still compares equal.
  EXPECT_EQ(tools->tools[0].input_schema, parse(R"({"required":["q"],"type":"object"})"));
}

TEST(McpNotifications, ClassifiedByExactMethodWithLenientParams) {
  struct Case {
    std::string message;
    McpNotification expected;
  };
  // Reading is lenient: a wrong-typed level falls back to info and a wrong-typed logger to absent,
  // a numeric progressToken reads as an empty token, a non-number progress as 0 and non-object
  // params as defaults. Missing or null params on a kind that needs them leave the message unknown
  // with its method. Method matching is exact and case-sensitive.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":"warning","data":{"a":1}}})",
       LogMessageNotification{"warning", std::nullopt, parse(R"({"a":1})")}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{}})",
       LogMessageNotification{"info", std::nullopt, Value()}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"level":3,"logger":"db","data":"x"}})",
       LogMessageNotification{"info", "db", Value("x")}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":{"logger":7,"data":null}})",
       LogMessageNotification{"info", std::nullopt, Value()}},
      // Without params (or with null params) the message is passed on as it came.
      {R"({"jsonrpc":"2.0","method":"notifications/message"})",
       UnknownNotification{"notifications/message", std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/message","params":null})",
       UnknownNotification{"notifications/message", std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":7,"progress":3}})",
       ProgressNotification{"", 3.0, std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progressToken":"t","progress":-1,"total":2.5}})",
       ProgressNotification{"t", -1.0, 2.5}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":{"progress":"half","total":null}})",
       ProgressNotification{"", 0.0, std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress","params":[1,2]})",
       ProgressNotification{"", 0.0, std::nullopt}},
      {R"({"jsonrpc":"2.0","method":"notifications/progress"})",
       UnknownNotification{"notifications/progress", std::nullopt}},
      // The list-changed kinds ignore their params.
      {R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed","params":{"x":1}})",
       ToolsListChanged{}},
      {R"({"jsonrpc":"2.0","method":"notifications/resources/list_changed"})",
       ResourcesListChanged{}},
      {R"({"jsonrpc":"2.0","method":"notifications/prompts/list_changed"})", PromptsListChanged{}},
      {R"({"jsonrpc":"2.0","method":"notifications/Tools/list_changed","params":[1]})",
       UnknownNotification{"notifications/Tools/list_changed", parse("[1]")}},
      {R"({"jsonrpc":"2.0","method":"sampling/createMessage","params":"p"})",
       UnknownNotification{"sampling/createMessage", Value("p")}},
  };
  for (const auto& c : cases) {
    // Each message is first read as a plain JSON-RPC notification and only then classified.
    auto message = json::from_str<JsonRpcNotification>(c.message);
    ASSERT_TRUE(message) << c.message;
    // The comparison is wrapped in EXPECT_TRUE rather than EXPECT_EQ, so a mismatch reports only
    // the message text.
    EXPECT_TRUE(McpNotification::from_message(*message) == c.expected) << c.message;
  }
}

}  // namespace
}  // namespace ovrin::code
