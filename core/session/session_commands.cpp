// Slash commands and scheduled prompts of a session: the command context, dispatch (on the
// blocking pool, since a command may be a Python handler), the actions a command asks for, the
// scheduler's ticker and the firing of due prompts after a successful send.
#include <fmt/format.h>

#include "core/agent/context_compaction.hpp"
#include "core/session/session.hpp"
#include "core/session/session_options.hpp"
#include "platform/base/overloaded.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

// Locked because a "/model" switch in answer_slash_command rewrites model_name_ while other
// threads may be reading it.
std::string Session::model_name() const {
  std::lock_guard lock(model_mu_);
  return model_name_;
}

// model_mu_ is held by the switch while it writes model_name_ and prices_ together, so this read
// is consistent with that write.
ModelCost Session::prices() const {
  std::lock_guard lock(model_mu_);
  return prices_;
}

void Session::start_scheduler() {
  // The ticker holds it weakly; a later call does nothing.
  if (scheduler_) scheduler_->start_ticker();
}

// Each value is read under its own lock at its own moment, so the snapshot is not taken atomically
// across model, history and totals.
CommandContext Session::command_context() const {
  CommandContext ctx;
  ctx.session_id = session_id_;
  ctx.workspace = display_path(workspace_);
  ctx.model = model_name();
  ctx.tool_names = tool_names();
  ctx.mcp_servers = CommandContext::mcp_servers_of(ctx.tool_names);
  {
    std::shared_lock lock(history_mu_);
    ctx.history_len = history_.size();
  }
  ctx.total_tokens = total_usage().total_tokens;
  ctx.total_cost = total_cost();
  return ctx;
}

void Session::register_command(SlashCommandHandle command) const {
  if (commands_) commands_->register_command(std::move(command));
}

std::vector<CommandInfo> Session::list_commands() const {
  return commands_ ? commands_->list() : std::vector<CommandInfo>{};
}

// Returns nothing when there is no registry or the prompt is no slash command, or when dispatch
// yields nothing, so that the caller runs the prompt as usual. A dispatch error becomes the
// reply's text, not an error. Dispatch runs on the blocking pool with copies of the registry
// handle, prompt and context.
rt::Task<std::optional<Session::SlashReply>> Session::answer_slash_command(std::string prompt) {
  if (!commands_ || !is_slash_command(prompt)) co_return std::nullopt;
  std::shared_ptr<const CommandRegistry> commands = commands_;
  CommandContext ctx = command_context();
  auto job = [commands, prompt, ctx = std::move(ctx)] { return commands->dispatch(prompt, ctx); };
  auto dispatched = co_await rt::spawn_blocking(std::move(job));
  if (!dispatched) co_return SlashReply{"Command error: " + dispatched.error().message(), {}};
  if (!*dispatched) co_return std::nullopt;
  CommandOutput output = std::move(**dispatched);
  SlashReply reply{std::move(output.message), std::nullopt};
  if (!output.action) co_return reply;

  CommandAction action = std::move(*output.action);
  // A side question returns before run_mu_ is taken, so it does not wait behind running sends; the
  // caller asks it.
  if (auto* btw_query = std::get_if<BtwQueryAction>(&action)) {
    reply.side_question = std::move(btw_query->question);
    co_return reply;
  }
  // The conversation changes only between sends.
  rt::AsyncMutex::Guard turn = co_await run_mu_.lock();
  // Every action below runs under run_mu_, so the conversation never changes in the middle of a
  // send.
  if (std::holds_alternative<ClearHistoryAction>(action)) {
    replace_history({});
  } else if (std::holds_alternative<CompactAction>(action)) {
    std::vector<Message> messages = history();
    LlmClientHandle client = llm_client();
    auto compacted = co_await compact_messages(messages, session_id_, *client);
    // A failed compaction keeps the history and replaces the reply text; an empty result leaves
    // the history and the command's own message as they were.
    if (!compacted) {
      reply.text = "Failed to compact context: " + compacted.error().long_form();
    } else if (*compacted) {
      replace_history(std::move(**compacted));
    }
  } else if (auto* swap = std::get_if<SwitchModelAction>(&action)) {
    // Without a resolver, the switch fails with the reason "no model resolution".
    auto resolved = resolve_model_ ? resolve_model_(swap->model)
                                   : Result<ResolvedModel, std::string>(
                                         unexpected(std::string("no model resolution")));
    if (!resolved) {
      reply.text = fmt::format("Failed to switch model to {}: {}", swap->model, resolved.error());
    } else {
      // The client is swapped first, then the name and prices are written under model_mu_.
      client_slot_->set(std::move(resolved->client));
      std::lock_guard lock(model_mu_);
      model_name_ = swap->model;
      prices_ = resolved->prices;
    }
  }
  co_return reply;
}

rt::Task<void> Session::fire_scheduled_prompts() {
  // exchange(true) makes this non-reentrant: the nested send() calls below finish successfully and
  // could fire again, but they find the flag set and return at once. Prompts that fire during the
  // loop wait for the next successful send.
  if (!fired_ || firing_scheduled_.exchange(true)) co_return;
  for (ScheduledFire& fire : fired_->drain()) {
    OVRIN_LOG(log::Level::Debug, kAgentApiLogTarget)
        .field("task_id", fire.task_id)
        .message("Firing scheduled cron task");
    auto sent = co_await send(std::move(fire.prompt));
    // A failed prompt is only logged, and the remaining ones still run.
    if (!sent) {
      OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
          .field("task_id", fire.task_id)
          .message("Scheduled task failed: {}", sent.error().to_string());
    }
  }
  firing_scheduled_.store(false);
}

}  // namespace ovrin::code
