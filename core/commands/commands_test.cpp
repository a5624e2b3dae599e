/*
 * Tests slash-text parsing, exact-name dispatch, the built-in replies and the actions they
 * request, MCP tool grouping, the scheduler commands against a fake clock, and concurrent
 * registration. Every dispatch goes through a Fixture. The Fixture owns a fresh registry with the
 * three scheduler commands registered over the shared built-ins, plus a context that each test
 * edits before it runs commands.
 */
#include <gtest/gtest.h>

#include <thread>

#include "core/commands/builtin_commands.hpp"
#include "core/commands/command.hpp"

namespace ovrin::code {
namespace {

// Replies with its trimmed args in brackets, so a test can see exactly what dispatch passed in,
// e.g. "/help  a b " gives "[a b]".
class Echo final : public SlashCommand {
 public:
  explicit Echo(std::string name, std::string description = "echoes")
      : name_(std::move(name)), description_(std::move(description)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  CommandOutput execute(std::string_view args, const CommandContext&) const override {
    return CommandOutput::text("[" + std::string(args) + "]");
  }

 private:
  std::string name_, description_;
};

struct Fixture {
  // The scheduler reads time from this clock, so advancing it makes tasks due without waiting.
  std::shared_ptr<time::FakeClock> clock = std::make_shared<time::FakeClock>();
  CronSchedulerHandle scheduler;
  ScheduledFireReceiver fired;
  CommandRegistry registry;
  CommandContext context;

  Fixture() {
    auto made = CronScheduler::create(clock);
    scheduler = std::move(made.first);
    fired = std::move(made.second);
    for (SlashCommandHandle& c : scheduler_commands(scheduler)) registry.register_command(c);
    // Sixteen characters long, so the expected replies show the 8-character prefix "01234567".
    context.session_id = "0123456789abcdef";
    context.workspace = "/w";
    context.model = "openai/gpt-4o";
  }
  CommandOutput run(std::string_view input) {
    auto out = registry.dispatch(input, context);
    EXPECT_TRUE(out) << input;
    // An empty output lets the test continue after the failed expectation above.
    return out ? *out : CommandOutput{};
  }
};

TEST(Commands, WhatIsASlashCommand) {
  const std::vector<std::pair<std::string_view, std::optional<ParsedCommand>>> cases = {
      {"/cost", ParsedCommand{"cost", ""}},
      {"  /cost  ", ParsedCommand{"cost", ""}},
      {"/cost\tmore  text ", ParsedCommand{"cost", "more  text"}},
      {"/btw    where was it?   ", ParsedCommand{"btw", "where was it?"}},
      {"\xC2\xA0/cost", ParsedCommand{"cost", ""}},        // no-break space first
      {"/cost\xE3\x80\x80x", ParsedCommand{"cost", "x"}},  // ideographic space splits
      {"/", ParsedCommand{"", ""}},
      {"/ x", ParsedCommand{"", "x"}},
      {"cost", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"x /cost", std::nullopt},
  };
  for (const auto& [input, want] : cases) {
    EXPECT_EQ(parse_slash_command(input), want) << input;
    EXPECT_EQ(is_slash_command(input), want.has_value()) << input;
  }
}

TEST(Commands, DispatchFindsExactNames) {
  Fixture f;
  EXPECT_FALSE(f.registry.dispatch("cost", f.context));
  EXPECT_EQ(f.run("/").message, "Unknown command: /\nType /help for available commands.");
  // Lookup is case-sensitive.
  EXPECT_EQ(f.run("/COST").message, "Unknown command: /COST\nType /help for available commands.");
  EXPECT_TRUE(f.run(" /cost ").message.starts_with("Session: "));

  std::vector<std::string> names;
  for (const CommandInfo& c : f.registry.list()) names.push_back(c.name);
  // Nine built-ins plus the three scheduler commands, sorted by name.
  EXPECT_EQ(names, (std::vector<std::string>{"btw", "clear", "compact", "cost", "cron-cancel",
                                             "cron-list", "help", "history", "loop", "mcp",
                                             "model", "tools"}));

  // Registering "help" shadows the built-in of that name in this registry only.
  f.registry.register_command(std::make_shared<Echo>("help", "mine"));
  f.registry.register_command(std::make_shared<Echo>("cost-extra"));
  EXPECT_EQ(f.run("/help  a b ").message, "[a b]");
  const auto listed = f.registry.list();
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(),
                          [](const CommandInfo& c) { return c.name == "help"; }),
            1);
  // Sorted order is btw, clear, compact, cost, cost-extra, so a name sorts before the longer names
  // it is a prefix of.
  EXPECT_EQ(listed[3].name, "cost");  // a name sorts before the longer names it begins
  EXPECT_EQ(listed[4].name, "cost-extra");

  // Registries share the built-ins, not what one of them registers over them.
  Fixture other;
  EXPECT_TRUE(other.run("/help").message.starts_with("Available commands:\n"));
  EXPECT_TRUE(other.run("/cost-extra").message.starts_with("Unknown command: /cost-extra"));
}

TEST(Commands, ContextRepliesAndActions) {
  Fixture f;
  f.context.history_len = 4;
  f.context.total_tokens = 1234;
  f.context.total_cost = 1.5;
  struct Case {
    std::string_view input;
    std::string message;
    std::optional<CommandAction> action;
  };
  const std::vector<Case> cases = {
      {"/btw", "Usage: /btw <question>\nExample: /btw what file was that error in?", {}},
      {"/btw    ", "Usage: /btw <question>\nExample: /btw what file was that error in?", {}},
      {"/btw  which file?  ", "", BtwQueryAction{"which file?"}},
      {"/compact now", "Compacting context... (4 messages, 1234 tokens)", CompactAction{}},
      {"/cost", "Session: 01234567\nModel:   openai/gpt-4o\nTokens:  1234\nCost:    $1.5000", {}},
      {"/model", "Current model: openai/gpt-4o", {}},
      {"/model gpt-4o",
       "Usage: /model provider/model (e.g., /model anthropic/claude-sonnet-4-20250514)", {}},
      {"/model openai/gpt-4o", "Switching model to: openai/gpt-4o",
       SwitchModelAction{"openai/gpt-4o"}},
      {"/model openai/", "Switching model to: openai/", SwitchModelAction{"openai/"}},
      {"/clear", "Cleared 4 messages.", ClearHistoryAction{}},
      {"/history", "Messages: 4\nTokens:   1234\nSession:  01234567", {}},
      {"/tools", "No tools registered.", {}},
      {"/mcp", "No MCP servers connected.", {}},
  };
  for (const Case& c : cases) {
    const CommandOutput out = f.run(c.input);
    EXPECT_EQ(out.message, c.message) << c.input;
    EXPECT_EQ(out.action, c.action) << c.input;
  }

  f.context = CommandContext{};
  f.context.session_id = "short";
  // A session id shorter than 8 characters is shown whole.
  EXPECT_EQ(f.run("/cost").message, "Session: short\nModel:   \nTokens:  0\nCost:    $0.0000");
}

TEST(Commands, ToolsAndMcpListings) {
  Fixture f;
  f.context.tool_names = {"read", "mcp__fs__read", "bash", "mcp__fs__write", "mcp__git__log",
                          "mcp__odd", "mcp__"};
  f.context.mcp_servers = CommandContext::mcp_servers_of(f.context.tool_names);
  EXPECT_EQ(f.context.mcp_servers,
            (std::vector<std::pair<std::string, uint64_t>>{{"", 1}, {"fs", 2}, {"git", 1},
                                                           {"odd", 1}}));
  f.context.tool_names.pop_back();
  f.context.mcp_servers = CommandContext::mcp_servers_of(f.context.tool_names);
  // Builtin tools keep their input order; 6 total is read, bash and the four mcp__ names left
  // after the bare "mcp__" was dropped.
  EXPECT_EQ(f.run("/tools").message,
            "Tools: 6 total\n\nBuiltin (2):\n  • read\n  • bash\n\nMCP (4):\n  • mcp__fs__read\n"
            "  • mcp__fs__write\n  • mcp__git__log\n  • mcp__odd");
  EXPECT_EQ(f.run("/mcp").message,
            "MCP: 3 server(s), 4 tool(s)\n\n  fs (2 tools)\n    • read\n    • write\n"
            "  git (1 tools)\n    • log\n  odd (1 tools)");

  f.context.tool_names = {"mcp__fs__read"};
  // mcp_servers is left stale on purpose; the /tools reply leaves out the Builtin section when no
  // builtin tools remain.
  EXPECT_EQ(f.run("/tools").message, "Tools: 1 total\n\nMCP (1):\n  • mcp__fs__read");
}

TEST(Commands, HelpListsEveryCommand) {
  Fixture f;
  f.registry.register_command(std::make_shared<Echo>("deploy", "Ship it"));
  const std::string help = f.run("/help").message;
  EXPECT_TRUE(help.starts_with("Available commands:\n"));
  for (const CommandInfo& c : f.registry.list()) {
    EXPECT_NE(help.find(c.description), std::string::npos) << c.name;
    EXPECT_NE(help.find("/" + c.name), std::string::npos) << c.name;
  }
  // Help follows the sorted listing, so the registered /deploy appears after /btw.
  EXPECT_LT(help.find("/btw"), help.find("/deploy"));
}

TEST(Commands, SchedulerCommands) {
  Fixture f;
  EXPECT_EQ(f.run("/cron-list").message,
            "No scheduled tasks. Use /loop to schedule a recurring prompt.");
  EXPECT_TRUE(f.run("/loop").message.starts_with(
      "Usage: /loop [interval] <prompt> [every <interval>]\n\nExamples:\n"));
  EXPECT_TRUE(f.run("/loop").message.ends_with(
      "Supported units: s (seconds), m (minutes), h (hours), d (days)"));

  const std::string reply = f.run("/loop 5m").message;
  // "Scheduled [" is 11 characters, so the 8 characters after it are the task id.
  const std::string id = reply.substr(11, 8);
  // A lone "5m" is taken as the prompt and gets the 10m interval.
  EXPECT_EQ(reply, "Scheduled [" + id + "]: \"5m\" — fires every 10m");
  const std::string long_prompt(61, 'x');
  const std::string second = f.run("/loop 2h " + long_prompt).message.substr(11, 8);
  const std::string exact = f.run("/loop 1d " + std::string(60, 'y')).message.substr(11, 8);

  const std::string listing = f.run("/cron-list").message;
  EXPECT_TRUE(listing.starts_with("Scheduled tasks (3):\n")) << listing;
  EXPECT_NE(listing.find("  [" + second + "] every 2h — fires in 2h"), std::string::npos);
  // A 61-character prompt is cut to 60 characters plus an ellipsis, while the exactly-60 one below
  // is kept whole.
  EXPECT_NE(listing.find("(×0) — \"" + std::string(60, 'x') + "…\""), std::string::npos);
  EXPECT_NE(listing.find("\"" + std::string(60, 'y') + "\""), std::string::npos);
  EXPECT_NE(listing.find("  [" + exact + "] every 1d — fires in 1d"), std::string::npos);
  EXPECT_FALSE(listing.ends_with("\n"));

  // A due task shows "now".
  f.clock->advance(std::chrono::hours(100));
  EXPECT_NE(f.run("/cron-list").message.find("] every 10m — fires in now (×0) — \"5m\""),
            std::string::npos);

  EXPECT_EQ(f.run("/cron-cancel").message,
            "Usage: /cron-cancel <task-id>\nUse /cron-list to see active task IDs.");
  EXPECT_EQ(f.run("/cron-cancel nope").message,
            "No task found with ID [nope]. Use /cron-list to see active tasks.");
  EXPECT_EQ(f.run("/cron-cancel " + id).message, "Cancelled task [" + id + "]");

  // Three tasks minus the cancelled one leaves two, and 48 more reach the limit of 50, so the next
  // /loop is refused.
  for (int i = 0; i < 48; ++i) f.run("/loop check");
  EXPECT_EQ(f.run("/loop one more").message,
            "Error: maximum of 50 scheduled tasks reached; cancel one with /cron-cancel");
}

TEST(Commands, RegisteringWhileDispatchingFromManyThreads) {
  Fixture f;
  std::vector<std::thread> threads;
  for (int t = 0; t < 10; ++t) {
    threads.emplace_back([&f, t] {
      for (int i = 0; i < 50; ++i) {
        // Each thread repeatedly replaces only its own name while dispatching to it, so every
        // reply must echo that thread's own i.
        f.registry.register_command(std::make_shared<Echo>("c" + std::to_string(t)));
        auto out = f.registry.dispatch("/c" + std::to_string(t) + " " + std::to_string(i),
                                       f.context);
        ASSERT_TRUE(out);
        EXPECT_EQ(out->message, "[" + std::to_string(i) + "]");
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 12 commands from the Fixture plus the ten names c0 to c9.
  EXPECT_EQ(f.registry.list().size(), 22u);
}

}  // namespace
}  // namespace ovrin::code
