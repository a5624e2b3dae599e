// Slash commands: texts beginning with "/" that a session answers without a model call. The
// command interface, the context a command reads, its output and the action it may ask of the
// session, and the registry that parses and dispatches. Commands are synchronous and never
// fail: a failure is reply text. The registry has its own lock, held only to find or change
// entries, never while a command runs, so a command may use the registry of its own session.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/commands/command_info.hpp"

namespace ovrin::code {

// What the session is asked to do besides showing the message.
struct CompactAction {
  bool operator==(const CompactAction&) const = default;
};
struct ClearHistoryAction {
  bool operator==(const ClearHistoryAction&) const = default;
};
struct SwitchModelAction {
  std::string model;  // "provider/model"
  bool operator==(const SwitchModelAction&) const = default;
};
struct BtwQueryAction {
  std::string question;  // answered as a side question; the answer is the reply
  bool operator==(const BtwQueryAction&) const = default;
};
using CommandAction = std::variant<CompactAction, ClearHistoryAction, SwitchModelAction,
                                   BtwQueryAction>;

struct CommandOutput {
  std::string message;
  std::optional<CommandAction> action;

  static CommandOutput text(std::string message) { return {std::move(message), std::nullopt}; }
  bool operator==(const CommandOutput&) const = default;
};

// What the session hands a command; read only.
struct CommandContext {
  std::string session_id;
  std::string workspace;
  std::string model;
  std::vector<std::string> tool_names;  // what the next run offers, in order
  // Per MCP server with tools: name and tool count, by name.
  std::vector<std::pair<std::string, uint64_t>> mcp_servers;
  uint64_t history_len = 0;
  uint64_t total_tokens = 0;
  double total_cost = 0.0;
  // Every registered command, by name; the registry fills it at dispatch.
  std::vector<CommandInfo> commands;

  // The servers of "mcp__{server}__{tool}" names (the whole rest when there is no second "__").
  static std::vector<std::pair<std::string, uint64_t>> mcp_servers_of(
      const std::vector<std::string>& tool_names);
};

class SlashCommand {
 public:
  virtual ~SlashCommand() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  virtual std::optional<std::string> usage() const { return std::nullopt; }
  // `args` arrive trimmed.
  virtual CommandOutput execute(std::string_view args, const CommandContext& context) const = 0;
};

using SlashCommandHandle = std::shared_ptr<const SlashCommand>;

// True when the text, leading White_Space removed, begins with "/".
bool is_slash_command(std::string_view text);

// A slash text split into its command name and its trimmed arguments; nothing when the text is
// no slash command.
struct ParsedCommand {
  std::string name;
  std::string args;
  bool operator==(const ParsedCommand&) const = default;
};
std::optional<ParsedCommand> parse_slash_command(std::string_view text);

// "Unknown command: /{}\nType /help for available commands."
CommandOutput unknown_command_output(std::string_view name);

class CommandRegistry {
 public:
  // The nine built-ins that need no session state: help, btw, compact, cost, model, clear,
  // history, tools, mcp; one table for all registries, under what each registers.
  CommandRegistry();

  // Under the command's name, replacing (and releasing) one of that name. Null is ignored.
  void register_command(SlashCommandHandle command);
  SlashCommandHandle find(std::string_view name) const;
  // Sorted by name.
  std::vector<CommandInfo> list() const;

  // The named command run with `context` (its `commands` filled), outside the lock; the
  // unknown-command reply for a name not registered; nothing for a text that is no slash
  // command.
  std::optional<CommandOutput> dispatch(std::string_view input, CommandContext context) const;

 private:
  using CommandMap = std::map<std::string, SlashCommandHandle, std::less<>>;
  static const std::shared_ptr<const CommandMap>& shared_builtin_commands();

  std::shared_ptr<const CommandMap> builtins_;
  mutable std::mutex mu_;
  CommandMap commands_;  // registered ones, over the built-ins; guarded by mu_
};

}  // namespace ovrin::code
