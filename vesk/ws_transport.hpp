// VeskWebSocketTransport: one WebSocket connection (ws or wss) on the runtime's event loop.
// Each request and notification is one text message; one reader task routes the text
// messages that come back to the waiting requests by id and drops binary frames. Releasing
// the transport closes the connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "vesk/transport.hpp"

namespace ovrin::vesk {

namespace detail {
class WsConnection;
class PendingReplies;
}  // namespace detail

// `url` with `token` percent-encoded as its "token" query value (joined with "&" when the URL
// already has a query; a fragment stays last). The URL unchanged without a token.
std::string url_with_token(std::string_view url, const std::optional<std::string>& token);

class VeskWebSocketTransport final : public VeskTransport {
 public:
  // Opens the connection (TCP, TLS for wss against the system roots with the host name checked,
  // the upgrade) within 10 s and starts the reader. Failures never show the address's query.
  static rt::Task<Result<std::shared_ptr<VeskWebSocketTransport>, VeskError>> connect(
      std::string url, std::optional<std::string> auth_token);

  VeskWebSocketTransport(std::shared_ptr<detail::WsConnection> connection,
                         std::shared_ptr<detail::PendingReplies> pending);
  ~VeskWebSocketTransport() override;

  rt::Task<Result<VeskResponse, VeskError>> send_request(VeskRequest request) const override;
  rt::Task<Result<void, VeskError>> send_notification(
      VeskNotification notification) const override;
  // Sends a close message; the reader ends when the peer answers it.
  rt::Task<Result<void, VeskError>> close() const override;

  // Requests waiting for a reply now, whether the reader has ended.
  std::size_t waiting() const;
  bool reader_ended() const;

 private:
  std::shared_ptr<detail::WsConnection> connection_;
  std::shared_ptr<detail::PendingReplies> pending_;
};

}  // namespace ovrin::vesk
