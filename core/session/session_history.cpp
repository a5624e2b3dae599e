// The cancel slot, Session::cancel and Session::save.
#include <utility>

#include "core/agent/system_prompt.hpp"
#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "core/store/session_data.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {

namespace {

// The store's error as the cause of an Internal one: a lower layer's own chain as it is.
CodeError store_failure(CodeError error) {
  // An error that already carries a GeneralError keeps that cause unchanged; any other kind is
  // flattened to its text. Either way the result is an Internal error with exactly one
  // GeneralError cause.
  if (const GeneralError* inner = error.internal_error()) return CodeError::internal(*inner);
  return CodeError::internal(GeneralError(error.to_string()));
}

}  // namespace

// Replaces whatever token is held, even one put by a run still going, so the last run to put owns
// the slot.
rt::Task<void> CancelSlot::put(RunId run_id, rt::CancellationToken cancel) {
  rt::AsyncMutex::Guard guard = co_await mutex.lock();
  token = std::move(cancel);
  run = run_id;
}

// Clears the slot only if it still belongs to run_id, so a run that finishes late cannot drop a
// newer run's token. Example: run 2 puts after run 1, then release(1) finds run == 2 and returns
// with the slot untouched.
rt::Task<void> CancelSlot::release(RunId run_id) {
  rt::AsyncMutex::Guard guard = co_await mutex.lock();
  if (run != run_id) co_return;
  token.reset();
  run = 0;
}

// Returns a copy of the token read under the lock, or nothing once it has been released.
rt::Task<std::optional<rt::CancellationToken>> CancelSlot::current() {
  rt::AsyncMutex::Guard guard = co_await mutex.lock();
  co_return token;
}

rt::Task<bool> Session::cancel() {
  // Cancelled after the slot's lock is let go, so nothing woken by it waits on the slot.
  std::optional<rt::CancellationToken> token = co_await cancel_slot_->current();
  // Nothing is held between a release and the next put, so this path also covers a run that has
  // already finished.
  if (!token) {
    OVRIN_LOG(log::Level::Debug, kAgentApiLogTarget)
        .field("session_id", session_id_)
        .message("No ongoing operation to cancel");
    co_return false;
  }
  // A true result only means the token was signalled; the run reacts to it on its own schedule.
  token->cancel();
  OVRIN_LOG(log::Level::Info, kAgentApiLogTarget)
      .field("session_id", session_id_)
      .message("Cancelled ongoing operation");
  co_return true;
}

rt::Task<Result<void, CodeError>> Session::save() {
  // A local copy of the handle, so the store stays reachable across the co_await below.
  const SessionStoreHandle store = session_store_;
  // A store that failed to open is reported as an error. A session with no store and no recorded
  // error saves nothing and still succeeds.
  if (!store && session_store_error_) co_return unexpected(store_failure(*session_store_error_));
  if (!store) co_return Result<void, CodeError>{};

  SessionData data;
  data.id = session_id_;
  data.config.name = "";
  data.config.workspace = display_path(workspace_);
  data.config.system_prompt = build_system_prompt(config_.prompt_slots);
  data.config.max_context_length = 200000;
  data.config.auto_compact = false;
  data.config.auto_compact_threshold = kDefaultAutoCompactThreshold;
  data.config.storage_type = StorageBackend::File;
  data.config.planning_enabled = config_.planning;
  data.config.goal_tracking = config_.goal_tracking;
  data.state = SessionState::Active;
  // A snapshot of the conversation at this point; messages added while the save is in progress are
  // not part of it.
  data.messages = history();
  data.context_usage = ContextUsage{0, 200000, 0.0F, 0};
  data.total_usage = totals_->usage();
  data.total_cost = totals_->cost();
  data.tool_names.reserve(config_.tools.size());
  for (const ToolDefinition& tool : config_.tools) data.tool_names.push_back(tool.name);
  data.created_at = created_at_;
  // created_at_ is carried over from the session, while updated_at is stamped fresh in seconds on
  // each save.
  data.updated_at = unix_seconds_now();

  Result<void, CodeError> saved = co_await store->save(std::move(data));
  // A store failure is re-wrapped by store_failure and skips the log line, so the success log
  // appears only for saves that completed.
  if (!saved) co_return unexpected(store_failure(std::move(saved).error()));
  OVRIN_LOG(log::Level::Debug, kAgentApiLogTarget).message("Session {} saved", session_id_);
  co_return Result<void, CodeError>{};
}

}  // namespace ovrin::code
