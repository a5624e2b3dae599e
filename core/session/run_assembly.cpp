/*
 * Keeps a session's running token and cost totals under a mutex, using saturating, finite
 * arithmetic. Prices one run's usage per million tokens. Runs a finished message list through an
 * AgentLoop, logging at start and end. Session::build_agent_loop assembles a fresh AgentLoop for
 * each run from the session's config, its hook chain and its shared services.
 */
#include "core/session/run_assembly.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include "core/hooks/hook_chain.hpp"
#include "core/session/attachments.hpp"
#include "core/session/session.hpp"
#include "platform/log/log.hpp"
#include "platform/time/clock.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

namespace {

// Clamps to the maximum instead of wrapping. Checking b against max - a avoids forming the
// overflowing sum. For example, a = max-1 and b = 5 gives max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return b > std::numeric_limits<uint64_t>::max() - a ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// An absent `more` leaves `total` as it was, so a count that no run reported stays absent. A
// present `more` starts from 0, so nullopt plus 7 gives 7.
void add_optional(std::optional<uint64_t>& total, const std::optional<uint64_t>& more) {
  if (!more) return;
  total = saturating_add(total.value_or(0), *more);
}

}  // namespace

// Costs that are NaN, infinite, zero or negative are skipped. If the sum itself overflows to
// infinity, it is pinned at the largest double, so the stored total always stays finite.
void RunTotals::add(const TokenUsage& usage, double cost) {
  std::lock_guard lock(mu_);
  usage_.add_counts(usage);
  add_optional(usage_.cache_read_tokens, usage.cache_read_tokens);
  add_optional(usage_.cache_write_tokens, usage.cache_write_tokens);
  if (std::isfinite(cost) && cost > 0.0) cost_ += cost;
  if (!std::isfinite(cost_)) cost_ = std::numeric_limits<double>::max();
}

// Returns a copy taken under the lock, so a reader never sees a half-applied add.
TokenUsage RunTotals::usage() const {
  std::lock_guard lock(mu_);
  return usage_;
}

double RunTotals::cost() const {
  std::lock_guard lock(mu_);
  return cost_;
}

double usage_cost(const TokenUsage& usage, const ModelCost& prices) {
  // A non-finite or non-positive price contributes nothing, so an unset (zero) price is free. For
  // example, 1,000,000 tokens at 3.0 cost 3.0.
  const auto part = [](uint64_t tokens, double price) {
    if (!std::isfinite(price) || price <= 0.0) return 0.0;
    return static_cast<double>(tokens) * price / 1'000'000.0;
  };
  const double cost = part(usage.prompt_tokens, prices.input) +
                      part(usage.completion_tokens, prices.output) +
                      part(usage.cache_read_tokens.value_or(0), prices.cache_read) +
                      part(usage.cache_write_tokens.value_or(0), prices.cache_write);
  // Huge counts times huge prices can reach infinity; the result is then clamped to the largest
  // double.
  return std::isfinite(cost) ? cost : std::numeric_limits<double>::max();
}

int64_t unix_seconds_now() { return time::unix_seconds(time::SystemClock{}.now_utc()); }

rt::Task<Result<AgentResult, GeneralError>> execute_from_messages(
    const AgentLoop& loop, std::vector<Message> messages, std::optional<std::string> session_id,
    std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel) {
  // Guarantees the loop always receives a token, even when the caller gave none.
  if (!cancel) cancel.emplace();
  OVRIN_LOG(log::Level::Info, kAgentLogTarget)
      .field("ovrin.session.id", session_id.value_or("none"))
      .field("ovrin.agent.max_turns", loop.config().max_tool_rounds)
      .message("ovrin.agent.execute_from_messages started");
  // The prompt is taken before `messages` is moved into the loop below.
  std::string prompt = run_prompt_of(messages);
  Result<AgentResult, GeneralError> outcome =
      co_await loop.execute_loop(std::move(messages), std::string(), std::move(prompt),
                                 std::move(session_id), std::move(event_tx), std::move(cancel));
  // The outcome is only logged here; it is returned unchanged in either case.
  if (outcome) {
    OVRIN_LOG(log::Level::Info, kAgentLogTarget)
        .field("ovrin.agent.tool_calls_count", outcome->tool_calls_count)
        .field("ovrin.llm.total_tokens", outcome->usage.total_tokens)
        .message("ovrin.agent.execute_from_messages completed");
  } else {
    OVRIN_LOG(log::Level::Warn, kAgentLogTarget)
        .field("error", outcome.error().long_form())
        .message("ovrin.agent.execute_from_messages failed");
  }
  co_return outcome;
}

HookExecutorHandle Session::run_hooks() const {
  // An outside executor comes after the session's own hooks, which keep their say.
  return hook_executor_ ? chain_hooks(hook_engine_, hook_executor_)
                        : HookExecutorHandle(hook_engine_);
}

AgentLoop Session::build_agent_loop() const {
  // A per-run copy, so setting hooks and tools never changes the session's stored config.
  AgentConfig config = config_;
  config.hook_executor = run_hooks();
  // Read anew for every run, so tools added or removed since set-up are offered.
  config.tools = tool_executor_->registry()->definitions();
  // Every loop built from one session shares its tool context, LLM client, tool executor and lane
  // queue.
  return AgentLoop(std::move(config), tool_context_, llm_client(), tool_executor_, lane_queue_);
}

}  // namespace ovrin::code
