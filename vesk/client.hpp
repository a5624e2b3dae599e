// VeskClient: one connection to a harness, its handshake, and events sent as requests (the
// kinds that wait for a decision) or notifications. Immutable after connect; share it freely.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "vesk/transport.hpp"

namespace ovrin::vesk {

struct StdioTransportConfig {
  std::string program;
  std::vector<std::string> args;
};
struct HttpTransportConfig {
  std::string url;
  std::optional<std::string> auth_token;
};
struct WebSocketTransportConfig {
  std::string url;
  std::optional<std::string> auth_token;
};
struct UnixSocketTransportConfig {
  std::string path;
};
using VeskTransportConfig = std::variant<StdioTransportConfig, HttpTransportConfig,
                                         WebSocketTransportConfig, UnixSocketTransportConfig>;

class VeskClient {
 public:
  static rt::Task<Result<std::shared_ptr<const VeskClient>, VeskError>> connect(
      VeskTransportConfig config);

  VeskClient(std::string session_id, std::string agent_id,
             std::shared_ptr<const VeskTransport> transport);

  rt::Task<Result<HandshakeResponse, VeskError>> handshake() const;
  // Kinds that wait get the harness's decision; the others an allow once written.
  rt::Task<Result<Decision, VeskError>> send_event(VeskEventType type, json::Value payload) const;

  const std::string& session_id() const { return session_id_; }
  const std::string& agent_id() const { return agent_id_; }
  const std::shared_ptr<const VeskTransport>& transport() const { return transport_; }

 private:
  std::string session_id_;
  std::string agent_id_;
  std::shared_ptr<const VeskTransport> transport_;
};

// The result of a reply; an error object gives a protocol error of `prefix` and its message,
// no result "Missing result".
Result<json::Value, VeskError> reply_result(VeskResponse response, std::string_view prefix);

}  // namespace ovrin::vesk
