/*
 * Implements the parts of the hook vocabulary that are not written in the header: mapping
 * HookEventType to and from its JSON names and numbers, the HookEvent accessors that pick shared
 * fields out of the variant, the factories for HookResponse and HookResult, and the step that
 * turns one response into a result. make_hook_handler wraps a plain function as a shared, const
 * HookHandler.
 */
#include "core/hooks/hook_event.hpp"

#include <utility>

namespace ovrin::code {
namespace {

// The name table of the JSON codec, in enumerator order, so names and numbers line up.
constexpr auto kTypes = json_enum(HookEventType{});

// handle is const and forwards every call to the same function, so calls for several events at
// once reach that function concurrently.
class FnHookHandler final : public HookHandler {
 public:
  FnHookHandler(std::function<HookResponse(const HookEvent&)> fn, bool may_block)
      : fn_(std::move(fn)), may_block_(may_block) {}
  HookResponse handle(const HookEvent& event) const override { return fn_(event); }
  bool may_block() const override { return may_block_; }

 private:
  std::function<HookResponse(const HookEvent&)> fn_;
  bool may_block_;
};

}  // namespace

std::string_view hook_event_type_name(HookEventType type) { return kTypes.name_of(type); }

std::optional<HookEventType> hook_event_type_from_name(std::string_view name) {
  return kTypes.find(name);
}

std::optional<HookEventType> hook_event_type_from_number(int64_t number) {
  // The upper bound relies on OnError being the last enumerator: 10 maps to OnError, while 11 and
  // -1 give nullopt.
  if (number < 0 || number > static_cast<int64_t>(HookEventType::OnError)) return std::nullopt;
  return static_cast<HookEventType>(number);
}

std::string_view HookEvent::session_id() const {
  return std::visit(
      [](const auto& p) -> std::string_view {
        // Payloads without a session_id member, the two skill events, give the empty view; any
        // other view points into the event and lasts only as long as it does.
        if constexpr (requires { p.session_id; }) {
          return p.session_id;
        } else {
          return {};
        }
      },
      static_cast<const variant&>(*this));
}

const std::string* HookEvent::tool_name() const {
  // The pointers lead into the event itself and are null for every kind but the two tool events.
  if (const auto* e = std::get_if<hook_events::PreToolUse>(this)) return &e->tool;
  if (const auto* e = std::get_if<hook_events::PostToolUse>(this)) return &e->tool;
  return nullptr;
}

const json::Value* HookEvent::tool_args() const {
  if (const auto* e = std::get_if<hook_events::PreToolUse>(this)) return &e->args;
  if (const auto* e = std::get_if<hook_events::PostToolUse>(this)) return &e->args;
  return nullptr;
}

const std::string* HookEvent::skill_name() const {
  if (const auto* e = std::get_if<hook_events::SkillLoad>(this)) return &e->skill_name;
  if (const auto* e = std::get_if<hook_events::SkillUnload>(this)) return &e->skill_name;
  return nullptr;
}

std::string HookEvent::to_json() const { return json::to_string(*this); }

json::Value HookEvent::to_value() const { return json::to_value(*this); }

HookResponse HookResponse::continue_(std::optional<json::Value> modified) {
  HookResponse r;
  r.modified = std::move(modified);
  return r;
}

HookResponse HookResponse::block(std::optional<std::string> reason) {
  HookResponse r;
  r.action = HookAction::Block;
  r.reason = std::move(reason);
  return r;
}

HookResponse HookResponse::retry(std::optional<uint64_t> delay_ms) {
  HookResponse r;
  r.action = HookAction::Retry;
  r.delay_ms = delay_ms;
  return r;
}

HookResponse HookResponse::skip() {
  HookResponse r;
  r.action = HookAction::Skip;
  return r;
}

HookResult HookResult::continue_(std::optional<json::Value> modified) {
  HookResult r;
  r.modified = std::move(modified);
  return r;
}

HookResult HookResult::block(std::string reason) {
  HookResult r;
  r.kind = Kind::Block;
  r.reason = std::move(reason);
  return r;
}

HookResult HookResult::retry(uint64_t delay_ms) {
  HookResult r;
  r.kind = Kind::Retry;
  r.delay_ms = delay_ms;
  return r;
}

HookResult HookResult::skip() {
  HookResult r;
  r.kind = Kind::Skip;
  return r;
}

HookResult HookResult::from_response(HookResponse response) {
  switch (response.action) {
    case HookAction::Continue:
      return continue_(std::move(response.modified));
    case HookAction::Block:
      // Missing details get defaults: a block without reason becomes "Blocked", and a retry
      // without delay becomes 1000 ms.
      return block(response.reason ? std::move(*response.reason) : std::string("Blocked"));
    case HookAction::Retry:
      return retry(response.delay_ms.value_or(1000));
    case HookAction::Skip:
      return skip();
  }
  // Reached only by an action value outside the four enumerators, which then folds to the neutral
  // result.
  return continue_();
}

HookHandlerHandle make_hook_handler(std::function<HookResponse(const HookEvent&)> fn,
                                    bool may_block) {
  // Shared as const, so every copy of the handle calls the same function object.
  return std::make_shared<const FnHookHandler>(std::move(fn), may_block);
}

}  // namespace ovrin::code
