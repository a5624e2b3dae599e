// The session lane queue over the lane library, with the command adapter that runs a session
// command by its lane's handler mode. The handler map and the table of parked external tasks
// are guarded by std::mutex locks that are never held across a suspension, so a run can take
// its own entry out from a destructor, whatever ends it.
#include "core/agent/lane_queue.hpp"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "lane/manager.hpp"
#include "lane/scheduler.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {

// Sends the outcome before handing back the receiver, so the caller gets a receiver already
// holding that value.
CommandReceiver ready_command_receiver(CommandOutcome outcome) {
  auto [tx, rx] = rt::oneshot::channel<CommandOutcome>();
  (void)tx.send(std::move(outcome));
  return std::move(rx);
}

// A refused submission becomes a receiver holding the error, so every command in a batch yields
// exactly one receiver.
CommandReceiver receiver_of(Result<CommandReceiver, GeneralError> submitted) {
  if (!submitted) return ready_command_receiver(unexpected(std::move(submitted).error()));
  return std::move(*submitted);
}

// Commands are submitted one at a time, each awaited before the next. Receivers therefore line up
// index by index with the commands, and a refused command does not stop the rest.
rt::Task<std::vector<CommandReceiver>> SessionLaneQueue::submit_each(
    std::vector<std::unique_ptr<SessionCommand>> commands, SubmitOne submit_one) {
  std::vector<CommandReceiver> receivers;
  receivers.reserve(commands.size());
  for (std::unique_ptr<SessionCommand>& command : commands) {
    Result<CommandReceiver, GeneralError> submitted = co_await submit_one(std::move(command));
    receivers.push_back(receiver_of(std::move(submitted)));
  }
  co_return receivers;
}

// A stand-in's batch: its own submissions, one after another.
rt::Task<std::vector<CommandReceiver>> SessionLaneQueue::submit_batch(
    SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) {
  co_return co_await submit_each(std::move(commands), [this, lane](auto command) {
    return submit(lane, std::move(command));
  });
}

// --- Answers of a session without a queue ---

rt::Task<LaneHandlerConfig> SessionLaneQueue::lane_handler(SessionLane) {
  // A queue without lanes reports every lane as internally handled with the default timeout,
  // ignores handler changes, and has no external tasks, stats, metrics or dead letters.
  co_return LaneHandlerConfig{TaskHandlerMode::Internal, kDefaultHandlerTimeoutMs};
}
rt::Task<void> SessionLaneQueue::set_lane_handler(SessionLane, LaneHandlerConfig) { co_return; }
rt::Task<std::vector<ExternalTask>> SessionLaneQueue::pending_external_tasks() {
  co_return std::vector<ExternalTask>{};
}
rt::Task<bool> SessionLaneQueue::complete_external_task(std::string, ExternalTaskResult) {
  co_return false;
}
rt::Task<SessionQueueStats> SessionLaneQueue::stats() { co_return SessionQueueStats{}; }
rt::Task<std::optional<MetricsSnapshot>> SessionLaneQueue::metrics() { co_return std::nullopt; }
rt::Task<std::vector<DeadLetter>> SessionLaneQueue::dead_letters() {
  co_return std::vector<DeadLetter>{};
}

// Execute and Generate map to the manager ids "skill" and "prompt". The trailing return covers a
// value outside the enum.
std::string_view lane_id_of(SessionLane lane) {
  switch (lane) {
    case SessionLane::Control: return "control";
    case SessionLane::Query: return "query";
    case SessionLane::Execute: return "skill";
    case SessionLane::Generate: return "prompt";
  }
  return "control";
}

namespace {

// Parallel to kPriorities: index i gives a lane and the priority it is registered with, e.g.
// Execute gets 4.
constexpr SessionLane kLanes[] = {SessionLane::Control, SessionLane::Query,
                                  SessionLane::Execute, SessionLane::Generate};
constexpr uint8_t kPriorities[] = {1, 2, 4, 5};

// An outside handler's wait is bounded by 30 years when its limit is larger.
constexpr auto kLongestWait = std::chrono::seconds(946'080'000);

// A millisecond count near the uint64 range would overflow the signed 64-bit nanosecond count,
// which spans about 292 years. For example, 5000 gives 5 s, while 10^15 ms exceeds 946,080,000,000
// ms and is clamped to 30 years.
std::chrono::nanoseconds handler_limit(uint64_t timeout_ms) {
  const auto longest_ms = std::chrono::duration_cast<std::chrono::milliseconds>(kLongestWait);
  if (timeout_ms >= static_cast<uint64_t>(longest_ms.count())) return kLongestWait;
  return std::chrono::milliseconds(timeout_ms);
}

using Answer = Result<json::Value, std::string>;

// One parked external run: the task shown to outside handlers and the sender its answer goes
// through.
struct Parked {
  ExternalTask task;
  rt::oneshot::Sender<Answer> completion;
  // Lets withdraw tell this run's entry from a later run's entry under the same task id.
  uint64_t run = 0;  // which run parked it
};

// The parked tasks, shared by the queue and every adapter.
struct ExternalTable {
  std::mutex mu;
  std::unordered_map<std::string, Parked> entries;
  // Starts at 1, so run 0, returned by park on a closed table, never matches an entry.
  uint64_t next_run = 1;
  bool closed = false;  // the queue is gone: nobody can complete a task any more

  // Parks `task` for a new run, replacing (and so closing) an entry of an earlier run; on a
  // closed table the completion is dropped at once.
  uint64_t park(ExternalTask task, rt::oneshot::Sender<Answer> completion) {
    // Declared before the lock so a replaced entry, with the earlier run's sender, is destroyed
    // after the mutex is released.
    std::optional<Parked> replaced;
    std::lock_guard lock(mu);
    // The caller still builds a Withdraw with run 0, and its withdraw is then a no-op.
    if (closed) return 0;
    const uint64_t run = next_run++;
    auto it = entries.find(task.task_id);
    if (it != entries.end()) {
      replaced.emplace(std::move(it->second));
      it->second = Parked{std::move(task), std::move(completion), run};
    } else {
      // The id is copied first because the Parked built in the same call moves the task, and
      // argument evaluation order is unspecified.
      std::string id = task.task_id;
      entries.emplace(std::move(id), Parked{std::move(task), std::move(completion), run});
    }
    return run;
  }
  // Ends every waiting run ("Channel closed").
  void close() {
    // Entries are swapped into `gone`, which outlives the lock, so every sender drops outside the
    // mutex. Each waiting run's recv then fails, which run_external reports as "Channel closed".
    std::unordered_map<std::string, Parked> gone;
    std::lock_guard lock(mu);
    closed = true;
    gone.swap(entries);
  }
  // Removing the entry means a second completion of the same id finds nothing and returns false.
  std::optional<Parked> take(const std::string& id) {
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end()) return std::nullopt;
    Parked parked = std::move(it->second);
    entries.erase(it);
    return parked;
  }
  // Removes the entry only while it is still the one `run` parked.
  void withdraw(const std::string& id, uint64_t run) {
    // Example: run 3 parks "s-7" and run 4 later parks "s-7" again. Run 3's Withdraw then sees run
    // 4 and leaves that entry alone.
    std::optional<Parked> gone;
    std::lock_guard lock(mu);
    auto it = entries.find(id);
    if (it == entries.end() || it->second.run != run) return;
    gone.emplace(std::move(it->second));
    entries.erase(it);
  }
};

// Whatever ends an external run - an answer, its deadline, the lane's time limit or a drop -
// its entry does not outlive it.
struct Withdraw {
  // Shared ownership keeps the table alive for a run that outlives its queue.
  std::shared_ptr<ExternalTable> table;
  std::string id;
  uint64_t run;
  ~Withdraw() { table->withdraw(id, run); }
};

// Wraps one session command for the lane manager. It keeps the handler config fixed at submission,
// and execute dispatches on its mode.
class SessionCommandAdapter final : public lane::QueueCommand {
 public:
  SessionCommandAdapter(std::string task_id, std::string session_id,
                        std::unique_ptr<SessionCommand> command,
                        std::shared_ptr<ExternalTable> external,
                        rt::broadcast::Sender<AgentEvent> events, LaneHandlerConfig handler,
                        SessionLane lane)
      : task_id_(std::move(task_id)), session_id_(std::move(session_id)),
        command_(std::move(command)), external_(std::move(external)), events_(std::move(events)),
        handler_(handler), lane_(lane) {}

  rt::Task<lane::LaneOutcome> execute() override {
    switch (handler_.mode) {
      case TaskHandlerMode::Internal: return run_internal();
      case TaskHandlerMode::External: return run_external();
      case TaskHandlerMode::Hybrid: return run_hybrid();
    }
    // Reached only for a mode outside the enum.
    return run_internal();
  }
  std::string command_type() const override { return command_->command_type(); }
  bool retryable() const override { return command_->retryable(); }

 private:
  // Snapshot offered to outside handlers. created_at uses the steady clock, so it measures elapsed
  // time, not wall time.
  ExternalTask record() const {
    ExternalTask task;
    task.task_id = task_id_;
    task.session_id = session_id_;
    task.lane = lane_;
    task.command_type = command_->command_type();
    task.payload = command_->payload();
    task.timeout_ms = handler_.timeout_ms;
    task.created_at = std::chrono::steady_clock::now();
    return task;
  }
  // The send result is discarded, so the task stays parked whether or not any subscriber receives
  // the event.
  void announce(const ExternalTask& task) const {
    (void)events_.send(AgentEvent(agent_events::ExternalTaskPending{
        task.task_id, task.session_id, task.lane, task.command_type, task.payload,
        task.timeout_ms}));
  }

  rt::Task<lane::LaneOutcome> run_internal() {
    Result<json::Value, GeneralError> done = co_await command_->execute();
    // A command failure is reported to the lane as a command error carrying its message.
    if (!done) co_return unexpected(lane::LaneError::command_error(done.error().message()));
    co_return std::move(*done);
  }

  rt::Task<lane::LaneOutcome> run_external() {
    auto [tx, rx] = rt::oneshot::channel<Answer>();
    ExternalTask task = record();
    // Parked before the event goes out, so a handler that reacts at once to the announcement finds
    // the entry in complete_external_task.
    const uint64_t run = external_->park(task, std::move(tx));
    // Built right after parking and before any suspension, so the entry is withdrawn on every
    // exit, including a timeout or the coroutine being destroyed.
    Withdraw withdraw{external_, task_id_, run};
    announce(task);
    const std::chrono::nanoseconds limit = handler_limit(handler_.timeout_ms);
    Result<Result<Answer, rt::RecvError>, rt::Elapsed> waited =
        co_await rt::timeout(limit, rx.recv());
    // The wait outlasted the handler timeout: a lane timeout error naming the clamped limit.
    if (!waited) co_return unexpected(lane::LaneError::timeout(limit));
    // The sender was dropped without an answer, because a later run replaced this entry or the
    // queue closed the table.
    if (!*waited) co_return unexpected(lane::LaneError::command_error("Channel closed"));
    Answer& answer = **waited;
    // The outside handler reported failure, carrying its error text or "External task failed".
    if (!answer) co_return unexpected(lane::LaneError::command_error(std::move(answer).error()));
    co_return std::move(*answer);
  }

  // Announces the task like an external run but never parks it, so complete_external_task for this
  // id returns false. The completion event reports the internal outcome's success.
  rt::Task<lane::LaneOutcome> run_hybrid() {
    ExternalTask task = record();
    announce(task);
    lane::LaneOutcome outcome = co_await run_internal();
    (void)events_.send(AgentEvent(
        agent_events::ExternalTaskCompleted{task_id_, session_id_, outcome.has_value()}));
    co_return outcome;
  }

  const std::string task_id_;
  const std::string session_id_;
  const std::unique_ptr<SessionCommand> command_;
  const std::shared_ptr<ExternalTable> external_;
  const rt::broadcast::Sender<AgentEvent> events_;
  const LaneHandlerConfig handler_;
  const SessionLane lane_;
};

// Converts the lane's outcome into a session outcome: a closed channel becomes "Channel closed"
// and a lane error is flattened to its string.
rt::Task<void> forward_result(rt::oneshot::Receiver<lane::LaneOutcome> from,
                              rt::oneshot::Sender<CommandOutcome> to) {
  Result<lane::LaneOutcome, rt::RecvError> got = co_await from.recv();
  CommandOutcome outcome;
  if (!got) {
    outcome = unexpected(GeneralError("Channel closed"));
  } else if (!*got) {
    outcome = unexpected(GeneralError(got->error().to_string()));
  } else {
    outcome = std::move(**got);
  }
  (void)to.send(std::move(outcome));
}

// The session queue backed by a lane manager, with one manager lane per session lane.
class LaneSessionQueue final : public SessionLaneQueue {
 public:
  LaneSessionQueue(std::string session_id, std::shared_ptr<lane::LaneManager> manager,
                   std::map<SessionLane, LaneHandlerConfig> handlers,
                   rt::broadcast::Sender<AgentEvent> events, lane::MetricsHandle metrics)
      : session_id_(std::move(session_id)), manager_(std::move(manager)),
        handlers_(std::move(handlers)), events_(std::move(events)),
        metrics_(std::move(metrics)) {}
  // A run parked for an outside handler must not wait out its limit after the session is gone.
  ~LaneSessionQueue() override { external_->close(); }

  rt::Task<Result<CommandReceiver, GeneralError>> submit(
      SessionLane lane, std::unique_ptr<SessionCommand> command) override {
    co_return co_await submit_under(lane, handler_of(lane), std::move(command));
  }

  rt::Task<std::vector<CommandReceiver>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) override {
    // An empty batch returns before reading the handler map.
    if (commands.empty()) co_return std::vector<CommandReceiver>{};
    // A handler set meanwhile applies from the next submission on, not within this batch.
    const LaneHandlerConfig handler = handler_of(lane);
    co_return co_await submit_each(std::move(commands), [this, lane, handler](auto command) {
      return submit_under(lane, handler, std::move(command));
    });
  }

  rt::broadcast::Receiver<AgentEvent> subscribe_events() override { return events_.subscribe(); }

  void start() override { manager_->start(); }

  rt::Task<LaneHandlerConfig> lane_handler(SessionLane lane) override {
    co_return handler_of(lane);
  }

  rt::Task<void> set_lane_handler(SessionLane lane, LaneHandlerConfig config) override {
    // The body never suspends, so the lock is released before the coroutine returns.
    std::lock_guard lock(handlers_mu_);
    handlers_[lane] = config;
    co_return;
  }

  rt::Task<std::vector<ExternalTask>> pending_external_tasks() override {
    std::vector<ExternalTask> out;
    // Locks the table directly and copies each task, so the caller gets a snapshot.
    std::lock_guard lock(external_->mu);
    out.reserve(external_->entries.size());
    for (const auto& [id, parked] : external_->entries) out.push_back(parked.task);
    co_return out;
  }

  rt::Task<bool> complete_external_task(std::string task_id, ExternalTaskResult result) override {
    // Taken out before anything is sent, so concurrent or repeated completions of one id succeed
    // only once.
    std::optional<Parked> parked = external_->take(task_id);
    if (!parked) co_return false;
    (void)events_.send(
        AgentEvent(agent_events::ExternalTaskCompleted{task_id, session_id_, result.success}));
    // On success the handler's JSON becomes the run's value; otherwise its error text becomes the
    // failure.
    Answer answer = result.success
                        ? Answer(std::move(result.result))
                        : Answer(unexpected(result.error.value_or("External task failed")));
    (void)parked->completion.send(std::move(answer));
    co_return true;
  }

  rt::Task<SessionQueueStats> stats() override {
    lane::QueueStats lanes = co_await manager_->stats();
    SessionQueueStats out;
    // Totals count every lane the manager reports. Per-lane entries appear only for the four
    // session lanes, keyed by session_lane_name rather than the manager id.
    for (const auto& [id, s] : lanes.lanes) {
      out.total_pending += s.pending;
      out.total_active += s.active;
      for (SessionLane lane : kLanes) {
        if (lane_id_of(lane) != id) continue;
        out.lanes[std::string(session_lane_name(lane))] =
            LaneStatus{lane, s.pending, s.active, s.max_concurrency, handler_of(lane).mode};
      }
    }
    std::lock_guard lock(external_->mu);
    out.external_pending = external_->entries.size();
    co_return out;
  }

  rt::Task<std::optional<MetricsSnapshot>> metrics() override {
    // Empty when metrics were not enabled at creation.
    if (!metrics_) co_return std::nullopt;
    co_return co_await metrics_->snapshot();
  }

  rt::Task<std::vector<DeadLetter>> dead_letters() override {
    co_return co_await manager_->dead_letters();
  }

 private:
  // Numbers the command, wraps it for `handler` and hands it to the lane; an error is the
  // manager's refusal.
  rt::Task<Result<CommandReceiver, GeneralError>> submit_under(
      SessionLane lane, LaneHandlerConfig handler, std::unique_ptr<SessionCommand> command) {
    // Ids take the form "<session>-<n>" with n from 1, e.g. "abc-1", "abc-2". fetch_add keeps them
    // distinct across concurrent submissions.
    const std::string task_id = fmt::format("{}-{}", session_id_, counter_.fetch_add(1));
    auto adapter = std::make_unique<SessionCommandAdapter>(
        task_id, session_id_, std::move(command), external_, events_, handler, lane);
    auto accepted =
        co_await manager_->submit(std::string(lane_id_of(lane)), std::move(adapter));
    // The manager refused the command; its error is passed on as text.
    if (!accepted) co_return unexpected(GeneralError(accepted.error().to_string()));
    auto [tx, rx] = rt::oneshot::channel<CommandOutcome>();
    // A spawned task converts the lane outcome, so callers wait on a CommandOutcome receiver
    // rather than the manager's.
    rt::spawn(forward_result(std::move(*accepted), std::move(tx)));
    co_return std::move(rx);
  }

  LaneHandlerConfig handler_of(SessionLane lane) {
    std::lock_guard lock(handlers_mu_);
    auto it = handlers_.find(lane);
    // Every lane is filled at creation, so this default applies only to a map that lacks one.
    if (it == handlers_.end()) return {TaskHandlerMode::Internal, kDefaultHandlerTimeoutMs};
    return it->second;
  }

  const std::string session_id_;
  const std::shared_ptr<lane::LaneManager> manager_;
  std::mutex handlers_mu_;
  std::map<SessionLane, LaneHandlerConfig> handlers_;  // guarded by handlers_mu_
  const rt::broadcast::Sender<AgentEvent> events_;
  const lane::MetricsHandle metrics_;
  // Shared with every adapter, so runs still in flight keep the table; the destructor closes it.
  const std::shared_ptr<ExternalTable> external_ = std::make_shared<ExternalTable>();
  std::atomic<uint64_t> counter_{1};
};

}  // namespace

rt::Task<Result<SessionLaneQueueHandle, GeneralError>> create_session_lane_queue(
    SessionQueueConfig config, std::string session_id, rt::broadcast::Sender<AgentEvent> events) {
  // The order matches kLanes, so limits[i] belongs to kLanes[i].
  const uint64_t limits[] = {config.control_max_concurrency, config.query_max_concurrency,
                             config.execute_max_concurrency, config.generate_max_concurrency};
  for (uint64_t limit : limits) {
    // A lane that may run nothing would hold its commands for ever.
    if (limit == 0) {
      co_return unexpected(GeneralError(
          lane::LaneError::config_error("concurrency must be at least 1").to_string()));
    }
  }
  lane::LaneManagerBuilder builder(std::make_shared<lane::EventEmitter>(100));
  std::optional<std::chrono::nanoseconds> timeout;
  // The default timeout is clamped like a handler timeout, avoiding overflow on huge values.
  if (config.default_timeout_ms) timeout = handler_limit(*config.default_timeout_ms);
  const lane::RetryPolicy retry{std::chrono::milliseconds(100), std::chrono::seconds(30), 2.0, 3};
  for (std::size_t i = 0; i < std::size(kLanes); ++i) {
    lane::LaneConfig lane_config = lane::LaneConfig(limits[i]).with_retry_policy(retry);
    if (timeout) lane_config = std::move(lane_config).with_timeout(*timeout);
    // Only the Generate lane is rate-limited and given priority boosting.
    if (kLanes[i] == SessionLane::Generate) {
      lane_config = std::move(lane_config)
                        .with_rate_limit({60, std::chrono::seconds(60)})
                        .with_priority_boost(
                            lane::PriorityBoost::default_stages(std::chrono::seconds(300)));
    }
    builder.with_lane(std::string(lane_id_of(kLanes[i])), std::move(lane_config), kPriorities[i]);
  }
  // The dead-letter queue holds 1000 entries unless a size is configured.
  if (config.enable_dlq) builder.with_dlq(config.dlq_max_size.value_or(1000));
  lane::MetricsHandle metrics;
  if (config.enable_metrics) {
    metrics = lane::LocalMetrics::create();
    builder.with_metrics(metrics);
  }
  if (config.enable_alerts) builder.with_alerts(lane::AlertManager::create(50, 100));
  if (config.storage_path) {
    auto storage = co_await lane::LocalStorage::create(*config.storage_path);
    // A storage that cannot be created fails the whole queue creation.
    if (!storage) co_return unexpected(GeneralError(storage.error().to_string()));
    builder.with_storage(std::move(*storage));
  }
  std::shared_ptr<lane::LaneManager> manager = co_await builder.build();
  std::map<SessionLane, LaneHandlerConfig> handlers;
  for (SessionLane lane : kLanes) {
    auto it = config.lane_handlers.find(lane);
    // A lane without a configured handler runs internally with the default timeout.
    handlers[lane] = it != config.lane_handlers.end()
                         ? it->second
                         : LaneHandlerConfig{TaskHandlerMode::Internal, kDefaultHandlerTimeoutMs};
  }
  // Nothing here starts the manager; the returned queue's start() does.
  co_return std::make_shared<LaneSessionQueue>(std::move(session_id), std::move(manager),
                                               std::move(handlers), std::move(events),
                                               std::move(metrics));
}

}  // namespace ovrin::code
