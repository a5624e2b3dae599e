/*
 * Writes model token counts and tool outcomes onto the current log span. Each function fetches the
 * current span, returns at once when there is none, and records one attribute per key in a fixed
 * order.
 */
#include "core/records/telemetry.hpp"

#include <chrono>

#include "platform/log/span.hpp"

namespace ovrin::code {

void record_llm_usage(uint64_t prompt_tokens, uint64_t completion_tokens, uint64_t total_tokens,
                      std::optional<std::string_view> stop_reason) {
  log::Span span = log::current_span();
  if (span.is_none()) return;
  // Counts beyond the signed range wrap as a bit-for-bit conversion would.
  span.record(kLlmPromptTokens, static_cast<int64_t>(prompt_tokens));
  span.record(kLlmCompletionTokens, static_cast<int64_t>(completion_tokens));
  span.record(kLlmTotalTokens, static_cast<int64_t>(total_tokens));
  if (stop_reason) span.record(kLlmStopReason, std::string(*stop_reason));
}

void record_tool_result(int32_t exit_code, time::Duration elapsed) {
  log::Span span = log::current_span();
  if (span.is_none()) return;
  int64_t ms = 0;
  // A zero or negative duration stays 0. duration_cast truncates, so 999999 ns gives 0 ms and
  // 2500999999 ns gives 2500.
  if (elapsed > time::Duration::zero()) {
    ms = std::chrono::duration_cast<time::Millis>(elapsed).count();
  }
  // Widening int32 to int64 keeps the sign, so INT32_MIN is recorded as -2147483648.
  span.record(kToolExitCode, static_cast<int64_t>(exit_code));
  span.record(kToolSuccess, exit_code == 0);
  span.record(kToolDurationMs, ms);
}

}  // namespace ovrin::code
