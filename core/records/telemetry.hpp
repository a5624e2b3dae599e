// Telemetry of model and tool calls: the ovrin.llm.* and ovrin.tool.* attributes recorded onto
// the current span (each only when that span declares the key), and the cost record of one
// model call kept in the session file. Recording is safe from any thread; records are values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/records/codec_extras.hpp"
#include "platform/json/schema.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

inline constexpr std::string_view kLlmPromptTokens = "ovrin.llm.prompt_tokens";
inline constexpr std::string_view kLlmCompletionTokens = "ovrin.llm.completion_tokens";
inline constexpr std::string_view kLlmTotalTokens = "ovrin.llm.total_tokens";
inline constexpr std::string_view kLlmStopReason = "ovrin.llm.stop_reason";
inline constexpr std::string_view kToolExitCode = "ovrin.tool.exit_code";
inline constexpr std::string_view kToolSuccess = "ovrin.tool.success";
inline constexpr std::string_view kToolDurationMs = "ovrin.tool.duration_ms";

// Records the three counts (as signed 64-bit) and, when given, the stop reason onto the current
// span. Keys the span does not declare are skipped; no current span: nothing happens.
void record_llm_usage(uint64_t prompt_tokens, uint64_t completion_tokens, uint64_t total_tokens,
                      std::optional<std::string_view> stop_reason);

// Records the exit code, success (exit code 0) and the whole milliseconds of `elapsed`
// (rounded down; a negative duration counts as 0) onto the current span, as above.
void record_tool_result(int32_t exit_code, time::Duration elapsed);

// The cost of one model call, an element of the session file's "cost_records".
struct LlmCostRecord {
  std::string model;
  std::string provider;
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<double> cost_usd;  // US dollars; null when absent or not finite
  time::UtcTime timestamp{};
  std::optional<std::string> session_id;

  bool operator==(const LlmCostRecord&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using R = LlmCostRecord;
    return record<R>("LlmCostRecord", field("model", &R::model), field("provider", &R::provider),
                     field("prompt_tokens", &R::prompt_tokens),
                     field("completion_tokens", &R::completion_tokens),
                     field("total_tokens", &R::total_tokens), field("cost_usd", &R::cost_usd),
                     field("timestamp", &R::timestamp), field("session_id", &R::session_id));
  }
};

}  // namespace ovrin::code
