// The hook vocabulary: the eleven event kinds with their payloads and JSON form
// {"event_type", "payload"}, one handler's answer (HookResponse), the folded result the loop acts
// on (HookResult), and the two interfaces events travel through (HookHandler, HookExecutor).
// Events and results are plain values; handlers and executors are shared and thread-safe.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/saturate.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// Numbered 0..10 in this order, which is also the numbering of hook registration.
enum class HookEventType {
  PreToolUse,
  PostToolUse,
  GenerateStart,
  GenerateEnd,
  SessionStart,
  SessionEnd,
  SkillLoad,
  SkillUnload,
  PrePrompt,
  PostResponse,
  OnError,
};
constexpr auto json_enum(HookEventType) {
  return json::choice<HookEventType>("pre_tool_use", "post_tool_use", "generate_start",
                                     "generate_end", "session_start", "session_end", "skill_load",
                                     "skill_unload", "pre_prompt", "post_response", "on_error");
}
std::string_view hook_event_type_name(HookEventType type);
std::optional<HookEventType> hook_event_type_from_name(std::string_view name);
std::optional<HookEventType> hook_event_type_from_number(int64_t number);

enum class HookErrorType { ToolFailure, LlmFailure, PermissionDenied, Timeout, Other };
constexpr auto json_enum(HookErrorType) {
  return json::choice<HookErrorType>("tool_failure", "llm_failure", "permission_denied", "timeout",
                                     "other");
}

struct HookToolResult {
  bool success = false;
  std::string output;
  std::optional<int32_t> exit_code;
  uint64_t duration_ms = 0;

  bool operator==(const HookToolResult&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = HookToolResult;
    return record<R>("HookToolResult", field("success", &R::success), field("output", &R::output),
                     field("exit_code", &R::exit_code), field("duration_ms", &R::duration_ms));
  }
};

struct HookToolCall {
  std::string name;
  json::Value args;

  bool operator==(const HookToolCall&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    return record<HookToolCall>("HookToolCall", field("name", &HookToolCall::name),
                                field("args", &HookToolCall::args));
  }
};

struct HookUsage {
  int32_t prompt_tokens = 0;
  int32_t completion_tokens = 0;
  int32_t total_tokens = 0;

  // Counts beyond the 32-bit range stop at its ends instead of wrapping.
  template <std::integral I>
  static constexpr HookUsage saturating(I prompt, I completion, I total) {
    return {saturate_cast<int32_t>(prompt), saturate_cast<int32_t>(completion),
            saturate_cast<int32_t>(total)};
  }

  bool operator==(const HookUsage&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = HookUsage;
    return record<R>("HookUsage", field("prompt_tokens", &R::prompt_tokens),
                     field("completion_tokens", &R::completion_tokens),
                     field("total_tokens", &R::total_tokens));
  }
};

// One payload record per event kind; fields in their written order.
namespace hook_events {

struct PreToolUse {
  std::string session_id;
  std::string tool;
  json::Value args;
  std::string working_directory;
  std::vector<std::string> recent_tools;  // oldest first

  bool operator==(const PreToolUse&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = PreToolUse;
    return record<R>("PreToolUse", field("session_id", &R::session_id), field("tool", &R::tool),
                     field("args", &R::args), field("working_directory", &R::working_directory),
                     field("recent_tools", &R::recent_tools));
  }
};

struct PostToolUse {
  std::string session_id;
  std::string tool;
  json::Value args;
  HookToolResult result;

  bool operator==(const PostToolUse&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = PostToolUse;
    return record<R>("PostToolUse", field("session_id", &R::session_id), field("tool", &R::tool),
                     field("args", &R::args), field("result", &R::result));
  }
};

struct GenerateStart {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;
  std::vector<std::string> available_tools;

  bool operator==(const GenerateStart&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = GenerateStart;
    return record<R>(
        "GenerateStart", field("session_id", &R::session_id), field("prompt", &R::prompt),
        field("system_prompt", &R::system_prompt), field("model_provider", &R::model_provider),
        field("model_name", &R::model_name), field("available_tools", &R::available_tools));
  }
};

struct GenerateEnd {
  std::string session_id;
  std::string prompt;
  std::string response_text;
  std::vector<HookToolCall> tool_calls;
  HookUsage usage;
  uint64_t duration_ms = 0;

  bool operator==(const GenerateEnd&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = GenerateEnd;
    return record<R>("GenerateEnd", field("session_id", &R::session_id),
                     field("prompt", &R::prompt), field("response_text", &R::response_text),
                     field("tool_calls", &R::tool_calls), field("usage", &R::usage),
                     field("duration_ms", &R::duration_ms));
  }
};

struct SessionStart {
  std::string session_id;
  std::optional<std::string> system_prompt;
  std::string model_provider;
  std::string model_name;

  bool operator==(const SessionStart&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = SessionStart;
    return record<R>("SessionStart", field("session_id", &R::session_id),
                     field("system_prompt", &R::system_prompt),
                     field("model_provider", &R::model_provider),
                     field("model_name", &R::model_name));
  }
};

struct SessionEnd {
  std::string session_id;
  int32_t total_tokens = 0;
  int32_t total_tool_calls = 0;
  uint64_t duration_ms = 0;

  bool operator==(const SessionEnd&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = SessionEnd;
    return record<R>(
        "SessionEnd", field("session_id", &R::session_id), field("total_tokens", &R::total_tokens),
        field("total_tool_calls", &R::total_tool_calls), field("duration_ms", &R::duration_ms));
  }
};

struct SkillLoad {
  std::string skill_name;
  std::vector<std::string> tool_names;
  std::optional<std::string> version;
  std::optional<std::string> description;
  int64_t loaded_at = 0;  // milliseconds since the Unix epoch

  bool operator==(const SkillLoad&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = SkillLoad;
    return record<R>("SkillLoad", field("skill_name", &R::skill_name),
                     field("tool_names", &R::tool_names), field("version", &R::version),
                     field("description", &R::description), field("loaded_at", &R::loaded_at));
  }
};

struct SkillUnload {
  std::string skill_name;
  std::vector<std::string> tool_names;
  uint64_t duration_ms = 0;

  bool operator==(const SkillUnload&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = SkillUnload;
    return record<R>("SkillUnload", field("skill_name", &R::skill_name),
                     field("tool_names", &R::tool_names), field("duration_ms", &R::duration_ms));
  }
};

struct PrePrompt {
  std::string session_id;
  std::string prompt;
  std::optional<std::string> system_prompt;
  uint64_t message_count = 0;

  bool operator==(const PrePrompt&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = PrePrompt;
    return record<R>("PrePrompt", field("session_id", &R::session_id), field("prompt", &R::prompt),
                     field("system_prompt", &R::system_prompt),
                     field("message_count", &R::message_count));
  }
};

struct PostResponse {
  std::string session_id;
  std::string response_text;
  uint64_t tool_calls_count = 0;
  HookUsage usage;
  uint64_t duration_ms = 0;

  bool operator==(const PostResponse&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = PostResponse;
    return record<R>("PostResponse", field("session_id", &R::session_id),
                     field("response_text", &R::response_text),
                     field("tool_calls_count", &R::tool_calls_count), field("usage", &R::usage),
                     field("duration_ms", &R::duration_ms));
  }
};

struct OnError {
  std::string session_id;
  HookErrorType error_type = HookErrorType::Other;
  std::string error_message;
  json::Value context;

  bool operator==(const OnError&) const = default;
  static constexpr auto json_record() {
    using namespace json;
    using R = OnError;
    return record<R>("OnError", field("session_id", &R::session_id),
                     field("error_type", &R::error_type), field("error_message", &R::error_message),
                     field("context", &R::context));
  }
};

}  // namespace hook_events

// One event; the variant's index is its HookEventType.
struct HookEvent
    : std::variant<hook_events::PreToolUse, hook_events::PostToolUse, hook_events::GenerateStart,
                   hook_events::GenerateEnd, hook_events::SessionStart, hook_events::SessionEnd,
                   hook_events::SkillLoad, hook_events::SkillUnload, hook_events::PrePrompt,
                   hook_events::PostResponse, hook_events::OnError> {
  using variant::variant;

  HookEventType event_type() const { return static_cast<HookEventType>(index()); }
  // The empty text for the skill events, which carry none.
  std::string_view session_id() const;
  // Tool name and arguments of pre_tool_use and post_tool_use; null for the others.
  const std::string* tool_name() const;
  const json::Value* tool_args() const;
  // Skill name of skill_load and skill_unload; null for the others.
  const std::string* skill_name() const;

  // Compact {"event_type": ..., "payload": {...}}.
  std::string to_json() const;
  json::Value to_value() const;
};

enum class HookAction { Continue, Block, Retry, Skip };

// One handler's answer.
struct HookResponse {
  HookAction action = HookAction::Continue;
  std::optional<std::string> reason;    // for Block
  std::optional<uint64_t> delay_ms;     // for Retry
  std::optional<json::Value> modified;  // for Continue: a replacement payload

  static HookResponse continue_(std::optional<json::Value> modified = std::nullopt);
  static HookResponse block(std::optional<std::string> reason = std::nullopt);
  static HookResponse retry(std::optional<uint64_t> delay_ms = std::nullopt);
  static HookResponse skip();

  bool operator==(const HookResponse&) const = default;
};

// What firing an event gives the loop. Continue without `modified` is the neutral result.
struct HookResult {
  enum class Kind { Continue, Block, Retry, Skip };

  Kind kind = Kind::Continue;
  std::optional<json::Value> modified;  // Continue only
  std::string reason;                   // Block only
  uint64_t delay_ms = 0;                // Retry only

  static HookResult continue_(std::optional<json::Value> modified = std::nullopt);
  static HookResult block(std::string reason);
  static HookResult retry(uint64_t delay_ms);
  static HookResult skip();
  // Block without reason becomes "Blocked", Retry without delay 1000 ms.
  static HookResult from_response(HookResponse response);

  bool is_continue() const noexcept { return kind == Kind::Continue; }
  bool operator==(const HookResult&) const = default;
};

// One callback attached to a hook. Called from any thread, possibly for several events at once.
class HookHandler {
 public:
  virtual ~HookHandler() = default;
  virtual HookResponse handle(const HookEvent& event) const = 0;
  // True when handle may block (a Python handler waits for the interpreter lock): the engine
  // then calls it on the blocking pool so that its time-out can fire. Only handlers that return
  // at once may answer false; they are called inline.
  virtual bool may_block() const { return true; }
};

using HookHandlerHandle = std::shared_ptr<const HookHandler>;

// A handler made of a function.
HookHandlerHandle make_hook_handler(std::function<HookResponse(const HookEvent&)> fn,
                                    bool may_block = true);

// The hook machinery of a session: the hook engine or a harness executor.
class HookExecutor {
 public:
  virtual ~HookExecutor() = default;
  // `event` is borrowed: the caller keeps it alive until the task completes.
  virtual rt::Task<HookResult> fire(const HookEvent& event) const = 0;
  // False when firing an event of `type` now would do nothing and answer Continue, so that the
  // caller need not build it.
  virtual bool listens_to(HookEventType type) const {
    (void)type;
    return true;
  }
  virtual std::string debug_text() const = 0;
};

using HookExecutorHandle = std::shared_ptr<const HookExecutor>;

// Whether `hooks` is set and would act on an event of `type`.
inline bool listens(const HookExecutorHandle& hooks, HookEventType type) {
  return hooks && hooks->listens_to(type);
}

}  // namespace ovrin::code

namespace ovrin::json {

// {"event_type": name, "payload": record}. Written only.
template <>
struct Codec<ovrin::code::HookEvent> {
  template <class Out>
  static void write(Out& o, const ovrin::code::HookEvent& e) {
    o.begin_object();
    o.key("event_type");
    o.string(ovrin::code::hook_event_type_name(e.event_type()));
    o.key("payload");
    std::visit(
        [&](const auto& payload) { Codec<std::decay_t<decltype(payload)>>::write(o, payload); },
        static_cast<const ovrin::code::HookEvent::variant&>(e));
    o.end_object();
  }
};

}  // namespace ovrin::json
