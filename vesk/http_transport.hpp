// VeskHttpTransport: every request and notification is a POST of its JSON text to one URL;
// the reply to a request is the body of its response. No redirect is followed; each exchange
// has 30 s. Stateless after set-up; share it freely.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/http/transport.hpp"
#include "vesk/transport.hpp"

namespace ovrin::vesk {

inline constexpr uint64_t kHttpTimeoutMs = 30000;
// How much of an error reply's body an error shows, in characters.
inline constexpr std::size_t kShownErrorBodyChars = 1000;

class VeskHttpTransport final : public VeskTransport {
 public:
  // Fails only for a token that makes no valid header value, or a client that cannot start;
  // the URL is first used by the first request.
  static Result<std::shared_ptr<VeskHttpTransport>, VeskError> build_client(
      std::string url, std::optional<std::string> auth_token);

  VeskHttpTransport(std::string url, http::Headers headers,
                    std::shared_ptr<http::Transport> client);

  rt::Task<Result<VeskResponse, VeskError>> send_request(VeskRequest request) const override;
  rt::Task<Result<void, VeskError>> send_notification(
      VeskNotification notification) const override;
  rt::Task<Result<void, VeskError>> close() const override;

 private:
  std::string url_;
  http::Headers headers_;
  std::shared_ptr<http::Transport> client_;
};

}  // namespace ovrin::vesk
