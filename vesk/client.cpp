/*
 * Connects a client to a harness over the transport its config variant selects, gives the client
 * fresh random session and agent ids, and runs the two exchanges it offers: the handshake and
 * events. open_transport builds the transport, and connect stores it with the ids in an immutable
 * client. The client's handshake and send_event forward to the free coroutines handshake_over and
 * event_over, which hold their own copy of the transport pointer. Both pass every reply through
 * reply_result, which turns an error object or a missing result into a protocol error before the
 * result is decoded.
 */
#include "vesk/client.hpp"

#include <utility>

#include "platform/base/overloaded.hpp"
#include "platform/base/uuid.hpp"
#include "platform/json/codec.hpp"
#include "platform/time/clock.hpp"
#include "vesk/http_transport.hpp"
#include "vesk/stdio_transport.hpp"
#include "vesk/ws_transport.hpp"

namespace ovrin::vesk {
namespace {

// The config is taken by value so its strings can be moved into the chosen transport. A
// constructor's error passes through unchanged, and a success is wrapped as the shared base
// transport pointer.
rt::Task<Result<std::shared_ptr<const VeskTransport>, VeskError>> open_transport(
    VeskTransportConfig config) {
  using Opened = Result<std::shared_ptr<const VeskTransport>, VeskError>;
  if (auto* stdio = std::get_if<StdioTransportConfig>(&config)) {
    auto t = VeskStdioTransport::start(std::move(stdio->program), std::move(stdio->args));
    if (!t) co_return unexpected(std::move(t.error()));
    co_return Opened(std::move(*t));
  }
  if (auto* web = std::get_if<HttpTransportConfig>(&config)) {
    auto t = VeskHttpTransport::build_client(std::move(web->url), std::move(web->auth_token));
    if (!t) co_return unexpected(std::move(t.error()));
    co_return Opened(std::move(*t));
  }
  if (auto* ws = std::get_if<WebSocketTransportConfig>(&config)) {
    // Only the WebSocket transport is awaited here, because it connects while it is built; stdio
    // and HTTP are built synchronously, and HTTP reaches the network only at its first POST.
    auto t = co_await VeskWebSocketTransport::connect(std::move(ws->url), std::move(ws->auth_token));
    if (!t) co_return unexpected(std::move(t.error()));
    co_return Opened(std::move(*t));
  }
  co_return unexpected(
      VeskError::capability_not_supported("Unix socket transport not yet implemented"));
}

// The transport and ids are taken by value, so the coroutine frame owns them and the task stays
// valid even if the client is gone before it runs.
rt::Task<Result<HandshakeResponse, VeskError>> handshake_over(
    std::shared_ptr<const VeskTransport> transport, std::string session_id,
    std::string agent_id) {
  auto params =
      json::try_to_value(HandshakeRequest::make(std::move(session_id), std::move(agent_id)));
  // A request that cannot be encoded fails as a Serialization error before anything is sent.
  if (!params) co_return unexpected(VeskError::serialization(params.error()));
  VeskRequest request = VeskRequest::make(std::string(kHandshakeMethod), std::move(*params));
  auto reply = co_await transport->send_request(std::move(request));
  if (!reply) co_return unexpected(std::move(reply.error()));
  // For example, an error object whose message is "busy" becomes "Protocol error: Handshake
  // failed: busy".
  auto result = reply_result(std::move(*reply), "Handshake failed: ");
  if (!result) co_return unexpected(std::move(result.error()));
  // A result that decodes but lacks a required field, such as harness_info, is reported as a
  // Serialization error rather than a protocol error.
  auto hello = json::from_value<HandshakeResponse>(*result);
  if (!hello) co_return unexpected(VeskError::serialization(hello.error()));
  co_return std::move(*hello);
}

rt::Task<Result<Decision, VeskError>> event_over(std::shared_ptr<const VeskTransport> transport,
                                                 VeskEvent event) {
  // The event type alone decides whether the event goes as a request that waits for a reply or as
  // a fire-and-forget notification.
  const bool waits = awaits_decision(event.event_type);
  auto params = json::try_to_value(event);
  if (!params) co_return unexpected(VeskError::serialization(params.error()));
  // On the notification path no reply is read. Success only means the message was written, and the
  // caller gets an allow decision.
  if (!waits) {
    VeskNotification note = VeskNotification::make(std::string(kEventMethod), std::move(*params));
    auto sent = co_await transport->send_notification(std::move(note));
    if (!sent) co_return unexpected(std::move(sent.error()));
    co_return Decision(AllowDecision{});
  }
  VeskRequest request = VeskRequest::make(std::string(kEventMethod), std::move(*params));
  auto reply = co_await transport->send_request(std::move(request));
  if (!reply) co_return unexpected(std::move(reply.error()));
  auto result = reply_result(std::move(*reply), "Event failed: ");
  if (!result) co_return unexpected(std::move(result.error()));
  auto decision = json::from_value<Decision>(*result);
  if (!decision) co_return unexpected(VeskError::serialization(decision.error()));
  co_return std::move(*decision);
}

}  // namespace

// The error object is checked first, so it wins even when a result is also present.
Result<json::Value, VeskError> reply_result(VeskResponse response, std::string_view prefix) {
  if (response.error) {
    return unexpected(VeskError::protocol(std::string(prefix) + response.error->message));
  }
  if (!response.result) return unexpected(VeskError::protocol("Missing result"));
  return std::move(*response.result);
}

VeskClient::VeskClient(std::string session_id, std::string agent_id,
                       std::shared_ptr<const VeskTransport> transport)
    : session_id_(std::move(session_id)),
      agent_id_(std::move(agent_id)),
      transport_(std::move(transport)) {}

// Only the transport is opened here; no handshake is sent. The ids are generated only after the
// transport opens, so a failed open consumes none.
rt::Task<Result<std::shared_ptr<const VeskClient>, VeskError>> VeskClient::connect(
    VeskTransportConfig config) {
  auto transport = co_await open_transport(std::move(config));
  if (!transport) co_return unexpected(std::move(transport.error()));
  std::string session_id = uuid_v4();
  std::string agent_id = uuid_v4();
  co_return std::make_shared<const VeskClient>(std::move(session_id), std::move(agent_id),
                                               std::move(*transport));
}

// Copies of the transport and ids go into the task, which therefore does not refer to this client
// after it returns.
rt::Task<Result<HandshakeResponse, VeskError>> VeskClient::handshake() const {
  return handshake_over(transport_, session_id_, agent_id_);
}

rt::Task<Result<Decision, VeskError>> VeskClient::send_event(VeskEventType type,
                                                             json::Value payload) const {
  // The timestamp is read when send_event is called, not when the returned task first runs.
  VeskEvent event{type,
                  session_id_,
                  agent_id_,
                  event_timestamp(time::SystemClock().now_utc()),
                  0,
                  std::move(payload),
                  std::nullopt};
  return event_over(transport_, std::move(event));
}

}  // namespace ovrin::vesk
