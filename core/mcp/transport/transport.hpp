// McpTransport: how an MCP client reaches its server, whatever carries the messages (a child's
// standard streams, HTTP with an event stream, streamable HTTP). Shared by handle; every
// operation may be called from any task at the same time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/records/error.hpp"
#include "core/records/mcp.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

inline constexpr std::string_view kNotConnected = "Transport not connected";
// The longest message (a line, an event or a reply body) any transport accepts.
inline constexpr std::size_t kMaxMcpMessageBytes = std::size_t{16} << 20;
// Room in the queue of what a server sends on its own.
inline constexpr std::size_t kHttpNotificationCapacity = 256;
inline constexpr std::size_t kStdioNotificationCapacity = 100;

using NotificationReceiver = rt::mpsc::Receiver<McpNotification>;

class McpTransport {
 public:
  virtual ~McpTransport() = default;

  // The response that answers `request`, matched by its id.
  virtual rt::Task<Result<JsonRpcResponse, GeneralError>> request(JsonRpcRequest request) = 0;
  // Completes once the notification has been handed on; no answer is awaited.
  virtual rt::Task<Result<void, GeneralError>> notify(JsonRpcNotification notification) = 0;
  // The queue of what the server sends on its own, handed out once; later calls get a queue
  // that is already closed.
  virtual NotificationReceiver take_notifications() = 0;
  // Ends the connection and its background work. Always succeeds, also when called again.
  virtual rt::Task<Result<void, GeneralError>> close() = 0;
  virtual bool is_connected() const = 0;
};

using McpTransportHandle = std::shared_ptr<McpTransport>;

// A receiver whose queue is closed and empty: what a second take_notifications gets.
NotificationReceiver closed_notification_receiver();

// The deadline rule of a request limit: 0 s acts as 1 s, and a limit too long to mean anything
// (over a hundred years) is none.
std::optional<std::chrono::seconds> request_limit(uint64_t timeout_secs);

}  // namespace ovrin::code
