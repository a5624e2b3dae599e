/*
 * Sends JSON-RPC requests to one MCP server through its transport and reads the replies into typed
 * results. Each operation goes through call, which numbers the request, awaits the transport and
 * turns a protocol error or a missing result into a GeneralError; the operation then reads the
 * JSON into its record type. initialize and list_tools store what they read under mu_, so tools()
 * and server_capabilities() return copies that stay whole while other calls run.
 * call_tool_result_to_text flattens a tool result into the text an agent tool returns.
 */
#include "core/mcp/client.hpp"

#include <utility>

#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

// `what` names the operation inside the protocol-error message, and `no_result` is the whole
// message when a reply has neither error nor result; an error reply with message "bad" and code
// -32601 to tools/list becomes "MCP list_tools error: bad (-32601)".
rt::Task<Result<json::Value, GeneralError>> McpClient::call(std::string method,
                                                            std::optional<json::Value> params,
                                                            std::string what,
                                                            std::string no_result) {
  // Ids come from next_id, so after a handshake they run 1 for initialize, 2 for the first
  // tools/list and 3 onward for tool calls.
  JsonRpcRequest request = JsonRpcRequest::make(next_id(), std::move(method), std::move(params));
  auto response = co_await transport_->request(std::move(request));
  if (!response) co_return unexpected(std::move(response.error()));
  // The error is checked before the result, so a reply carrying both is reported as an error.
  if (response->error) {
    co_return unexpected(GeneralError("MCP " + what + " error: " + response->error->message + " (" +
                                      std::to_string(response->error->code) + ")"));
  }
  if (!response->result) co_return unexpected(GeneralError(std::move(no_result)));
  co_return std::move(*response->result);
}

rt::Task<Result<InitializeResult, GeneralError>> McpClient::initialize() {
  json::Value params = json::to_value(InitializeParams::client_default());
  auto result = co_await call("initialize", std::move(params), "initialize", "No result in response");
  if (!result) co_return unexpected(std::move(result.error()));
  // A result that does not read as InitializeResult fails here, before capabilities are stored or
  // the notification sent, so is_initialized stays false.
  auto init = json::from_value<InitializeResult>(*result);
  if (!init) co_return unexpected(GeneralError::from_json(std::move(init.error())));
  {
    std::lock_guard lock(mu_);
    // Stored before the notification goes out, so a failed notification leaves these capabilities
    // kept while initialized_ stays false.
    capabilities_ = init->capabilities;
  }
  JsonRpcNotification initialized = JsonRpcNotification::make("notifications/initialized");
  auto sent = co_await transport_->notify(std::move(initialized));
  if (!sent) co_return unexpected(std::move(sent.error()));
  // Set only after the notification was sent without error.
  initialized_.store(true);
  OVRIN_LOG(log::Level::Info, kMcpClientLogTarget)
      .message("MCP client '{}' initialized with server '{}' v{}", name_, init->server_info.name,
               init->server_info.version);
  co_return std::move(*init);
}

rt::Task<Result<std::vector<McpTool>, GeneralError>> McpClient::list_tools() {
  auto result = co_await call("tools/list", std::nullopt, "list_tools", "No result");
  if (!result) co_return unexpected(std::move(result.error()));
  auto listed = json::from_value<ListToolsResult>(*result);
  if (!listed) co_return unexpected(GeneralError::from_json(std::move(listed.error())));
  {
    std::lock_guard lock(mu_);
    // The kept list is replaced only after a listing reads; a failed call or unreadable result
    // leaves the earlier list, which refresh_tools relies on.
    tools_ = listed->tools;
  }
  co_return std::move(listed->tools);
}

rt::Task<Result<CallToolResult, GeneralError>> McpClient::call_tool(std::string tool,
                                                                   json::Value arguments) {
  // `arguments` is sent as given, so a null value goes out as "arguments":null.
  CallToolParams params{std::move(tool), std::move(arguments)};
  auto result = co_await call("tools/call", json::to_value(params), "call_tool", "No result");
  if (!result) co_return unexpected(std::move(result.error()));
  auto called = json::from_value<CallToolResult>(*result);
  if (!called) co_return unexpected(GeneralError::from_json(std::move(called.error())));
  co_return std::move(*called);
}

std::vector<McpTool> McpClient::tools() const {
  std::lock_guard lock(mu_);
  return tools_;
}

ServerCapabilities McpClient::server_capabilities() const {
  std::lock_guard lock(mu_);
  return capabilities_;
}

// Items of a kind other than text, image or resource add nothing.
std::string call_tool_result_to_text(const CallToolResult& result) {
  std::string out;
  for (const ToolContent& item : result.content) {
    if (const auto* t = std::get_if<ToolContentText>(&item)) {
      out += t->text;
      out += '\n';
    } else if (const auto* image = std::get_if<ToolContentImage>(&item)) {
      out += "[Image: " + image->mime_type + "]\n";
    } else if (const auto* r = std::get_if<ToolContentResource>(&item)) {
      if (r->resource.text) {
        out += *r->resource.text;
        out += '\n';
      } else {
        out += "[Resource: " + r->resource.uri + "]\n";
      }
    }
  }
  // The trim runs once after the loop, so the last item's line feed and any trailing blanks go;
  // empty content gives "".
  out.resize(text::trim_end(out).size());
  return out;
}

}  // namespace ovrin::code
