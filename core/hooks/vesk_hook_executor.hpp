// VeskHookExecutor: the hook executor of a session supervised by a harness. Tool use and
// prompts wait for the harness's decision; the other mapped events go out from background
// tasks. It fails open: any failure is logged and the action allowed. Shared and immutable.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/hooks/hook_event.hpp"
#include "vesk/client.hpp"

namespace ovrin::code {

inline constexpr std::string_view kVeskExecutorLogTarget = "ovrin_code_core::vesk::executor";

class VeskHookExecutor final : public HookExecutor {
 public:
  // Connects (at most 10 s) and performs the handshake.
  static rt::Task<Result<std::shared_ptr<const VeskHookExecutor>, vesk::VeskError>> create(
      vesk::VeskTransportConfig config);

  VeskHookExecutor(std::shared_ptr<const vesk::VeskClient> client, std::string agent_id);

  rt::Task<HookResult> fire(const HookEvent& event) const override;
  // VeskHookExecutor { agent_id: "…", depth: 0 }
  std::string debug_text() const override;

  const std::string& agent_id() const { return agent_id_; }

 private:
  std::shared_ptr<const vesk::VeskClient> client_;
  std::string agent_id_;
  uint32_t depth_ = 0;
};

// What the harness hears of `event`: its kind and payload; nothing for the unmapped kinds.
struct VeskEventOut {
  vesk::VeskEventType type;
  json::Value payload;
};
std::optional<VeskEventOut> vesk_event_of(const HookEvent& event);

// The harness's decision on `event` as the loop's result.
HookResult hook_result_of(const vesk::Decision& decision, HookEventType event);

}  // namespace ovrin::code
