// What the prompt runs of a session share outside the session record: the stream a streamed
// prompt hands back, the running totals of the session's runs, the cost of one run's usage,
// and message-level execution (a finished message list run through the turn loop as it is).
// RunTotals is thread-safe; the rest are values and tasks over their inputs.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/config/model_config.hpp"
#include "core/records/agent_event.hpp"
#include "core/records/error.hpp"
#include "core/records/message.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// A streamed prompt: the caller's end of its events, which closes once the run has ended and
// been cleaned up, and the clean-up task (it yields nothing; dropping the handle leaves it
// running). Not reading the events stalls this run only.
struct SessionStream {
  rt::mpsc::Receiver<AgentEvent> events;
  rt::JoinHandle<void> done;
};

// The token usage and cost of a session's runs, added up run by run.
class RunTotals {
 public:
  RunTotals() = default;
  RunTotals(const TokenUsage& usage, double cost) : usage_(usage), cost_(cost) {}

  // Counts add up saturating; a cache count stays absent until some run reports one.
  void add(const TokenUsage& usage, double cost);
  TokenUsage usage() const;
  double cost() const;

 private:
  mutable std::mutex mu_;
  TokenUsage usage_;  // guarded by mu_
  double cost_ = 0.0;  // guarded by mu_
};

// The cost of `usage` at `prices`, each price per million tokens: prompt tokens at the input
// price, completion tokens at the output price, cache reads and writes at theirs. Never
// negative or non-finite, so a saved session always reads back.
double usage_cost(const TokenUsage& usage, const ModelCost& prices);

// Whole seconds since the Unix epoch, UTC.
int64_t unix_seconds_now();

// Runs `messages` unchanged through the turn loop of `loop`: no user message is appended, and
// the text of the last message whose role is "user" ("" when there is none or it holds no text)
// is the prompt the run reports and recalls with. A fresh token when `cancel` is absent. Logs
// "ovrin.agent.execute_from_messages started", then "... completed" or "... failed".
rt::Task<Result<AgentResult, GeneralError>> execute_from_messages(
    const AgentLoop& loop, std::vector<Message> messages, std::optional<std::string> session_id,
    std::optional<AgentEventSender> event_tx, std::optional<rt::CancellationToken> cancel);

}  // namespace ovrin::code
