// A client that can be swapped while it is shared: a session's model switch reaches every later
// run that reads the slot (its own and the Skill tool's child runs), never one already going.
#pragma once

#include <mutex>
#include <utility>

#include "core/llm/llm_client.hpp"

namespace ovrin::code {

class LlmClientSlot {
 public:
  explicit LlmClientSlot(LlmClientHandle client = nullptr) : client_(std::move(client)) {}

  LlmClientHandle get() const {
    std::lock_guard lock(mu_);
    return client_;
  }
  void set(LlmClientHandle client) {
    std::lock_guard lock(mu_);
    client_ = std::move(client);
  }

 private:
  mutable std::mutex mu_;
  LlmClientHandle client_;  // guarded by mu_
};

using LlmClientSlotHandle = std::shared_ptr<LlmClientSlot>;

}  // namespace ovrin::code
