// McpClient: the connection to one MCP server over its transport: the handshake, the tool
// list it keeps, and tool calls. Request ids come from one counter per client, 1, 2, 3, ...
// Thread-safe; shared by handle between the manager and the calls in flight.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/mcp/transport/transport.hpp"
#include "core/records/mcp.hpp"

namespace ovrin::code {

inline constexpr std::string_view kMcpClientLogTarget = "ovrin_code_core::mcp::client";

class McpClient {
 public:
  McpClient(std::string name, McpTransportHandle transport)
      : name_(std::move(name)), transport_(std::move(transport)) {}

  const std::string& name() const { return name_; }
  const McpTransportHandle& transport() const { return transport_; }
  bool is_connected() const { return transport_->is_connected(); }
  bool is_initialized() const { return initialized_.load(); }

  // "initialize" with this client's parameters, then "notifications/initialized"; keeps the
  // server's capabilities. Errors: the transport's, "MCP initialize error: {} ({})", "No result
  // in response", or the reader's message for an unreadable result.
  rt::Task<Result<InitializeResult, GeneralError>> initialize();
  // "tools/list"; keeps and returns the list. Errors: the transport's, "MCP list_tools error:
  // {} ({})", "No result", or the reader's message.
  rt::Task<Result<std::vector<McpTool>, GeneralError>> list_tools();
  // "tools/call" of `tool` with `arguments` (sent even when null). Errors: the transport's,
  // "MCP call_tool error: {} ({})", "No result", or the reader's message.
  rt::Task<Result<CallToolResult, GeneralError>> call_tool(std::string tool, json::Value arguments);

  // Copies of what the client keeps.
  std::vector<McpTool> tools() const;
  ServerCapabilities server_capabilities() const;

 private:
  uint64_t next_id() { return next_id_.fetch_add(1); }
  rt::Task<Result<json::Value, GeneralError>> call(std::string method,
                                                   std::optional<json::Value> params,
                                                   std::string what, std::string no_result);

  const std::string name_;
  const McpTransportHandle transport_;
  std::atomic<uint64_t> next_id_{1};
  std::atomic<bool> initialized_{false};
  mutable std::mutex mu_;
  ServerCapabilities capabilities_;
  std::vector<McpTool> tools_;
};

using McpClientHandle = std::shared_ptr<McpClient>;

// The output text of a tool result: text items and resource texts each followed by a line
// feed, "[Image: {}]" and "[Resource: {}]" for the rest, trailing white space removed.
std::string call_tool_result_to_text(const CallToolResult& result);

}  // namespace ovrin::code
