/*
 * Parses slash text, derives MCP server counts from tool names, and runs a registry in which each
 * registry's own registered commands shadow one process-wide, immutable table of built-ins.
 * Dispatch goes parse, then find, then list, then execute. The registry's mutex is held only while
 * copying handles out of or into its map. Every command method, including name, description, usage
 * and execute, runs after the lock is released.
 */
#include <fmt/format.h>

#include <algorithm>

#include "core/commands/builtin_commands.hpp"
#include "core/commands/command.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

std::vector<std::pair<std::string, uint64_t>> CommandContext::mcp_servers_of(
    const std::vector<std::string>& tool_names) {
  constexpr std::string_view kPrefix = "mcp__";
  // A std::map keeps servers sorted by name, so the result comes out sorted, e.g. {"", "fs",
  // "git", "odd"}.
  std::map<std::string, uint64_t, std::less<>> counts;
  for (std::string_view name : tool_names) {
    if (name.size() <= 4 || !name.starts_with(kPrefix)) continue;
    std::string_view rest = name.substr(kPrefix.size());
    // "mcp__fs__read" leaves "fs__read", which is cut at the "__" to "fs"; "mcp__odd" has no
    // separator and stays "odd"; a bare "mcp__" is counted under the empty name.
    const std::size_t sep = rest.find("__");
    if (sep != std::string_view::npos) rest = rest.substr(0, sep);
    ++counts[std::string(rest)];
  }
  return {counts.begin(), counts.end()};
}

bool is_slash_command(std::string_view text) { return text::trim_start(text).starts_with('/'); }

std::optional<ParsedCommand> parse_slash_command(std::string_view input) {
  // Both ends are trimmed, but only whitespace may precede the slash, so "x /cost" is no command.
  std::string_view s = text::trim(input);
  if (!s.starts_with('/')) return std::nullopt;
  s.remove_prefix(1);
  // "/" yields the name "" with empty args, and "/ x" yields the name "" with args "x"; both later
  // get the unknown-command reply.
  if (auto split = text::split_at_first_whitespace(s))
    return ParsedCommand{std::string(split->first), std::string(text::trim(split->second))};
  return ParsedCommand{std::string(s), ""};
}

CommandOutput unknown_command_output(std::string_view name) {
  return CommandOutput::text(
      fmt::format("Unknown command: /{}\nType /help for available commands.", name));
}

const std::shared_ptr<const CommandRegistry::CommandMap>&
CommandRegistry::shared_builtin_commands() {
  // Built once on first use and then shared by every registry; insert_or_assign means a later
  // built-in with a repeated name wins.
  static const std::shared_ptr<const CommandMap> table = [] {
    auto map = std::make_shared<CommandMap>();
    for (SlashCommandHandle& c : context_commands()) {
      std::string name = c->name();
      map->insert_or_assign(std::move(name), std::move(c));
    }
    return std::shared_ptr<const CommandMap>(std::move(map));
  }();
  return table;
}

CommandRegistry::CommandRegistry() : builtins_(shared_builtin_commands()) {}

void CommandRegistry::register_command(SlashCommandHandle command) {
  if (!command) return;
  std::string name = command->name();
  SlashCommandHandle replaced;
  {
    std::lock_guard lock(mu_);
    // try_emplace inserts a new name; on a collision the old handle is swapped out, so it is
    // destroyed only after the lock is dropped.
    auto [it, inserted] = commands_.try_emplace(std::move(name), command);
    if (!inserted) replaced = std::exchange(it->second, std::move(command));
  }
  // `replaced` is released here, outside the lock: a Python handler's release takes its lock.
}

SlashCommandHandle CommandRegistry::find(std::string_view name) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = commands_.find(name); it != commands_.end()) return it->second;
  }
  // builtins_ is immutable, so it is read without the lock; registered entries are checked first
  // and shadow a built-in of the same name.
  auto it = builtins_->find(name);
  return it == builtins_->end() ? nullptr : it->second;
}

std::vector<CommandInfo> CommandRegistry::list() const {
  std::vector<SlashCommandHandle> commands;
  {
    std::lock_guard lock(mu_);
    for (const auto& [name, command] : commands_) commands.push_back(command);
    // A built-in shadowed by a registered command is skipped, so each name appears once.
    for (const auto& [name, command] : *builtins_)
      if (!commands_.contains(name)) commands.push_back(command);
  }
  std::vector<CommandInfo> out;
  out.reserve(commands.size());
  for (const SlashCommandHandle& c : commands) out.push_back({c->name(), c->description(), c->usage()});
  // By the registered name: a command's own name() is read once, at registration.
  std::stable_sort(out.begin(), out.end(),
                   [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; });
  return out;
}

std::optional<CommandOutput> CommandRegistry::dispatch(std::string_view input,
                                                       CommandContext context) const {
  std::optional<ParsedCommand> parsed = parse_slash_command(input);
  if (!parsed) return std::nullopt;
  SlashCommandHandle command = find(parsed->name);
  if (!command) return unknown_command_output(parsed->name);
  // context is a copy, so filling commands leaves the caller's context unchanged; the listing
  // reflects registrations made up to this call.
  context.commands = list();
  return command->execute(parsed->args, context);
}

}  // namespace ovrin::code
