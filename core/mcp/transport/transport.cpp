/*
 * Defines the helpers shared by all transports: a receiver that is already closed, and the rule
 * that turns a request limit into a deadline.
 */
#include "core/mcp/transport/transport.hpp"

namespace ovrin::code {

NotificationReceiver closed_notification_receiver() {
  // The sender is dropped on return, so the receiver is empty and closed.
  auto [tx, rx] = rt::mpsc::channel<McpNotification>(1);
  return std::move(rx);
}

std::optional<std::chrono::seconds> request_limit(uint64_t timeout_secs) {
  // A hundred 365-day years in seconds; any larger limit means no deadline.
  constexpr uint64_t kForever = uint64_t{100} * 365 * 24 * 3600;
  if (timeout_secs > kForever) return std::nullopt;
  return std::chrono::seconds(timeout_secs == 0 ? 1 : timeout_secs);
}

}  // namespace ovrin::code
