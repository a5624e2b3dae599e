/*
 * Keeps hooks and handlers in a State shared by every copy of the engine, each table under its own
 * reader-writer lock. Firing first sends a copy of the event into the optional channel, then
 * selects the matching hooks sorted by priority. For each hook it looks up the handler with the
 * same id and either starts it in the background or awaits it with a time-out, folding the answers
 * into one HookResult. Locks are held only while copying hooks or looking up a handler, never
 * during a handler call or an await.
 */
#include "core/hooks/hook_engine.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {

struct HookEngine::State {
  mutable std::shared_mutex hooks_mu;
  // std::less<> allows lookup by string_view; iteration runs in id order, which also orders hooks
  // of equal priority.
  std::map<std::string, Hook, std::less<>> hooks;
  mutable std::shared_mutex handlers_mu;
  std::map<std::string, HookHandlerHandle, std::less<>> handlers;
  std::optional<rt::mpsc::Sender<HookEvent>> events;

  HookHandlerHandle find_handler(std::string_view id) const {
    std::shared_lock lk(handlers_mu);
    auto it = handlers.find(id);
    return it == handlers.end() ? nullptr : it->second;
  }

  std::vector<Hook> select(const HookEvent& event) const {
    std::vector<Hook> out;
    {
      // The matching hooks are copied out under the lock, so sorting and handler calls happen with
      // no lock held.
      std::shared_lock lk(hooks_mu);
      for (const auto& [id, hook] : hooks) {
        if (hook.event_type != event.event_type()) continue;
        if (hook.matcher && !hook.matcher->matches(event)) continue;
        out.push_back(hook);
      }
    }
    // Because the sort is stable, ties keep id order: hooks "a" and "b" at priority 100 run as a,
    // then b.
    std::stable_sort(out.begin(), out.end(), [](const Hook& a, const Hook& b) {
      return a.config.priority < b.config.priority;
    });
    return out;
  }
};

namespace {

using SharedEvent = std::shared_ptr<const HookEvent>;

// A handler's exception is its own failure; it counts as no answer.
std::optional<HookResponse> call_inline(const HookHandler& handler, const HookEvent& event) {
  try {
    // Any exception, whatever its type, becomes no answer, so one bad handler cannot end the
    // firing.
    return handler.handle(event);
  } catch (...) {
    return std::nullopt;
  }
}

// Nothing when the time-out elapsed first or the handler failed. A blocking handler runs on the
// blocking pool with its own copy of the event, so the wait can end while it is still running;
// its answer then goes nowhere.
rt::Task<std::optional<HookResponse>> call_handler(HookHandlerHandle handler, SharedEvent event,
                                                   uint64_t timeout_ms) {
  // A handler that does not block runs inline on this task, with no time-out applied.
  if (!handler->may_block()) co_return call_inline(*handler, *event);
  auto job = [handler, event] { return handler->handle(*event); };
  auto call = rt::spawn_blocking(std::move(job));
  // The saturating conversion keeps a very large timeout_ms from overflowing the duration.
  const rt::Duration limit = rt::saturating_millis(timeout_ms);
  auto answer = co_await rt::timeout(limit, std::move(call));
  // The outer value is empty when the time-out came first, and the inner one when the blocking
  // call failed.
  if (!answer || !*answer) co_return std::nullopt;
  co_return std::move(**answer);
}

rt::Task<void> run_in_background(HookHandlerHandle handler, SharedEvent event) {
  if (!handler->may_block()) {
    call_inline(*handler, *event);
    co_return;
  }
  // The answer is discarded; a background handler never affects the result.
  auto job = [handler, event] { (void)handler->handle(*event); };
  (void)co_await rt::spawn_blocking(std::move(job));
}

}  // namespace

Hook::Hook(std::string id_in, HookEventType type, HookConfig config_in)
    : id(std::move(id_in)), event_type(type), config(config_in) {}

Hook Hook::with_matcher(HookMatcher m) const& {
  Hook h = *this;
  h.matcher = std::move(m);
  return h;
}

// The rvalue overload moves from the hook itself instead of copying it.
Hook Hook::with_matcher(HookMatcher m) && {
  matcher = std::move(m);
  return std::move(*this);
}

HookEngine::HookEngine() : state_(std::make_shared<State>()) {}

// Delegating first creates state_, which the channel is then placed into.
HookEngine::HookEngine(rt::mpsc::Sender<HookEvent> events) : HookEngine() {
  state_->events.emplace(std::move(events));
}

void HookEngine::register_hook(Hook hook) {
  std::unique_lock lk(state_->hooks_mu);
  // The id is copied before the hook is moved, because the key is read from the hook being moved
  // into the map.
  std::string id = hook.id;
  state_->hooks.insert_or_assign(std::move(id), std::move(hook));
}

std::optional<Hook> HookEngine::unregister_hook(std::string_view id) {
  std::unique_lock lk(state_->hooks_mu);
  auto it = state_->hooks.find(id);
  if (it == state_->hooks.end()) return std::nullopt;
  // The hook is moved out before erase, while the iterator is still valid.
  Hook hook = std::move(it->second);
  state_->hooks.erase(it);
  return hook;
}

void HookEngine::register_handler(std::string id, HookHandlerHandle handler) {
  std::unique_lock lk(state_->handlers_mu);
  state_->handlers.insert_or_assign(std::move(id), std::move(handler));
}

void HookEngine::unregister_handler(std::string_view id) {
  std::unique_lock lk(state_->handlers_mu);
  auto it = state_->handlers.find(id);
  if (it != state_->handlers.end()) state_->handlers.erase(it);
}

size_t HookEngine::hook_count() const {
  std::shared_lock lk(state_->hooks_mu);
  return state_->hooks.size();
}

size_t HookEngine::handler_count() const {
  std::shared_lock lk(state_->handlers_mu);
  return state_->handlers.size();
}

std::vector<Hook> HookEngine::matching_hooks(const HookEvent& event) const {
  return state_->select(event);
}

bool HookEngine::listens_to(HookEventType type) const {
  // An event channel watches every firing, so every type counts as listened to.
  if (state_->events) return true;
  std::shared_lock lk(state_->hooks_mu);
  for (const auto& [id, hook] : state_->hooks) {
    if (hook.event_type == type) return true;
  }
  return false;
}

rt::Task<HookResult> HookEngine::fire(const HookEvent& event) const {
  // The local copy of the shared pointer keeps the state alive across every suspension below.
  std::shared_ptr<State> state = state_;
  if (state->events) {
    HookEvent copy = event;
    (void)co_await state->events->send(std::move(copy));
  }
  // Only the shared state is used from here on, so the engine object may go away meanwhile.
  std::vector<Hook> hooks = state->select(event);
  if (hooks.empty()) co_return HookResult::continue_();

  // Created only once a handler exists, then shared by every handler of this firing. Each handler
  // sees the original event, not earlier handlers' changes.
  SharedEvent shared;  // one copy per firing, for handlers that run off this task
  std::optional<json::Value> pending;
  for (const Hook& hook : hooks) {
    HookHandlerHandle handler = state->find_handler(hook.id);
    if (!handler) continue;
    if (!shared) shared = std::make_shared<const HookEvent>(event);
    if (hook.config.async_execution) {
      // Started and not awaited; it uses no time-out and adds nothing to the result.
      rt::spawn(run_in_background(std::move(handler), shared));
      continue;
    }
    std::optional<HookResponse> response =
        co_await call_handler(std::move(handler), shared, hook.config.timeout_ms);
    // A time-out or a failure just moves on to the next hook.
    if (!response) continue;
    HookResult result = HookResult::from_response(std::move(*response));
    switch (result.kind) {
      case HookResult::Kind::Continue:
        // Payloads are not merged: if two handlers answer Continue with a payload, only the later
        // one is returned.
        if (result.modified) pending = std::move(result.modified);
        break;
      case HookResult::Kind::Block:
      case HookResult::Kind::Retry:
        co_return result;
      case HookResult::Kind::Skip:
        // Skip ends the firing and discards any payload collected so far.
        co_return HookResult::continue_();
    }
  }
  co_return HookResult::continue_(std::move(pending));
}

std::string HookEngine::debug_text() const {
  return "HookEngine { hooks_count: " + std::to_string(hook_count()) +
         ", handlers_count: " + std::to_string(handler_count()) +
         ", has_event_channel: " + (state_->events ? "true" : "false") + " }";
}

}  // namespace ovrin::code
