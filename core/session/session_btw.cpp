// Session::btw: a side question on a copy of the conversation with the session's runtime state
// as background. Locks are taken one at a time and none is held across the model call.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "core/session/session.hpp"

namespace ovrin::code {

rt::Task<std::string> Session::side_question_context() const {
  SideQuestionSnapshot snapshot;
  // Each source is asked once, in the order the sections are shown.
  snapshot.active_tools = co_await active_tools_->list();
  snapshot.now_ms = now_unix_millis();
  if (config_.confirmation_manager) {
    snapshot.confirmations = co_await config_.confirmation_manager->pending_confirmations();
  }
  if (const SessionLaneQueueHandle queue = lane_queue_) {
    SessionQueueStats stats = co_await queue->stats();
    QueueLoad load;
    load.total_active = stats.total_active;
    load.total_pending = stats.total_pending;
    load.external_pending = stats.external_pending;
    for (const auto& [name, lane] : stats.lanes) {
      load.lanes.push_back({lane.lane, lane.active, lane.pending, lane.handler_mode});
    }
    snapshot.queue = std::move(load);
    snapshot.external_tasks = co_await queue->pending_external_tasks();
  }
  snapshot.steady_now = std::chrono::steady_clock::now();
  if (const SessionStoreHandle store = session_store_) {
    // A failed or empty load only leaves the tracked tasks out.
    Result<std::optional<SessionData>, CodeError> loaded = co_await store->load(session_id_);
    if (loaded && *loaded) snapshot.tracked_tasks = std::move((*loaded)->tasks);
  }
  co_return format_side_question_context(snapshot);
}

rt::Task<Result<BtwResult, CodeError>> Session::btw(std::string question) const {
  Result<std::string, CodeError> trimmed = trim_side_question(question);
  if (!trimmed) co_return unexpected(std::move(trimmed).error());
  std::vector<Message> snapshot;
  {
    std::shared_lock lock(history_mu_);
    snapshot = history_;
  }
  std::string context = co_await side_question_context();
  // Providers take tool blocks only beside tool definitions: then the tools a run would be
  // offered now go along, not to be called.
  ToolDefinitions tools;
  if (has_tool_blocks(snapshot)) tools = tool_executor_->registry()->definitions();
  co_return co_await ask_side_question(llm_client(), std::move(snapshot), std::move(*trimmed),
                                       std::move(context), std::move(tools));
}

}  // namespace ovrin::code
