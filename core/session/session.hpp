// A workspace-bound session as set-up builds it - its loop configuration, tool context and
// executor, client, hooks, MCP managers, stores, lane queue, memory and conversation - and the
// operations of a live session: prompts sent and streamed (with images or without), side
// questions, cancel and save, direct tool calls, hooks, live MCP servers and the lane queue.
// Handles and settings are fixed after construction; the conversation, the cancel slot, the
// tools in flight, the totals and the flags have their own locks, so a session may be used from
// several threads at once. Async operations borrow the session until they finish.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/agent_config.hpp"
#include "core/commands/command.hpp"
#include "core/llm/client_slot.hpp"
#include "core/scheduler/cron_scheduler.hpp"
#include "core/memory/agent_memory.hpp"
#include "core/agent/lane_queue.hpp"
#include "core/hooks/hook_engine.hpp"
#include "core/llm/llm_client.hpp"
#include "core/orchestrator/agent_registry.hpp"
#include "core/records/agent_event.hpp"
#include "core/records/message.hpp"
#include "core/session/direct_tools.hpp"
#include "core/mcp/mcp_manager.hpp"
#include "core/session/run_assembly.hpp"
#include "core/session/run_relay.hpp"
#include "core/session/session_queue.hpp"
#include "core/session/side_question.hpp"
#include "core/store/session_store.hpp"
#include "core/tools/executor.hpp"
#include "core/tools/tool.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mutex.hpp"
#include "platform/runtime/rwlock.hpp"

namespace ovrin::code {

// Capacity of the session's event broadcast.
inline constexpr std::size_t kSessionEventCapacity = 256;

// The cancellation handle of the operation now running, if any.
struct CancelSlot {
  rt::AsyncMutex mutex;
  std::optional<rt::CancellationToken> token;  // guarded by mutex
  RunId run = 0;  // whose token it is; guarded by mutex

  // Puts the token of `run` in the slot, releasing (not cancelling) the one it held.
  rt::Task<void> put(RunId run_id, rt::CancellationToken cancel);
  // Empties the slot if it still holds the token of `run`; a later run's token stays.
  rt::Task<void> release(RunId run_id);
  // A copy of the token in the slot.
  rt::Task<std::optional<rt::CancellationToken>> current();
};

class Agent;

class Session {
 public:
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends the connections of the session's own MCP servers (in the background).
  ~Session();

  // The configuration every run of the session starts from.
  const AgentConfig& config() const { return config_; }
  const ToolContext& tool_context() const { return tool_context_; }
  const std::filesystem::path& workspace() const { return workspace_; }
  const std::string& session_id() const { return session_id_; }
  // The model of later runs: set-up's, or the last one a "/model" switch resolved.
  std::string model_name() const;
  // Why requested features are missing: a line for each facility set-up had to leave out (the
  // memory store, the lane queue, the session store, the harness); absent when none.
  const std::optional<std::string>& init_warning() const { return init_warning_; }
  LlmClientHandle llm_client() const { return client_slot_->get(); }
  const std::shared_ptr<ToolExecutor>& tool_executor() const { return tool_executor_; }
  const std::shared_ptr<HookEngine>& hook_engine() const { return hook_engine_; }
  // The host's hook executor; absent: runs use hook_engine().
  const HookExecutorHandle& hook_executor() const { return hook_executor_; }
  // What runs, their sub-agents and Skill child runs fire: the session's hooks, then the host's
  // executor.
  HookExecutorHandle run_hooks() const;
  // The agent's global manager, or the options' own one, or a new empty one (null while the
  // core has no MCP client).
  const McpManagerHandle& mcp_manager() const { return mcp_manager_; }
  // The session-level servers' manager, owned by this session; null without one.
  const McpManagerHandle& session_mcp_manager() const { return session_mcp_manager_; }
  const std::shared_ptr<CancelSlot>& cancel_slot() const { return cancel_slot_; }
  const std::shared_ptr<ActiveTools>& active_tools() const { return active_tools_; }
  const SessionLaneQueueHandle& lane_queue() const { return lane_queue_; }
  const AgentMemoryHandle& memory() const { return memory_; }
  const SessionStoreHandle& session_store() const { return session_store_; }
  bool auto_save() const { return auto_save_; }
  // Set while the session fires its due scheduled prompts.
  std::atomic<bool>& firing_scheduled() { return firing_scheduled_; }

  // --- Slash commands and scheduled prompts ---

  const CronSchedulerHandle& scheduler() const { return scheduler_; }
  // Keeps the scheduler's ticker from the session's first send or stream on (it starts with
  // the first task when none is scheduled yet).
  void start_scheduler();
  // What a command sees now: the tools the next run offers, the history length, the totals.
  CommandContext command_context() const;
  // Replaces a command of that name, built-ins included.
  void register_command(SlashCommandHandle command) const;
  std::vector<CommandInfo> list_commands() const;

  // A new receiver of the session's events (those sent after the call).
  rt::broadcast::Receiver<AgentEvent> subscribe_events() const;

  // A copy of the conversation.
  std::vector<Message> history() const;
  void replace_history(std::vector<Message> messages);

  // --- Prompt runs: send, stream, attachments, cancel, save ---

  // The loop of one run: a copy of config() whose hook executor is hook_executor() (else
  // hook_engine()) and whose tool definitions are those registered now, with the session's
  // tool context copied and its client, executor and lane queue shared.
  AgentLoop build_agent_loop() const;

  // Runs one prompt to its end. Without `history` the run continues the session's conversation,
  // which the run's then replaces (saved when auto-save is on); with it the session's
  // conversation is neither read nor changed. Sends and sends with attachments run one at a
  // time, in arrival order, so overlapping sends keep every exchange. cancel() reaches the
  // running send. Errors: the run's, as Internal; nothing of the conversation changes then.
  rt::Task<Result<AgentResult, CodeError>> send(
      std::string prompt, std::optional<std::vector<Message>> history = std::nullopt);

  // Starts one prompt and returns at once with its events: exactly the run's, and when the run
  // fails or is cancelled without having sent an error event, one error event with the failure
  // last. The conversation is not changed and nothing is saved. Streams are not serialised;
  // cancel() reaches the stream started last, and wakes its run even when nobody reads.
  rt::Task<Result<SessionStream, CodeError>> stream(
      std::string prompt, std::optional<std::vector<Message>> history = std::nullopt);

  // A prompt with images: one user message of a base64 image block per attachment (in order)
  // and the prompt's text block, run as it is (no planning, no session id, a token of its own
  // that cancel() does not reach). History, saving and serialising as for send().
  rt::Task<Result<AgentResult, CodeError>> send_with_attachments(
      std::string prompt, std::vector<Attachment> attachments,
      std::optional<std::vector<Message>> history = std::nullopt);
  // The streamed form; the conversation is not changed.
  rt::Task<SessionStream> stream_with_attachments(
      std::string prompt, std::vector<Attachment> attachments,
      std::optional<std::vector<Message>> history = std::nullopt);

  // Cancels the token of the send or stream started last while it runs; false when none runs.
  rt::Task<bool> cancel();

  // Writes the session's snapshot to its store; without a store, does nothing. The snapshot
  // carries the conversation, the tool names, the totals of the runs so far and the session's
  // creation time. Errors: the store's, as Internal; also when a store was configured but could
  // not be made, so that nothing seems saved that was not.
  rt::Task<Result<void, CodeError>> save();

  // The token usage and cost of every run that finished, streamed ones included.
  TokenUsage total_usage() const { return totals_->usage(); }
  double total_cost() const { return totals_->cost(); }
  // Whole seconds since the Unix epoch.
  int64_t created_at() const { return created_at_; }

  // --- Side questions, direct tool calls, the lane queue, live MCP servers, hooks ---

  // One model call about a copy of the conversation, with the session's runtime state (tools
  // in flight, waiting confirmations, queue load, external tasks, open tasks) as background.
  // Leaves the session as it was. Errors: Session "btw: question cannot be empty" (checked
  // before anything else); Llm "btw: ephemeral LLM call failed: {}".
  rt::Task<Result<BtwResult, CodeError>> btw(std::string question) const;

  // One tool run by the host without the model, through the executor's guard and workspace
  // boundary, its output masked by the security provider. A tool that reports failure is no
  // error: its text is returned. Executor errors are Internal.
  rt::Task<Result<std::string, CodeError>> read_file(std::string path) const;
  // In the session's own tool context.
  rt::Task<Result<std::string, CodeError>> bash(std::string command) const;
  // The output's non-empty lines.
  rt::Task<Result<std::vector<std::string>, CodeError>> glob(std::string pattern) const;
  rt::Task<Result<std::string, CodeError>> grep(std::string pattern) const;
  // Any registered tool; an unknown name is a result ("Unknown tool: {}", exit code 1).
  rt::Task<Result<DirectToolResult, CodeError>> tool(std::string name, json::Value args) const;

  // The lane queue. Without one: the submissions fail with kNoQueueConfigured (their commands
  // dropped unrun), completion gives false, the listings are empty and the metrics absent.
  rt::Task<void> set_lane_handler(SessionLane lane, LaneHandlerConfig config) const;
  // A refused command's error comes through its receiver, never as the call's error.
  rt::Task<Result<CommandReceiver, GeneralError>> submit(
      SessionLane lane, std::unique_ptr<SessionCommand> command) const;
  // One receiver per command, in order; an empty batch touches nothing.
  rt::Task<Result<std::vector<CommandReceiver>, GeneralError>> submit_batch(
      SessionLane lane, std::vector<std::unique_ptr<SessionCommand>> commands) const;
  // True when a pending external task of that id was found and given the result.
  rt::Task<bool> complete_external_task(std::string task_id, ExternalTaskResult result) const;
  rt::Task<std::vector<ExternalTask>> pending_external_tasks() const;
  rt::Task<SessionQueueStats> queue_stats() const;
  rt::Task<std::optional<MetricsSnapshot>> queue_metrics() const;
  rt::Task<std::vector<DeadLetter>> dead_letters() const;

  // Registers the configuration with the session's MCP manager, connects it and registers its
  // tools as "mcp__{server}__{tool}"; gives the number of tools the server offers. Error: Tool
  // (server) "Failed to connect MCP server: {}" with the connection error's own message.
  rt::Task<Result<std::size_t, CodeError>> add_mcp_server(McpServerConfig config) const;
  // Unregisters every tool named "mcp__{name}__..." and disconnects the server; an unknown
  // name is success. Error: Tool (server) "Failed to disconnect MCP server: {}".
  rt::Task<Result<void, CodeError>> remove_mcp_server(std::string name) const;
  // One entry per configuration the manager holds.
  rt::Task<std::map<std::string, McpServerStatus>> mcp_status() const;

  // Hooks on the session's engine, seen at once by runs in progress. A hook and its handler
  // are separate entries under one id: replacing either leaves the other.
  void register_hook(Hook hook) const;
  void register_hook_handler(std::string id, HookHandlerHandle handler) const;
  std::optional<Hook> unregister_hook(std::string_view id) const;
  void unregister_hook_handler(std::string_view id) const;
  // Hooks only; handlers are not counted.
  std::size_t hook_count() const;
  // The names of the tools registered now, in the registry's order.
  std::vector<std::string> tool_names() const;

  // The agent definitions the session's task tools look up, shared with them.
  const AgentRegistryHandle& agent_registry() const { return agent_registry_; }
  // Loads the definitions of one more agent directory into agent_registry(), each replacing
  // one of the same name; gives how many loaded. Blocks on the file system; never fails.
  std::size_t register_agent_dir(const std::filesystem::path& dir) const;

 private:
  friend class Agent;
  Session() = default;

  // The runtime sections of a side question; "" when nothing is going on.
  rt::Task<std::string> side_question_context() const;
  DirectTools direct_tools() const;

  AgentConfig config_;
  ToolContext tool_context_;
  std::filesystem::path workspace_;
  std::string session_id_;
  std::string model_name_;
  std::optional<std::string> init_warning_;
  // Logs `line` and adds it to init_warning_.
  void add_init_warning(std::string line);
  std::shared_ptr<ToolExecutor> tool_executor_;
  std::shared_ptr<HookEngine> hook_engine_;
  HookExecutorHandle hook_executor_;
  McpManagerHandle mcp_manager_;
  McpManagerHandle session_mcp_manager_;
  AgentRegistryHandle agent_registry_;
  // Cancelled when the session ends; background sub-agent runs stop with it.
  rt::CancellationToken ended_;
  CronSchedulerHandle scheduler_;
  std::shared_ptr<ScheduledFireReceiver> fired_;
  std::shared_ptr<CommandRegistry> commands_;
  LlmClientSlotHandle client_slot_ = std::make_shared<LlmClientSlot>();
  mutable std::mutex model_mu_;  // guards model_name_ and prices_ after set-up
  // Resolves a "provider/model" for a switch; the error is the reason shown.
  struct ResolvedModel {
    LlmClientHandle client;
    ModelCost prices;
  };
  std::function<Result<ResolvedModel, std::string>(std::string_view)> resolve_model_;
  std::shared_ptr<CancelSlot> cancel_slot_ = std::make_shared<CancelSlot>();
  std::shared_ptr<ActiveTools> active_tools_ = std::make_shared<ActiveTools>();
  mutable std::shared_mutex history_mu_;
  std::vector<Message> history_;  // guarded by history_mu_
  SessionLaneQueueHandle lane_queue_;
  AgentMemoryHandle memory_;
  SessionStoreHandle session_store_;
  // Why the configured session store is missing.
  std::optional<CodeError> session_store_error_;
  bool auto_save_ = false;
  std::atomic<bool> firing_scheduled_{false};

  // Prompt runs. run_mu_ is held by a send from its snapshot to the end of its save.
  // The end of a successful run that owns the conversation: the run's messages replace it,
  // the session is saved when auto-save is on (a failure is only logged).
  rt::Task<void> adopt_run(const AgentResult& result);
  // The reply of a slash prompt, its action carried out (a side question is left to the
  // caller); nothing for any other prompt.
  struct SlashReply {
    std::string text;
    std::optional<std::string> side_question;
  };
  rt::Task<std::optional<SlashReply>> answer_slash_command(std::string prompt);
  // Runs every fired scheduled prompt as a send of its own (not from within one).
  rt::Task<void> fire_scheduled_prompts();
  ModelCost prices() const;
  rt::AsyncMutex run_mu_;
  std::shared_ptr<RunTotals> totals_ = std::make_shared<RunTotals>();
  int64_t created_at_ = unix_seconds_now();
  ModelCost prices_{};  // of the session's model; set-up fills it when the configuration has them
};

using SessionHandle = std::shared_ptr<Session>;

}  // namespace ovrin::code
