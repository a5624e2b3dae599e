// The session's own hook machinery: hooks registered by id for one event kind (narrowed by a
// matcher, tuned by a config), handlers registered under the same ids, and firing that calls the
// applying handlers in priority order and folds their answers. Copies share their tables; every
// operation is thread-safe, and no lock is held while a handler runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/hooks/hook_event.hpp"
#include "core/hooks/hook_matcher.hpp"
#include "platform/runtime/mpsc.hpp"

namespace ovrin::code {

struct HookConfig {
  int32_t priority = 100;        // lower runs first
  uint64_t timeout_ms = 30000;   // for one handler call
  bool async_execution = false;  // run in the background, do not wait
  uint32_t max_retries = 0;      // kept with the hook; firing does not use it

  bool operator==(const HookConfig&) const = default;
};

struct Hook {
  std::string id;
  HookEventType event_type = HookEventType::PreToolUse;
  std::optional<HookMatcher> matcher;  // absent: every event of the kind
  HookConfig config;

  Hook() = default;
  Hook(std::string id, HookEventType event_type, HookConfig config = {});
  // The same hook with its matcher replaced.
  Hook with_matcher(HookMatcher matcher) const&;
  Hook with_matcher(HookMatcher matcher) &&;

  bool operator==(const Hook&) const = default;
};

class HookEngine final : public HookExecutor {
 public:
  HookEngine();
  // Firing first sends a copy of each event into `events`, waiting while it is full; a closed
  // channel is ignored.
  explicit HookEngine(rt::mpsc::Sender<HookEvent> events);

  // Replaces a hook of the same id.
  void register_hook(Hook hook);
  std::optional<Hook> unregister_hook(std::string_view id);
  // Replaces a handler of the same id; hooks and handlers are independent entries.
  void register_handler(std::string id, HookHandlerHandle handler);
  void unregister_handler(std::string_view id);
  size_t hook_count() const;
  size_t handler_count() const;

  // Copies of the hooks that apply to `event`, by ascending priority (stable).
  std::vector<Hook> matching_hooks(const HookEvent& event) const;

  // Never fails. A hook without handler, a handler that times out and a background hook count as
  // Continue; Block and Retry stop the firing; Skip stops it with Continue; otherwise the last
  // payload proposed by a Continue is returned. A blocking handler runs on the blocking pool and
  // its late answer is dropped.
  rt::Task<HookResult> fire(const HookEvent& event) const override;
  // Whether a hook for `type` is registered or an event channel watches every firing.
  bool listens_to(HookEventType type) const override;

  // HookEngine { hooks_count: N, handlers_count: N, has_event_channel: bool }
  std::string debug_text() const override;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace ovrin::code
