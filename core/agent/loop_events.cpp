// Sending a run's events, the detached hook notifications, and the tasks that forward the
// lane queue's events and a running tool's output chunks into the run's event channel.
#include "core/agent/loop_run.hpp"
#include <utility>

#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

rt::Task<void> fire_detached(HookExecutorHandle hooks, HookEvent event) {
  (void)co_await hooks->fire(event);
}

void notify(const HookExecutorHandle& hooks, HookEvent event) {
  rt::spawn(fire_detached(hooks, std::move(event)));
}

// What the queue itself reports. The rest of the session's channel is sub-agents' traffic,
// which names no run: a run hears of its own sub-agents through the channel its tool calls are
// given, and another run's (a background one's above all) are none of its business; passed on,
// a sub-agent's end would pose as the run's.
bool is_queue_report(const AgentEvent& event) {
  return std::holds_alternative<agent_events::ExternalTaskPending>(event) ||
         std::holds_alternative<agent_events::ExternalTaskCompleted>(event) ||
         std::holds_alternative<agent_events::CommandDeadLettered>(event) ||
         std::holds_alternative<agent_events::CommandRetry>(event) ||
         std::holds_alternative<agent_events::QueueAlert>(event);
}

// Stops on a closed or lagging subscription, on a gone receiver, or when the run ends.
rt::Task<void> forward_lane_events(rt::broadcast::Receiver<AgentEvent> events,
                                   AgentEventSender tx, rt::CancellationToken stop) {
  for (;;) {
    Result<AgentEvent, rt::BroadcastRecvError> event = co_await events.recv(stop);
    if (!event) co_return;
    if (!is_queue_report(*event)) continue;
    Result<void, rt::SendError> sent = co_await tx.send(std::move(*event), stop);
    if (!sent) co_return;
  }
}

rt::Task<void> send_delta(const AgentEventSender& tx, const SecurityProviderHandle& security,
                          const std::string& id, const std::string& name, std::string chunk) {
  if (security) chunk = security->sanitize_output(chunk);
  AgentEvent delta = agent_events::ToolOutputDelta{id, name, std::move(chunk)};
  (void)co_await tx.send(std::move(delta));
}

// Until stopped; then the chunks already queued are still forwarded, in order.
rt::Task<void> forward_tool_output(rt::mpsc::Receiver<std::string> chunks, AgentEventSender tx,
                                   std::string id, std::string name,
                                   SecurityProviderHandle security, rt::CancellationToken stop) {
  for (;;) {
    Result<std::string, rt::RecvError> chunk = co_await chunks.recv(stop);
    if (!chunk) {
      if (chunk.error() == rt::RecvError::cancelled) {
        while (Result<std::string, rt::TryRecvError> queued = chunks.try_recv()) {
          co_await send_delta(tx, security, id, name, std::move(*queued));
        }
      }
      co_return;
    }
    co_await send_delta(tx, security, id, name, std::move(*chunk));
  }
}

}  // namespace

rt::Task<void> CallContext::finish() {
  ctx_.output_sender.reset();
  if (!stop_) co_return;
  stop_->cancel();
  (void)co_await forwarder_.join();
  stop_.reset();
}

CallContext AgentLoop::tool_context_for_call(std::string_view call_id, std::string_view tool_name,
                                             const std::optional<AgentEventSender>& event_tx) const {
  ToolContext ctx = tool_context_;
  if (!event_tx) return CallContext(std::move(ctx));
  // A sender, a channel and a forwarder task only for a call that may use them.
  ToolHandle tool = tool_executor_ ? tool_executor_->registry()->get(tool_name) : nullptr;
  if (!tool || !tool->sends_output()) return CallContext(std::move(ctx));
  auto [chunk_tx, chunk_rx] = rt::mpsc::channel<std::string>(kToolOutputChannelCapacity);
  ctx.output_sender = std::move(chunk_tx);
  rt::CancellationToken stop;
  rt::JoinHandle<void> forwarder =
      rt::spawn(forward_tool_output(std::move(chunk_rx), *event_tx, std::string(call_id),
                                    std::string(tool_name), config_.security_provider, stop));
  return CallContext(std::move(ctx), std::move(stop), std::move(forwarder));
}

void AgentLoop::notify_post_tool_use(std::string session_id, std::string tool_name,
                                     std::string output, uint64_t duration_ms,
                                     const json::Value& args, bool success) const {
  if (!listens(config_.hook_executor, HookEventType::PostToolUse)) return;
  HookToolResult result{success, std::move(output), success ? 0 : 1, duration_ms};
  notify(config_.hook_executor, hook_events::PostToolUse{std::move(session_id),
                                                         std::move(tool_name), args,
                                                         std::move(result)});
}

void AgentLoop::notify_post_response(std::string session_id, std::string response_text,
                                     uint64_t tool_calls_count, const TokenUsage& usage,
                                     uint64_t duration_ms) const {
  if (!listens(config_.hook_executor, HookEventType::PostResponse)) return;
  notify(config_.hook_executor,
         hook_events::PostResponse{std::move(session_id), std::move(response_text),
                                   tool_calls_count, loop_detail::hook_usage(usage),
                                   duration_ms});
}

void AgentLoop::notify_on_error(std::string session_id, std::string message,
                                HookErrorType error_type, json::Value context) const {
  if (!listens(config_.hook_executor, HookEventType::OnError)) return;
  notify(config_.hook_executor, hook_events::OnError{std::move(session_id), error_type,
                                                     std::move(message), std::move(context)});
}

namespace loop_detail {

rt::Task<void> send_event(const std::optional<AgentEventSender>& tx, AgentEvent event) {
  if (!tx) co_return;
  (void)co_await tx->send(std::move(event));
}

rt::Task<void> Run::send(AgentEvent event) {
  if (!event_tx_) co_return;
  (void)co_await event_tx_->send(std::move(event));
}

rt::Task<void> Run::send_all(rt::mpsc::Batch<AgentEvent>& events) {
  while (!events.empty()) {
    if (!event_tx_) break;
    Result<std::size_t, rt::TrySendError> sent = event_tx_->try_send_front(events, events.size());
    if (!sent) break;  // closed: nobody reads them
    if (events.empty()) co_return;
    AgentEvent next = events.take_front();
    (void)co_await event_tx_->send(std::move(next));
  }
  events.clear();
}

void Run::start_lane_forwarder() {
  if (!loop_.lane_queue() || !event_tx_) return;
  rt::CancellationToken stop;
  rt::JoinHandle<void> task =
      rt::spawn(forward_lane_events(loop_.lane_queue()->subscribe_events(), *event_tx_, stop));
  lane_forwarder_ = Forwarder{std::move(stop), std::move(task)};
}

}  // namespace loop_detail

}  // namespace ovrin::code
