/*
 * Runs the session's HookEngine and then an outside executor as one executor. When the engine has
 * neither hooks nor handlers, the outside executor alone answers. Otherwise a non-Continue from
 * the engine is final; a Continue payload from the engine is applied to the event by changed_by
 * before the outside executor sees it. The outside result replaces the engine's only when it is
 * not a plain Continue.
 */
#include "core/hooks/hook_chain.hpp"

#include <utility>

namespace ovrin::code {
namespace {

// `event` with a Continue's replacement applied the way the loop applies it.
HookEvent changed_by(const HookEvent& event, const json::Value& modified) {
  HookEvent out = event;
  // Payloads that are not objects are ignored. For PreToolUse only an object "args" is taken, and
  // for PrePrompt only a string "prompt"; every other event kind passes through unchanged.
  if (!modified.is_object()) return out;
  if (auto* pre = std::get_if<hook_events::PreToolUse>(&out)) {
    if (const json::Value* args = modified.get("args"); args && args->is_object()) {
      pre->args = *args;
    }
  } else if (auto* prompt = std::get_if<hook_events::PrePrompt>(&out)) {
    if (const json::Value* p = modified.get("prompt"); p && p->is_string()) {
      prompt->prompt = p->as_string();
    }
  }
  return out;
}

rt::Task<HookResult> fire_chained(std::shared_ptr<const HookEngine> engine,
                                  HookExecutorHandle outside, HookEvent event) {
  // This test looks only at the hook and handler counts, so an engine that has only an event
  // channel is bypassed and its channel receives nothing.
  if (engine->hook_count() == 0 && engine->handler_count() == 0) {
    co_return co_await outside->fire(event);
  }
  HookResult first = co_await engine->fire(event);
  if (!first.is_continue()) co_return first;
  HookEvent next = first.modified ? changed_by(event, *first.modified) : event;
  HookResult second = co_await outside->fire(next);
  // A plain Continue from the outside executor keeps the engine's result, including any payload it
  // proposed.
  if (second.is_continue() && !second.modified) co_return first;
  co_return second;
}

class HookChain final : public HookExecutor {
 public:
  HookChain(std::shared_ptr<const HookEngine> engine, HookExecutorHandle outside)
      : engine_(std::move(engine)), outside_(std::move(outside)) {}

  rt::Task<HookResult> fire(const HookEvent& event) const override {
    // fire_chained takes its arguments by value, so the coroutine holds its own copy of the event
    // and both handles for as long as it runs.
    return fire_chained(engine_, outside_, event);
  }
  std::string debug_text() const override { return outside_->debug_text(); }

 private:
  std::shared_ptr<const HookEngine> engine_;
  HookExecutorHandle outside_;
};

}  // namespace

HookExecutorHandle chain_hooks(std::shared_ptr<const HookEngine> engine,
                               HookExecutorHandle outside) {
  return std::make_shared<const HookChain>(std::move(engine), std::move(outside));
}

}  // namespace ovrin::code
