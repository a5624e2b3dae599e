#include "core/session/run_relay.hpp"

#include <algorithm>
#include <variant>

#include "platform/time/clock.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

rt::Task<void> ActiveTools::started(RunId run, std::string id, std::string name,
                                    uint64_t started_at_ms) {
  rt::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  calls_.insert_or_assign(Key{run, std::move(id)}, Call{std::move(name), started_at_ms});
}

rt::Task<void> ActiveTools::ended(RunId run, std::string id) {
  rt::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  calls_.erase(Key{run, std::move(id)});
}

rt::Task<std::size_t> ActiveTools::clear_run(RunId run) {
  rt::AsyncRwLock::WriteGuard guard = co_await lock_.write();
  // Keys sort by run first, so one run's entries are one range.
  auto first = calls_.lower_bound(Key{run, std::string()});
  auto last = first;
  std::size_t removed = 0;
  while (last != calls_.end() && last->first.first == run) {
    ++last;
    ++removed;
  }
  calls_.erase(first, last);
  co_return removed;
}

rt::Task<std::vector<ActiveToolEntry>> ActiveTools::list() const {
  rt::AsyncRwLock::ReadGuard guard = co_await lock_.read();
  std::vector<ActiveToolEntry> out;
  out.reserve(calls_.size());
  for (const auto& [key, call] : calls_) {
    out.push_back(ActiveToolEntry{key.second, call.name, call.started_at_ms, key.first});
  }
  co_return out;
}

uint64_t now_unix_millis() {
  const int64_t now = time::unix_millis(time::SystemClock{}.now_utc());
  return now > 0 ? static_cast<uint64_t>(now) : 0;
}

namespace {

// The call id an event closes, if it closes one.
const std::string* closed_call_id(const AgentEvent& event) {
  if (const auto* e = std::get_if<agent_events::ToolEnd>(&event)) return &e->id;
  if (const auto* e = std::get_if<agent_events::ConfirmationRequired>(&event)) return &e->tool_id;
  if (const auto* e = std::get_if<agent_events::ConfirmationReceived>(&event)) return &e->tool_id;
  if (const auto* e = std::get_if<agent_events::ConfirmationTimeout>(&event)) return &e->tool_id;
  if (const auto* e = std::get_if<agent_events::PermissionDenied>(&event)) return &e->tool_id;
  return nullptr;
}

enum class Forwarded { sent, dropped, caller_gone };

// One event to the caller: waits for room until `cancel` fires; after that, only free room.
rt::Task<Forwarded> forward(const AgentEventSender& caller, AgentEvent event,
                            const std::optional<rt::CancellationToken>& cancel) {
  if (cancel && cancel->is_cancelled()) {
    Result<void, rt::TrySendError> put = caller.try_send(std::move(event));
    if (put) co_return Forwarded::sent;
    co_return put.error() == rt::TrySendError::closed ? Forwarded::caller_gone : Forwarded::dropped;
  }
  Result<void, rt::SendError> sent = unexpected(rt::SendError::closed);
  if (cancel) {
    sent = co_await caller.send(std::move(event), *cancel);
  } else {
    sent = co_await caller.send(std::move(event));
  }
  if (sent) co_return Forwarded::sent;
  co_return sent.error() == rt::SendError::closed ? Forwarded::caller_gone : Forwarded::dropped;
}

// Whether track_tool_activity has anything to do for the event; most events (text deltas) it
// leaves alone, and the relay skips the call for them.
bool changes_tool_activity(const AgentEvent& event) {
  return std::holds_alternative<agent_events::ToolStart>(event) || closed_call_id(event) != nullptr;
}

// An event the relay only hands on: no tool activity to note, no error to remember.
bool passes_through(const AgentEvent& event, bool tracking) {
  return !std::holds_alternative<agent_events::Error>(event) &&
         !(tracking && changes_tool_activity(event));
}

}  // namespace

rt::Task<void> track_tool_activity(ActiveTools& tools, RunId run, const AgentEvent& event) {
  if (const auto* start = std::get_if<agent_events::ToolStart>(&event)) {
    co_await tools.started(run, start->id, start->name, now_unix_millis());
    co_return;
  }
  if (const std::string* id = closed_call_id(event)) co_await tools.ended(run, *id);
}

rt::Task<RelayOutcome> relay_session_events(rt::mpsc::Receiver<AgentEvent> events,
                                            ActiveToolsHandle tools, RunId run,
                                            std::optional<AgentEventSender> caller,
                                            std::optional<rt::CancellationToken> cancel) {
  RelayOutcome out;
  const bool forwarding = caller.has_value();
  out.caller = std::move(caller);
  // What is queued already is taken in one go, and the events among it that only pass through
  // (text deltas, mostly) go on to the caller together. No more is taken than the caller has
  // room for, so that a caller who does not read holds up its run as before: both channels
  // full and one event in the relay's hand.
  rt::mpsc::Batch<AgentEvent> batch;
  for (;;) {
    if (batch.empty()) {
      const std::size_t take = forwarding && out.caller
                                   ? std::clamp<std::size_t>(out.caller->room(), 1, kEventBatch)
                                   : kEventBatch;
      if (events.try_recv_many(batch, take) == 0) {
        Result<AgentEvent, rt::RecvError> waited = co_await events.recv();
        if (!waited) break;
        batch.push_back(std::move(*waited));
      }
    }
    if (forwarding && out.caller) {
      std::size_t plain = 0;
      while (plain < batch.size() && passes_through(batch[plain], tools != nullptr)) ++plain;
      if (plain > 0) {
        Result<std::size_t, rt::TrySendError> sent = out.caller->try_send_front(batch, plain);
        // A gone caller: the events are dropped one by one below (tool activity still noted).
        if (!sent) out.caller.reset();
        if (batch.empty()) continue;
      }
    }
    AgentEvent next = batch.take_front();
    if (tools && changes_tool_activity(next)) co_await track_tool_activity(*tools, run, next);
    if (!forwarding) continue;
    if (!out.caller) {
      ++out.dropped;
      continue;
    }
    const bool is_error = std::holds_alternative<agent_events::Error>(next);
    // A caller with room takes the event at once; only a full channel needs the waiting send.
    Forwarded result = Forwarded::sent;
    auto never_merge = [](const AgentEvent&, const AgentEvent&) { return false; };
    if (Result<void, rt::TrySendError> put = out.caller->try_send_merging(next, never_merge);
        !put) {
      switch (put.error()) {
        case rt::TrySendError::closed:
          result = Forwarded::caller_gone;
          break;
        case rt::TrySendError::full:
          result = co_await forward(*out.caller, std::move(next), cancel);
          break;
      }
    }
    switch (result) {
      case Forwarded::sent:
        out.error_forwarded = out.error_forwarded || is_error;
        break;
      case Forwarded::dropped:
        ++out.dropped;
        break;
      case Forwarded::caller_gone:
        ++out.dropped;
        out.caller.reset();
        break;
    }
  }
  co_return out;
}

rt::Task<void> close_run_stream(RelayOutcome outcome, std::optional<std::string> failure,
                                std::optional<rt::CancellationToken> cancel) {
  if (!outcome.caller || !failure || outcome.error_forwarded) co_return;
  AgentEvent event = agent_events::Error{std::move(*failure)};
  (void)co_await forward(*outcome.caller, std::move(event), cancel);
}

}  // namespace ovrin::code
