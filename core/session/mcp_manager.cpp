#include "core/session/mcp_manager.hpp"

namespace ovrin::code {

// The MCP client's manager is constructed here once it exists.
McpManagerHandle new_mcp_manager() { return nullptr; }

}  // namespace ovrin::code
