// The human-confirmation service of "ask" decisions, as the agent loop and the side-question
// context use it: which tools need a confirmation, asking for one, the policy that governs the
// wait, and the confirmations now waiting. Implementations are shared and thread-safe.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/records/pending_work.hpp"
#include "core/records/settings.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/oneshot.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

struct ConfirmationResponse {
  bool approved = false;
  std::optional<std::string> reason;

  bool operator==(const ConfirmationResponse&) const = default;
};

class ConfirmationManager {
 public:
  virtual ~ConfirmationManager() = default;
  virtual rt::Task<bool> requires_confirmation(std::string tool_name) const = 0;
  // The receiver carries the user's answer; it closes without one when the request is dropped.
  virtual rt::Task<rt::oneshot::Receiver<ConfirmationResponse>> request_confirmation(
      std::string tool_id, std::string tool_name, json::Value args) const = 0;
  virtual rt::Task<ConfirmationPolicy> policy() const = 0;
  // Settles the requests whose time has run out.
  virtual rt::Task<void> handle_timeouts() const = 0;
  virtual rt::Task<std::vector<PendingConfirmation>> pending_confirmations() const = 0;
};

using ConfirmationManagerHandle = std::shared_ptr<const ConfirmationManager>;

}  // namespace ovrin::code
