/*
 * Defines the built-in slash commands. Each derives from Simple, which holds the fixed name,
 * description and optional usage, and implements execute. execute reads the CommandContext and
 * returns a CommandOutput: text to show, sometimes paired with an action for the caller to carry
 * out, such as clearing history or switching model. context_commands returns fresh instances of
 * the commands that only read the context. scheduler_commands returns the three that work through
 * a cron scheduler handle.
 */
#include "core/commands/builtin_commands.hpp"

#include <fmt/format.h>

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// Keeps at most the first 8 characters of the id, counted as characters rather than bytes.
std::string short_id(std::string_view id) { return std::string(text::truncate_to_chars(id, 8)); }

// Drops trailing white space; used to remove the last newline of the built-up listings.
std::string trim_end_copy(const std::string& s) { return std::string(text::trim_end(s)); }

// A command with fixed texts; subclasses give execute.
class Simple : public SlashCommand {
 public:
  Simple(std::string_view name, std::string_view description,
         std::optional<std::string_view> usage = std::nullopt)
      : name_(name), description_(description) {
    // Without a usage argument, usage() returns nullopt.
    if (usage) usage_ = std::string(*usage);
  }
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  std::optional<std::string> usage() const override { return usage_; }

 private:
  std::string name_;
  std::string description_;
  std::optional<std::string> usage_;
};

class HelpCommand final : public Simple {
 public:
  HelpCommand() : Simple("help", "List available commands") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    std::string out = "Available commands:\n";
    for (const CommandInfo& c : ctx.commands) {
      // Commands with a usage are shown by that usage minus its first character, trimmed, so /btw
      // <question> becomes btw <question>. Others are shown by name, and the listing follows the
      // order of ctx.commands.
      out += fmt::format("\n  /{} — {}", c.usage ? text::trim(c.usage->substr(1)) : c.name,
                         c.description);
    }
    return CommandOutput::text(std::move(out));
  }
};

class BtwCommand final : public Simple {
 public:
  BtwCommand()
      : Simple("btw", "Ask a side question without affecting conversation history",
               "/btw <question>") {}
  CommandOutput execute(std::string_view args, const CommandContext&) const override {
    const std::string_view question = text::trim(args);
    // Blank or white-space-only arguments give the usage text and no action.
    if (question.empty())
      return CommandOutput::text("Usage: /btw <question>\nExample: /btw what file was that error in?");
    // Returns empty text with the trimmed question; the caller handling BtwQueryAction runs the
    // side query.
    return {"", BtwQueryAction{std::string(question)}};
  }
};

class CompactCommand final : public Simple {
 public:
  CompactCommand() : Simple("compact", "Manually trigger context compaction") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    // Only announces; the compaction itself is done by whoever handles CompactAction.
    return {fmt::format("Compacting context... ({} messages, {} tokens)", ctx.history_len,
                        ctx.total_tokens),
            CompactAction{}};
  }
};

class CostCommand final : public Simple {
 public:
  CostCommand() : Simple("cost", "Show token usage and estimated cost") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    // The cost is shown with four decimals, e.g. 0.0123, and the session id is cut to 8
    // characters.
    return CommandOutput::text(fmt::format("Session: {}\nModel:   {}\nTokens:  {}\nCost:    ${:.4f}",
                                           short_id(ctx.session_id), ctx.model, ctx.total_tokens,
                                           ctx.total_cost));
  }
};

class ModelCommand final : public Simple {
 public:
  ModelCommand() : Simple("model", "Show or switch the current model", "/model [provider/model]") {}
  CommandOutput execute(std::string_view args, const CommandContext& ctx) const override {
    // args is used untrimmed here: only an empty string shows the current model, and any text
    // without a slash gets the usage.
    if (args.empty()) return CommandOutput::text("Current model: " + ctx.model);
    if (args.find('/') == std::string_view::npos) {
      return CommandOutput::text(
          "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)");
    }
    // The switch is left to the SwitchModelAction handler, with args passed as given.
    return {"Switching model to: " + std::string(args), SwitchModelAction{std::string(args)}};
  }
};

class ClearCommand final : public Simple {
 public:
  ClearCommand() : Simple("clear", "Clear conversation history") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    // The count is the history length before clearing; the ClearHistoryAction handler does the
    // clearing.
    return {fmt::format("Cleared {} messages.", ctx.history_len), ClearHistoryAction{}};
  }
};

class HistoryCommand final : public Simple {
 public:
  HistoryCommand() : Simple("history", "Show conversation stats") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    return CommandOutput::text(fmt::format("Messages: {}\nTokens:   {}\nSession:  {}",
                                           ctx.history_len, ctx.total_tokens,
                                           short_id(ctx.session_id)));
  }
};

class ToolsCommand final : public Simple {
 public:
  ToolsCommand() : Simple("tools", "List registered tools") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    if (ctx.tool_names.empty()) return CommandOutput::text("No tools registered.");
    std::vector<std::string_view> builtin, mcp;
    // Names starting with mcp__ go to the MCP group and all others to Builtin, each in the order
    // of ctx.tool_names.
    for (const std::string& n : ctx.tool_names) (n.starts_with("mcp__") ? mcp : builtin).push_back(n);
    std::string out = fmt::format("Tools: {} total\n", ctx.tool_names.size());
    const auto group = [&out](std::string_view title, const std::vector<std::string_view>& names) {
      // An empty group prints no heading.
      if (names.empty()) return;
      out += fmt::format("\n{} ({}):\n", title, names.size());
      for (std::string_view n : names) out += fmt::format("  • {}\n", n);
    };
    group("Builtin", builtin);
    group("MCP", mcp);
    // Trimming removes the newline after the last bullet.
    return CommandOutput::text(trim_end_copy(out));
  }
};

class McpCommand final : public Simple {
 public:
  McpCommand() : Simple("mcp", "List connected MCP servers and their tools") {}
  CommandOutput execute(std::string_view, const CommandContext& ctx) const override {
    if (ctx.mcp_servers.empty()) return CommandOutput::text("No MCP servers connected.");
    uint64_t total = 0;
    // The total sums the per-server counts from the context, not the names matched below.
    for (const auto& [server, count] : ctx.mcp_servers) total += count;
    std::string out = fmt::format("MCP: {} server(s), {} tool(s)\n", ctx.mcp_servers.size(), total);
    for (const auto& [server, count] : ctx.mcp_servers) {
      out += fmt::format("\n  {} ({} tools)", server, count);
      // The prefix ends in a double underscore, so server git does not claim mcp__github__ tools.
      // Matched names are shown without the prefix, e.g. mcp__git__status as status.
      const std::string prefix = "mcp__" + server + "__";
      for (const std::string& n : ctx.tool_names) {
        if (n.starts_with(prefix)) out += fmt::format("\n    • {}", n.substr(prefix.size()));
      }
    }
    return CommandOutput::text(std::move(out));
  }
};

class LoopCommand final : public Simple {
 public:
  explicit LoopCommand(CronSchedulerHandle scheduler)
      : Simple("loop", "Schedule a recurring prompt at a given interval",
               "/loop [interval] <prompt> [every <interval>]"),
        scheduler_(std::move(scheduler)) {}
  CommandOutput execute(std::string_view args, const CommandContext&) const override {
    const std::string_view text = text::trim(args);
    if (text.empty()) {
      return CommandOutput::text(
          "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n"
          "  /loop 5m check the deployment status\n  /loop monitor memory usage every 2h\n"
          "  /loop check the build   (defaults to every 10m)\n\n"
          "Supported units: s (seconds), m (minutes), h (hours), d (days)");
    }
    // parse_loop_args splits the trimmed text into an interval and a prompt; the reply shows the
    // interval through format_interval.
    auto [interval, prompt] = parse_loop_args(text);
    auto id = scheduler_->schedule(prompt, interval, true);
    // A scheduling failure is reported as text carrying the scheduler's error message.
    if (!id) return CommandOutput::text("Error: " + id.error());
    return CommandOutput::text(fmt::format("Scheduled [{}]: \"{}\" — fires every {}", *id, prompt,
                                           format_interval(interval)));
  }

 private:
  CronSchedulerHandle scheduler_;
};

class CronListCommand final : public Simple {
 public:
  explicit CronListCommand(CronSchedulerHandle scheduler)
      : Simple("cron-list", "List all scheduled recurring prompts"),
        scheduler_(std::move(scheduler)) {}
  CommandOutput execute(std::string_view, const CommandContext&) const override {
    const std::vector<ScheduledTaskInfo> tasks = scheduler_->list();
    if (tasks.empty())
      return CommandOutput::text("No scheduled tasks. Use /loop to schedule a recurring prompt.");
    std::string out = fmt::format("Scheduled tasks ({}):\n", tasks.size());
    for (const ScheduledTaskInfo& t : tasks) {
      // The preview is cut to 60 bytes and marked with … only when something was cut.
      std::string preview(text::truncate_to_bytes(t.prompt, 60));
      if (preview.size() < t.prompt.size()) preview += "…";
      out += fmt::format("  [{}] {} — fires in {} (×{}) — \"{}\"\n", t.id,
                         t.recurring ? "every " + format_interval(t.interval_secs) : "once",
                         format_interval(t.next_fire_in_secs), t.fire_count, preview);
    }
    return CommandOutput::text(trim_end_copy(out));
  }

 private:
  CronSchedulerHandle scheduler_;
};

class CronCancelCommand final : public Simple {
 public:
  explicit CronCancelCommand(CronSchedulerHandle scheduler)
      : Simple("cron-cancel", "Cancel a scheduled task by ID", "/cron-cancel <task-id>"),
        scheduler_(std::move(scheduler)) {}
  CommandOutput execute(std::string_view args, const CommandContext&) const override {
    // The id is trimmed, and a blank id gives the usage instead of calling the scheduler.
    const std::string_view id = text::trim(args);
    if (id.empty()) {
      return CommandOutput::text(
          "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
    }
    // cancel's boolean result decides which of the two replies is given.
    if (scheduler_->cancel(id)) return CommandOutput::text(fmt::format("Cancelled task [{}]", id));
    return CommandOutput::text(
        fmt::format("No task found with ID [{}]. Use /cron-list to see active tasks.", id));
  }

 private:
  CronSchedulerHandle scheduler_;
};

}  // namespace

std::vector<SlashCommandHandle> context_commands() {
  // Nine commands, newly made on each call.
  return {std::make_shared<HelpCommand>(),    std::make_shared<BtwCommand>(),
          std::make_shared<CompactCommand>(), std::make_shared<CostCommand>(),
          std::make_shared<ModelCommand>(),   std::make_shared<ClearCommand>(),
          std::make_shared<HistoryCommand>(), std::make_shared<ToolsCommand>(),
          std::make_shared<McpCommand>()};
}

std::vector<SlashCommandHandle> scheduler_commands(const CronSchedulerHandle& scheduler) {
  // All three hold copies of the same scheduler handle.
  return {std::make_shared<LoopCommand>(scheduler), std::make_shared<CronListCommand>(scheduler),
          std::make_shared<CronCancelCommand>(scheduler)};
}

}  // namespace ovrin::code
