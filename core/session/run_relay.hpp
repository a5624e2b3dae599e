// The event path of one prompt run: the session's map of tool calls in flight (each entry owned
// by the run that started it, so a run clears only its own), the update of that map from one
// event, and the relay task that drains a run's channel, tracking and, for streamed runs,
// forwarding each event to the caller. ActiveTools is shared by all runs of a session and is
// thread-safe (an async read-write lock held for one map operation at a time).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/agent/agent_loop.hpp"
#include "core/records/agent_event.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/rwlock.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// Room of a run's own event channel and of a streaming caller's channel.
inline constexpr std::size_t kRunEventChannelCapacity = 256;

// Which run of a session an entry belongs to; handed out by ActiveTools::begin_run.
using RunId = uint64_t;

// One tool call in flight.
struct ActiveToolEntry {
  std::string id;  // the tool-call id
  std::string name;
  uint64_t started_at_ms = 0;  // wall clock, milliseconds since the Unix epoch
  RunId run = 0;

  bool operator==(const ActiveToolEntry&) const = default;
};

class ActiveTools {
 public:
  ActiveTools() = default;
  ActiveTools(const ActiveTools&) = delete;
  ActiveTools& operator=(const ActiveTools&) = delete;

  // A run id not handed out before by this map. Takes no lock.
  RunId begin_run() { return next_run_.fetch_add(1, std::memory_order_relaxed); }

  // Inserts the call, replacing an entry of the same run and id (and its start time).
  rt::Task<void> started(RunId run, std::string id, std::string name, uint64_t started_at_ms);
  // Removes the run's entry of that id; an unknown id changes nothing.
  rt::Task<void> ended(RunId run, std::string id);
  // Removes every entry of `run`, leaving those of other runs; gives how many went.
  rt::Task<std::size_t> clear_run(RunId run);
  // Every entry, ordered by run, then call id.
  rt::Task<std::vector<ActiveToolEntry>> list() const;

 private:
  struct Call {
    std::string name;
    uint64_t started_at_ms = 0;
  };
  using Key = std::pair<RunId, std::string>;

  mutable rt::AsyncRwLock lock_;
  std::map<Key, Call> calls_;  // under lock_
  std::atomic<RunId> next_run_{1};
};

using ActiveToolsHandle = std::shared_ptr<ActiveTools>;

// Milliseconds since the Unix epoch by the system clock; 0 before the epoch.
uint64_t now_unix_millis();

// Keeps the map current for one event of `run`: tool_start inserts (started now), tool_end and
// the confirmation and permission events that close a call remove. Other events take no lock.
rt::Task<void> track_tool_activity(ActiveTools& tools, RunId run, const AgentEvent& event);

// What a relay leaves when the run's channel has closed and drained.
struct RelayOutcome {
  // The caller's sender while the caller still takes events; dropping it ends the caller's
  // stream. Absent for a drain-only relay and once the caller has gone.
  std::optional<AgentEventSender> caller;
  // An error event reached the caller's channel.
  bool error_forwarded = false;
  // Events a forwarding relay could not pass on (caller gone, or no room after a cancel).
  std::size_t dropped = 0;
};

// The relay task of one run: receives every event until the run's channel is closed and empty,
// tracks it for `run`, then, with `caller`, forwards it in order, waiting for room (a caller
// that stops reading stalls this run only). A send that finds the caller gone turns forwarding
// off for good; events are still tracked. Once `cancel` (the run's token) is cancelled the relay
// stops waiting for the caller and forwards only what fits, so the run can drain and end.
// The caller's sender comes back in the outcome: the stream ends when the joiner drops it,
// after its own clean-up (or when a detached relay's outcome goes). Null `tools`: no tracking.
rt::Task<RelayOutcome> relay_session_events(
    rt::mpsc::Receiver<AgentEvent> events, ActiveToolsHandle tools, RunId run,
    std::optional<AgentEventSender> caller = std::nullopt,
    std::optional<rt::CancellationToken> cancel = std::nullopt);

// Closes a forwarding relay's stream after its run: when the run failed (`failure` holds its
// message) and no error event reached the caller, an error event with the message goes first -
// waiting for room, or only into free room once `cancel` is cancelled. Then the sender is
// dropped. Does nothing more for a drain-only outcome.
rt::Task<void> close_run_stream(RelayOutcome outcome, std::optional<std::string> failure,
                                std::optional<rt::CancellationToken> cancel = std::nullopt);

}  // namespace ovrin::code
