/*
 * Runs one sub-agent task. It looks up the agent definition, builds a fresh tool executor and
 * agent loop that borrow the parent session's guards, and runs the loop under a cancellation token
 * taken from the calling run or from the session. When the caller has a session broadcaster or a
 * live run stream, a SubagentStart goes out first and a spawned forwarder relays the loop's events
 * through a bounded channel. The forwarder is joined before SubagentEnd is sent, so the end
 * follows every relayed event. The result holds the loop's text, or "Task failed: " plus the error
 * message.
 */
#include "core/session/subagent_launcher.hpp"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/agent/agent_loop.hpp"
#include "core/permissions/permission.hpp"
#include "core/session/session.hpp"
#include "core/tools/executor.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

namespace {

// Events of a sub-agent's loop pass to the parent's channel as they come.
constexpr std::size_t kForwardCapacity = 100;

// Where one sub-agent's events go: the session's channel as they are, and the stream of the
// run that called the tool, while that run lasts, with the sub-agent's own events as progress
// of its task, so that none of them (its end above all) passes for the run's.
struct SubagentReports {
  // Gets each event of the sub-agent unchanged, including its own start and end.
  std::optional<rt::broadcast::Sender<AgentEvent>> session;
  // Held weakly, so the sub-agent does not keep the calling run's stream alive; once that run
  // drops its sender, the lock fails and later events for the run are skipped.
  std::weak_ptr<const rt::mpsc::Sender<AgentEvent>> run;
  std::string task_id;
  std::string session_id;

  // When this is false, run_subagent sends no start or end, spawns no forwarder and gives the loop
  // no event channel.
  bool any() const { return session || !run.expired(); }

  // The send result is ignored, and the co_await can wait while the bounded channel is full.
  rt::Task<void> to_run(AgentEvent event) const {
    std::shared_ptr<const rt::mpsc::Sender<AgentEvent>> tx = run.lock();
    if (tx) (void)co_await tx->send(std::move(event));
  }
  // The sub-agent's start and end, which name it.
  rt::Task<void> lifecycle(AgentEvent event) const {
    if (session) session->send(event);
    co_await to_run(std::move(event));
  }
  // Checks expiry before converting to JSON so no conversion is done for a run that is gone; a
  // failed conversion still sends progress, with an empty value.
  rt::Task<void> inner(AgentEvent event) const {
    if (session) session->send(event);
    if (run.expired()) co_return;
    Result<json::Value, json::Error> value = to_json_value(event);
    AgentEvent progress = agent_events::SubagentProgress{
        task_id, session_id, std::string(event.tag()), value ? std::move(*value) : json::Value()};
    co_await to_run(std::move(progress));
  }
};

// Ends only when recv fails, which needs every sender of the channel gone; the join before
// SubagentEnd depends on this.
rt::Task<void> forward_events(rt::mpsc::Receiver<AgentEvent> events, SubagentReports reports) {
  for (;;) {
    Result<AgentEvent, rt::RecvError> next = co_await events.recv();
    if (!next) co_return;
    co_await reports.inner(std::move(*next));
  }
}

// A policy with neither deny nor allow entries installs no guard policy at all.
bool has_rules(const PermissionPolicy& policy) {
  return !policy.deny.empty() || !policy.allow.empty();
}

}  // namespace

SubagentLauncher::SubagentLauncher(std::string workspace, AgentRegistryHandle registry,
                                   LlmClientHandle llm, std::vector<McpManagerHandle> mcp_managers,
                                   std::weak_ptr<const Session> parent,
                                   rt::CancellationToken session_ended)
    : workspace_(std::move(workspace)),
      registry_(std::move(registry)),
      llm_(std::move(llm)),
      mcp_managers_(std::move(mcp_managers)),
      parent_(std::move(parent)),
      session_ended_(std::move(session_ended)) {}

bool SubagentLauncher::knows_agent(std::string_view agent) const {
  return registry_->get(agent).has_value();
}

rt::Task<Result<TaskResult, GeneralError>> SubagentLauncher::run_subagent(
    TaskParams params, ToolContext parent) const {
  // Example lengths: "task-" plus a 36-character UUID gives a 41-character id, and the session id
  // adds the "subagent-" prefix.
  const std::string task_id = "task-" + uuid_v4();
  const std::string session_id = "subagent-" + task_id;
  std::optional<AgentDefinition> definition = registry_->get(params.agent);
  // An unknown agent fails before any event is sent, so no SubagentStart is ever left without its
  // end.
  if (!definition) {
    co_return unexpected(GeneralError(fmt::format("Unknown agent type: '{}'", params.agent)));
  }
  // Copied by value into the forwarder as well, so both hold the same weak run sender.
  const SubagentReports reports{parent.event_broadcaster, parent.run_events, task_id, session_id};
  const bool reported = reports.any();
  if (reported) {
    AgentEvent start = agent_events::SubagentStart{
        task_id, session_id, parent.session_id.value_or(""), params.agent, params.description};
    co_await reports.lifecycle(std::move(start));
  }

  // The parent's guards; a session already gone leaves the sub-agent none to borrow, so its
  // calls need a confirmation nobody can give.
  AgentConfig config;
  ToolExecutorOptions executor_options;
  // If the parent session is gone, the config keeps its defaults: no checker, confirmation manager
  // or hooks.
  if (std::shared_ptr<const Session> session = parent_.lock()) {
    const AgentConfig& base = session->config();
    config.permission_checker = base.permission_checker;
    config.confirmation_manager = base.confirmation_manager;
    config.security_provider = base.security_provider;
    config.hook_executor = session->run_hooks();
    // The redactor keeps its own copy of the security handle, so it stays usable for as long as
    // the executor lives.
    if (SecurityProviderHandle security = base.security_provider) {
      executor_options.redactor = [security](std::string_view text) {
        return security->sanitize_output(text);
      };
    }
  }
  // The definition's policy is checked relative to the workspace, on top of the parent's checker.
  if (has_rules(definition->permissions)) {
    executor_options.guard_policy =
        make_permission_checker(definition->permissions, std::filesystem::path(workspace_));
  }
  std::shared_ptr<ToolExecutor> executor =
      ToolExecutor::create(workspace_, std::move(executor_options));
  ToolRegistry& registry = *executor->registry();
  for (const McpManagerHandle& manager : mcp_managers_) {
    McpServerTools listed = co_await manager->get_all_tools();
    // Tools are grouped by server, in server-name order, so each wrap_tools call gets all of that
    // server's tools at once.
    std::map<std::string, std::vector<McpTool>> by_server;
    for (auto& [server, tool] : listed) by_server[server].push_back(std::move(tool));
    for (auto& [server, tools] : by_server) {
      for (ToolHandle& tool : manager->wrap_tools(server, std::move(tools)))
        registry.register_tool(std::move(tool));
    }
  }
  if (parent.sandbox) registry.set_sandbox(parent.sandbox);

  // A snapshot of the definitions taken after every registration; a tool registered later would
  // not be offered to the model.
  config.tools = registry.definitions();
  config.cancel_ends_tool_calls = true;
  config.prompt_slots.extra = definition->prompt;
  // Precedence: the call's max_steps, then the definition's, then kDefaultSubagentSteps; for
  // example, no call value and a definition value of 5 gives 5 rounds.
  config.max_tool_rounds = params.max_steps ? static_cast<uint64_t>(*params.max_steps)
                                            : definition->max_steps.value_or(kDefaultSubagentSteps);

  ToolContext context = ToolContext::create(workspace_);
  context.session_id = session_id;
  context.sandbox = parent.sandbox;
  context.command_env = parent.command_env;
  AgentLoop loop(std::move(config), std::move(context), llm_, executor);

  // A foreground run ends with the calling run; a background one (no token) with the session.
  rt::CancellationToken cancel = parent.cancel ? parent.cancel->child() : session_ended_.child();
  std::optional<AgentEventSender> loop_events;
  rt::JoinHandle<void> forwarder;
  if (reported) {
    auto [tx, rx] = rt::mpsc::channel<AgentEvent>(kForwardCapacity);
    loop_events.emplace(std::move(tx));
    forwarder = rt::spawn(forward_events(std::move(rx), reports));
  }
  // Starts from empty history; loop_events is moved in, so the loop holds the only sender the
  // forwarder waits on.
  Result<AgentResult, GeneralError> ran = co_await loop.execute_with_planning(
      {}, params.prompt, session_id, std::move(loop_events), cancel);
  TaskResult result;
  result.session_id = session_id;
  result.agent = params.agent;
  result.task_id = task_id;
  result.success = ran.has_value();
  result.output = ran ? std::move(ran->text) : "Task failed: " + ran.error().message();
  if (reported) {
    // Every forwarded event goes before the end.
    if (forwarder.valid()) (void)co_await forwarder.join();
    AgentEvent end = agent_events::SubagentEnd{task_id, session_id, params.agent, result.output,
                                               result.success};
    co_await reports.lifecycle(std::move(end));
  }
  co_return result;
}

}  // namespace ovrin::code
