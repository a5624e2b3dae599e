// MCP servers added to and removed from a live session. The manager (possibly shared with
// other sessions) keeps the configurations and connections; the session's own registry gets
// the tools. No lock spans an operation, so concurrent calls interleave step by step.
#include <string>
#include <utility>

#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {

namespace {

// Why a session without a manager cannot connect anything.
constexpr std::string_view kNoMcpClient = "no MCP client is available";

std::string tool_prefix(std::string_view server) { return "mcp__" + std::string(server) + "__"; }

}  // namespace

rt::Task<Result<std::size_t, CodeError>> Session::add_mcp_server(McpServerConfig config) const {
  const std::string name = config.name;
  const McpManagerHandle manager = mcp_manager_;
  if (!manager) {
    co_return unexpected(
        CodeError::tool(name, "Failed to connect MCP server: " + std::string(kNoMcpClient)));
  }
  co_await manager->register_server(std::move(config));
  Result<void, GeneralError> connected = co_await manager->connect(name);
  if (!connected) {
    // The connection error's own message; its causes stay with the manager's log.
    co_return unexpected(
        CodeError::tool(name, "Failed to connect MCP server: " + connected.error().message()));
  }
  std::vector<McpTool> tools = co_await manager->get_server_tools(name);
  // The tools registered: one the manager does not offer (an unusable schema or name) is not
  // counted. Their "mcp__" names never shadow a built-in, so each offered one is registered.
  std::vector<ToolHandle> offered = manager->wrap_tools(name, std::move(tools));
  const std::size_t count = offered.size();
  for (ToolHandle& tool : offered) tool_executor_->register_dynamic_tool(std::move(tool));
  OVRIN_LOG(log::Level::Info, kAgentApiLogTarget)
      .field("session_id", session_id_)
      .field("server", name)
      .field("tools", static_cast<uint64_t>(count))
      .message("MCP server added to live session");
  co_return count;
}

rt::Task<Result<void, CodeError>> Session::remove_mcp_server(std::string name) const {
  // The prefix matches by text only: the tools of a server named "a__b" go with those of "a".
  tool_executor_->unregister_tools_by_prefix(tool_prefix(name));
  if (const McpManagerHandle manager = mcp_manager_) {
    Result<void, GeneralError> closed = co_await manager->disconnect(name);
    if (!closed) {
      co_return unexpected(
          CodeError::tool(name, "Failed to disconnect MCP server: " + closed.error().message()));
    }
  }
  OVRIN_LOG(log::Level::Info, kAgentApiLogTarget)
      .field("session_id", session_id_)
      .field("server", name)
      .message("MCP server removed from live session");
  co_return Result<void, CodeError>{};
}

rt::Task<std::map<std::string, McpServerStatus>> Session::mcp_status() const {
  const McpManagerHandle manager = mcp_manager_;
  if (!manager) co_return std::map<std::string, McpServerStatus>{};
  co_return co_await manager->get_status();
}

}  // namespace ovrin::code
