// McpStdioTransport: an MCP server run as a child process, one JSON-RPC message per line on its
// standard input and output. Lines are queued without waiting and written whole in queue order:
// by the sender itself while the pipe takes them at once, else by a drain task. The output
// is read by one holder at a time, which routes each reply to the request waiting under its id:
// a reader thread, or a caller blocked on its own thread for its reply, which then reads for
// every request until that reply is in. A second task drains the child's standard error into
// debug records. When the output or the input ends (the server died or stopped reading), the
// transport counts as disconnected and every waiting request fails at once. The server runs
// under a reaper of its own, so closing or releasing the transport, or this process ending,
// ends its whole process tree, helpers that left its group or session included.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/mcp/transport/transport.hpp"
#include "platform/proc/child.hpp"

namespace ovrin::code {

inline constexpr std::string_view kStdioLogTarget = "ovrin_code_core::mcp::transport::stdio";

struct StdioServerCommand {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // set over the inherited environment
  uint64_t timeout_secs = 60;              // per request; 0 acts as 1
};

// Starts the server and its tasks. Errors: "Failed to spawn MCP server: {} {}" (the command and
// the argument list, values of secret-looking flags redacted; the system error as cause), "No
// stdin", "No stdout".
Result<McpTransportHandle, GeneralError> spawn_stdio_transport(StdioServerCommand command,
                                                               proc::Spawner& spawner);

// The argument list as the spawn error shows it: ["a", "b"], the value after a flag naming a
// key, token, secret or password (or after "=" in such a flag) as "[REDACTED]".
std::string redacted_args(const std::vector<std::string>& args);

}  // namespace ovrin::code
