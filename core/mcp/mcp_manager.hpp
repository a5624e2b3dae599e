// The MCP server manager as agent and session set-up use it: server configurations by name,
// connecting them, the tools of the connected servers and the agent tools that call them.
// manager.cpp implements it. Shared between an agent and its sessions; every
// operation must be safe to call concurrently from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/records/error.hpp"
#include "core/records/mcp.hpp"
#include "core/records/mcp_config.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

using McpServerTools = std::vector<std::pair<std::string, McpTool>>;

// One stored configuration as the manager sees it now.
struct McpServerStatus {
  std::string name;
  bool connected = false;  // a client is kept and its transport reports itself connected
  bool enabled = true;
  std::size_t tool_count = 0;        // of the client's kept list; 0 without a client
  std::optional<std::string> error;  // the last failed connection's outermost message

  bool operator==(const McpServerStatus&) const = default;
};

class McpManager {
 public:
  virtual ~McpManager() = default;

  // Stores the configuration under its name, replacing one of the same name.
  virtual rt::Task<void> register_server(McpServerConfig config) = 0;
  // Connects the stored configuration of that name and keeps its client; a failure is also
  // kept as the server's last error.
  virtual rt::Task<Result<void, GeneralError>> connect(std::string name) = 0;
  // Ends every connection this manager holds.
  virtual rt::Task<void> disconnect_all() = 0;
  // Drops the client of that name and closes its transport; no client is success. The
  // configuration and the last error stay.
  virtual rt::Task<Result<void, GeneralError>> disconnect(std::string name) = 0;
  // A copy of the tool list the named server's client kept when it connected; empty without
  // a client. Sends nothing to the server.
  virtual rt::Task<std::vector<McpTool>> get_server_tools(std::string name) const = 0;
  // One entry per stored configuration, keyed by name.
  virtual rt::Task<std::map<std::string, McpServerStatus>> get_status() const = 0;
  // Copies of the stored configurations, in no defined order.
  virtual rt::Task<std::vector<McpServerConfig>> list_configs() const = 0;
  // (server, tool) for every tool of every server connected now, as its client last listed
  // them; servers in no defined order, each server's tools in list order.
  virtual rt::Task<McpServerTools> get_all_tools() const = 0;
  // Lists the tools of every connected server again and keeps each new list; a server whose
  // listing fails keeps its old one (logged as a warning).
  virtual rt::Task<void> refresh_tools() = 0;
  // One agent tool per MCP tool, named "mcp__{server}__{tool}", that calls through this manager.
  virtual std::vector<ToolHandle> wrap_tools(const std::string& server,
                                             std::vector<McpTool> tools) = 0;
};

using McpManagerHandle = std::shared_ptr<McpManager>;
using McpManagerFactory = std::function<McpManagerHandle()>;

// A new, empty manager of the built-in MCP client.
McpManagerHandle new_mcp_manager();

}  // namespace ovrin::code
