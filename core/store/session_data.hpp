// The stored form of a session: id, settings, state, conversation, usage and cost figures,
// tool names, thinking settings, timestamps, LLM selection, planning tasks and parent id, with
// the pretty JSON document a file store keeps per session. Plain values; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/session_settings.hpp"
#include "core/records/message.hpp"
#include "core/records/planning.hpp"
#include "core/records/store.hpp"
#include "core/records/telemetry.hpp"
#include "platform/base/result.hpp"
#include "platform/json/error.hpp"
#include "platform/json/schema.hpp"

namespace ovrin::code {

enum class SessionState { Unknown, Active, Paused, Completed, Error };
constexpr auto json_enum(SessionState) {
  return ovrin::json::choice<SessionState>("Unknown", "Active", "Paused", "Completed", "Error");
}

namespace detail {
struct AlwaysSkip {
  template <class C>
  constexpr bool operator()(const C&) const {
    return true;
  }
};
}  // namespace detail

// The provider and model a session runs with. The key is read when a document holds one but
// never written.
struct LlmConfigData {
  std::string provider;
  std::string model;
  std::optional<std::string> api_key;
  std::optional<std::string> base_url;

  bool operator==(const LlmConfigData&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = LlmConfigData;
    return record<R>("LlmConfigData", field("provider", &R::provider),
                     field("model", &R::model),
                     field("api_key", &R::api_key).skip_if(detail::AlwaysSkip{}),
                     field("base_url", &R::base_url));
  }
};

struct SessionData {
  std::string id;
  SessionConfig config;  // config.workspace is where a resumed session opens
  SessionState state = SessionState::Active;
  std::vector<Message> messages;  // conversation order
  ContextUsage context_usage;
  TokenUsage total_usage;
  NullAsDefault<double> total_cost;  // US dollars; stored null (not finite) reads back as 0
  std::optional<std::string> model_name;
  std::vector<LlmCostRecord> cost_records;
  std::vector<std::string> tool_names;
  bool thinking_enabled = false;
  std::optional<uint64_t> thinking_budget;
  int64_t created_at = 0;  // whole seconds since the Unix epoch
  int64_t updated_at = 0;
  std::optional<LlmConfigData> llm_config;
  std::vector<Task> tasks;
  std::optional<std::string> parent_id;

  bool operator==(const SessionData&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = SessionData;
    return record<R>(
        "SessionData", field("id", &R::id), field("config", &R::config),
        field("state", &R::state), field("messages", &R::messages),
        field("context_usage", &R::context_usage), field("total_usage", &R::total_usage),
        field("total_cost", &R::total_cost).with_default(),
        field("model_name", &R::model_name).skip_if_absent(),
        field("cost_records", &R::cost_records).with_default(),
        field("tool_names", &R::tool_names), field("thinking_enabled", &R::thinking_enabled),
        field("thinking_budget", &R::thinking_budget), field("created_at", &R::created_at),
        field("updated_at", &R::updated_at),
        field("llm_config", &R::llm_config).skip_if_absent(),
        field("tasks", &R::tasks).with_default().alias("todos"),
        field("parent_id", &R::parent_id).skip_if_absent());
  }

  // The pretty document, keys in declared order.
  Result<std::string, json::Error> serialize_pretty() const;
  // One document, optionally surrounded by whitespace.
  static Result<SessionData, json::Error> from_json_str(std::string_view text);
};

}  // namespace ovrin::code
