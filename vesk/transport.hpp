// VeskTransport: how the client reaches a harness. Implementations are shared between tasks;
// every operation may run on several tasks at once.
#pragma once

#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"
#include "vesk/error.hpp"
#include "vesk/messages.hpp"

namespace ovrin::vesk {

class VeskTransport {
 public:
  virtual ~VeskTransport() = default;
  // The harness's reply to `request`.
  virtual rt::Task<Result<VeskResponse, VeskError>> send_request(VeskRequest request) const = 0;
  // Sent without waiting for any reply.
  virtual rt::Task<Result<void, VeskError>> send_notification(
      VeskNotification notification) const = 0;
  virtual rt::Task<Result<void, VeskError>> close() const = 0;
};

}  // namespace ovrin::vesk
