/*
 * Keeps the shared state of one sub-agent and gives callers two ways to use it: a handle that
 * sends control signals and waits, and a stream that reads the sub-agent's events. The runner
 * writes state, activity and events into SubAgentCells. emit sends each event to the orchestrator
 * channel and the per-agent channel and adds it to a bounded history. subscribe copies that
 * history and opens a live receiver, so a SubAgentEventStream first replays what was kept and then
 * reads live events. A control signal is queued on the mpsc channel first and then the runner's
 * armed wait is woken, so the runner finds the signal when it next drains.
 */
#include "core/orchestrator/subagent_handle.hpp"

#include <chrono>
#include <utility>

#include "core/orchestrator/internal_error.hpp"
#include "platform/runtime/time.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {

namespace {

}  // namespace

// system_clock can report a time before the epoch, which gives a negative count. It is clamped to
// 0 so the unsigned cast cannot wrap: -5 gives 0, and 1700 gives 1700.
uint64_t unix_millis_now() {
  const int64_t ms = ovrin::time::unix_millis(std::chrono::time_point_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now()));
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

SubAgentCells::SubAgentCells(
    std::string id, std::size_t event_capacity,
    std::optional<rt::broadcast::Sender<OrchestratorEvent>> orchestrator_events)
    : id_(std::move(id)),
      orchestrator_events_(std::move(orchestrator_events)),
      // The receiver made with the channel is dropped: streams subscribe their own.
      events_(rt::broadcast::channel<OrchestratorEvent>(event_capacity).first) {}

void SubAgentCells::emit(OrchestratorEvent event) {
  // The history lock is held across both sends and the append. subscribe takes the same lock, so
  // it copies the history and opens its receiver either wholly before this event or wholly after
  // it.
  std::lock_guard lock(history_mu_);
  if (orchestrator_events_) orchestrator_events_->send(event);
  events_.send(event);
  // After the append the deque is cut back to kSubAgentHistoryLimit, dropping the oldest first.
  // With a limit of 1024, the 1025th event evicts the first.
  history_.push_back(std::move(event));
  while (history_.size() > kSubAgentHistoryLimit) history_.pop_front();
}

void SubAgentCells::set_state(SubAgentState next) {
  SubAgentState old;
  {
    std::unique_lock lock(state_mu_);
    // The previous state is taken under the exclusive lock. The lock is released before emit, so
    // state_mu_ is never held while the history lock is taken.
    old = std::exchange(state_, next);
  }
  emit(orchestrator::SubAgentStateChanged{id_, std::move(old), std::move(next)});
}

SubAgentState SubAgentCells::state() const {
  std::shared_lock lock(state_mu_);
  return state_;
}

SubAgentState SubAgentCells::try_state() const {
  // The shared try-lock fails only while set_state holds the exclusive lock, so this call never
  // blocks.
  std::shared_lock lock(state_mu_, std::try_to_lock);
  if (!lock.owns_lock()) return state::Initializing{};
  return state_;
}

void SubAgentCells::set_activity(SubAgentActivity next) {
  std::lock_guard lock(activity_mu_);
  activity_ = std::move(next);
}

SubAgentActivity SubAgentCells::activity() const {
  std::lock_guard lock(activity_mu_);
  return activity_;
}

// Replaces any token armed earlier. Only the latest armed wait can be woken.
void SubAgentCells::arm_wake(rt::CancellationToken token) {
  std::lock_guard lock(wake_mu_);
  wake_ = std::move(token);
}

void SubAgentCells::disarm_wake() {
  std::lock_guard lock(wake_mu_);
  wake_.reset();
}

void SubAgentCells::wake() {
  std::lock_guard lock(wake_mu_);
  // With nothing armed this does nothing. The queued signal is still picked up by the runner's
  // next drain.
  if (wake_) wake_->cancel();
}

std::pair<rt::broadcast::Receiver<OrchestratorEvent>, std::deque<OrchestratorEvent>>
SubAgentCells::subscribe() const {
  std::lock_guard lock(history_mu_);
  // The history is copied, so the stream's pending queue is independent of later trimming.
  return {events_.subscribe(), history_};
}

SubAgentEventStream::SubAgentEventStream(std::string subagent_id,
                                         rt::broadcast::Receiver<OrchestratorEvent> receiver,
                                         std::deque<OrchestratorEvent> pending)
    : subagent_id_(std::move(subagent_id)),
      receiver_(std::move(receiver)),
      pending_(std::move(pending)) {}

rt::Task<std::optional<OrchestratorEvent>> SubAgentEventStream::recv() {
  // Replayed history and unread events are served before anything from the receiver.
  if (!pending_.empty()) {
    OrchestratorEvent next = std::move(pending_.front());
    pending_.pop_front();
    co_return next;
  }
  while (!closed_) {
    Result<OrchestratorEvent, rt::BroadcastRecvError> got = co_await receiver_.recv();
    if (got) {
      // Events whose id is not this sub-agent's are skipped and the loop reads again.
      if (got->id() == subagent_id_) co_return std::move(*got);
      continue;
    }
    switch (got.error().kind) {
      case rt::BroadcastErrorKind::lagged:
        break;  // go on with the oldest event still held
      case rt::BroadcastErrorKind::closed:
      case rt::BroadcastErrorKind::cancelled:
        // Once set, later calls skip the receiver and return nullopt at once.
        closed_ = true;
        break;
    }
  }
  co_return std::nullopt;
}

SubAgentHandle::SubAgentHandle(std::string id, SubAgentConfig config,
                               rt::mpsc::Sender<ControlSignal> control, SubAgentCellsHandle cells,
                               rt::JoinHandle<Result<std::string, CodeError>> task)
    : id_(std::move(id)),
      config_(std::make_shared<const SubAgentConfig>(std::move(config))),
      control_(std::move(control)),
      cells_(std::move(cells)),
      task_(std::make_shared<rt::JoinHandle<Result<std::string, CodeError>>>(std::move(task))),
      created_at_(unix_millis_now()) {}

// The send waits for room in the bounded control channel. The wake comes after the send, so when
// the runner's cancelled wait returns, its drain already finds the signal queued.
rt::Task<Result<void, CodeError>> SubAgentHandle::send_control(ControlSignal signal) const {
  Result<void, rt::SendError> sent = co_await control_.send(std::move(signal));
  if (!sent) co_return unexpected(internal_error("Failed to send control signal: channel closed"));
  cells_->wake();
  co_return Result<void, CodeError>{};
}

rt::Task<Result<void, CodeError>> SubAgentHandle::pause() const {
  co_return co_await send_control(signal::Pause{});
}

rt::Task<Result<void, CodeError>> SubAgentHandle::resume() const {
  co_return co_await send_control(signal::Resume{});
}

rt::Task<Result<void, CodeError>> SubAgentHandle::cancel() const {
  co_return co_await send_control(signal::Cancel{});
}

rt::Task<Result<std::string, CodeError>> SubAgentHandle::wait() const {
  for (;;) {
    // The state is copied under the shared lock on each pass, so the runner is never blocked while
    // this sleeps.
    SubAgentState now = cells_->state();
    if (std::holds_alternative<state::Completed>(now)) {
      co_return std::move(std::get<state::Completed>(now).output);
    }
    if (std::holds_alternative<state::Cancelled>(now)) {
      co_return unexpected(internal_error("SubAgent was cancelled"));
    }
    if (std::holds_alternative<state::Error>(now)) {
      co_return unexpected(internal_error("SubAgent error: " + std::get<state::Error>(now).message));
    }
    co_await rt::sleep(std::chrono::milliseconds(100));
  }
}

// Returns nullopt both when nothing is ready and when the stream is closed. The caller cannot tell
// the two apart.
std::optional<OrchestratorEvent> SubAgentEventStream::try_recv() {
  if (!pending_.empty()) {
    OrchestratorEvent next = std::move(pending_.front());
    pending_.pop_front();
    return next;
  }
  while (!closed_) {
    std::optional<Result<OrchestratorEvent, rt::BroadcastRecvError>> got = receiver_.try_recv();
    // An empty optional means the receiver holds no event right now.
    if (!got) return std::nullopt;
    if (*got) {
      if ((*got)->id() == subagent_id_) return std::move(**got);
      continue;
    }
    switch (got->error().kind) {
      case rt::BroadcastErrorKind::lagged:
        // A lagged error loops back and reads the oldest event still held.
        break;
      case rt::BroadcastErrorKind::closed:
      case rt::BroadcastErrorKind::cancelled:
        closed_ = true;
        break;
    }
  }
  return std::nullopt;
}

// Pushed to the front, so the next recv or try_recv returns this event before any replayed or live
// one.
void SubAgentEventStream::unread(OrchestratorEvent event) { pending_.push_front(std::move(event)); }

// Each call subscribes separately and gets its own copy of the history and its own receiver.
SubAgentEventStream SubAgentHandle::events() const {
  auto [receiver, pending] = cells_->subscribe();
  return SubAgentEventStream(id_, std::move(receiver), std::move(pending));
}

}  // namespace ovrin::code
