// The manager of the built-in MCP client (the McpManager interface): server configurations,
// one client per connected server, the last connection error of each, and the agent tools
// (McpToolWrapper) that call through it. Thread-safe; shared by handle with every wrapper.
#pragma once

#include <memory>
#include <string_view>

#include "core/mcp/mcp_manager.hpp"
#include "core/mcp/transport/http.hpp"
#include "platform/proc/child.hpp"

namespace ovrin::code {

inline constexpr std::string_view kMcpManagerLogTarget = "ovrin_code_core::mcp::manager";

// What the manager starts processes and makes HTTP clients with; tests pass fakes.
struct McpManagerServices {
  std::shared_ptr<proc::Spawner> spawner;
  HttpTransportServices http;
};

// A new, empty manager; absent services are the real ones.
McpManagerHandle make_mcp_manager(McpManagerServices services = {});

}  // namespace ovrin::code
