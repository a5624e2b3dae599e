#include "core/permissions/permission.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "core/permissions/command_line.hpp"
#include "platform/fs/resolve.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

namespace fs = std::filesystem;

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  if (v == nullptr) return {};
  const std::string* s = v->get_string();
  return s != nullptr ? *s : std::string();
}

bool is_prefix_pattern(std::string_view pattern) {
  return pattern.size() > 1 && pattern.ends_with(":*");
}

// Translates a permission glob into an anchored expression.
std::string glob_to_regex(std::string_view pattern) {
  std::string re = "^";
  re.reserve(pattern.size() * 2 + 2);
  for (size_t i = 0; i < pattern.size();) {
    char c = pattern[i];
    if (c == '*') {
      if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
        re += ".*";
        i += (i + 2 < pattern.size() && pattern[i + 2] == '/') ? 3 : 2;
      } else {
        re += "[^/\\\\]*";
        ++i;
      }
      continue;
    }
    if (c == '?') {
      re += "[^/\\\\]";
    } else if (std::string_view("$()+.[\\]^{|}").find(c) != std::string_view::npos) {
      re += '\\';
      re += c;
    } else {
      re += c;
    }
    ++i;
  }
  re += '$';
  return re;
}

// A command-prefix test at a word boundary (allow rules, later words of deny rules): the command is the prefix itself or continues with a
// blank, so "ls:*" covers "ls -la" but not "lsblk".
bool prefix_at_word(std::string_view prefix, std::string_view command) {
  if (!command.starts_with(prefix)) return false;
  if (prefix.empty() || command.size() == prefix.size()) return true;
  return is_blank(prefix.back()) || is_blank(command[prefix.size()]);
}

// A pattern of permission_glob_match, its expression compiled once for many values.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern) : pattern_(pattern) {
    if (is_prefix_pattern(pattern)) return;
    RE2::Options options;
    options.set_log_errors(false);
    re_ = std::make_unique<RE2>(glob_to_regex(pattern), options);
  }

  std::string_view pattern() const { return pattern_; }

  bool matches(std::string_view value) const {
    if (!re_) return value.starts_with(pattern().substr(0, pattern_.size() - 2));
    std::string normalized(value);
    for (char& c : normalized)
      if (c == '\\') c = '/';
    if (!re_->ok()) return std::string_view(normalized).starts_with(pattern_);
    return RE2::FullMatch(normalized, *re_);
  }

  // Whether the words read from any of `starts` on match, the value normalised once. A prefix
  // must end at a word there: a later word merely beginning with "cp" ("src/cpu.c") is no cp.
  bool matches_words_from(std::string_view value, const std::vector<std::size_t>& starts) const {
    if (!re_) {
      const std::string_view prefix = pattern().substr(0, pattern_.size() - 2);
      return std::any_of(starts.begin(), starts.end(), [&](std::size_t s) {
        if (s > value.size()) return false;
        return prefix_at_word(prefix, value.substr(s));
      });
    }
    std::string normalized(value);
    for (char& c : normalized)
      if (c == '\\') c = '/';
    const std::string_view all = normalized;
    return std::any_of(starts.begin(), starts.end(), [&](std::size_t s) {
      if (s > all.size()) return false;
      if (!re_->ok()) return all.substr(s).starts_with(pattern_);
      return RE2::FullMatch(all.substr(s), *re_);
    });
  }

 private:
  std::string pattern_;
  std::unique_ptr<RE2> re_;  // none for the prefix form
};

bool bash_allow_matches(const GlobPattern& glob, std::string_view command) {
  if (has_shell_control(command)) return false;
  const std::string_view pattern = glob.pattern();
  if (is_prefix_pattern(pattern))
    return prefix_at_word(pattern.substr(0, pattern.size() - 2), command);
  return glob.matches(command);
}

// Component-wise: "/ws-other" is not inside "/ws".
bool inside(const fs::path& p, const fs::path& base) {
  auto b = base.begin();
  for (auto it = p.begin(); b != base.end(); ++it, ++b) {
    if (it == p.end() || *it != *b) return false;
  }
  return true;
}

}  // namespace

bool permission_glob_match(std::string_view pattern, std::string_view value) {
  return GlobPattern(pattern).matches(value);
}

bool permission_tool_matches(std::string_view tool_part, std::string_view tool_name) {
  if (tool_part.find_first_of("*?") != std::string_view::npos)
    return permission_glob_match(tool_part, tool_name);
  constexpr std::string_view kMcp = "mcp__";
  if (tool_part.size() >= kMcp.size() && tool_part.starts_with(kMcp) &&
      tool_name.starts_with(kMcp) && tool_name.starts_with(tool_part)) {
    // A server rule must end at the "__" that separates the server from its tool.
    std::string_view rest = tool_name.substr(tool_part.size());
    if (rest.empty() || rest.starts_with("__") || tool_part.ends_with("__")) return true;
  }
  return iequals(tool_part, tool_name);
}

std::string normalize_rule_path(std::string_view path, const fs::path& workspace) {
  if (path.empty()) return {};
  fs::path normal = fs::path(std::string(path)).lexically_normal();
  if (normal.is_absolute() && !workspace.empty()) {
    fs::path base = workspace.lexically_normal();
    if (!base.has_filename() && base.has_parent_path() && base != base.root_path())
      base = base.parent_path();
    if (inside(normal, base)) {
      fs::path rel = normal.lexically_relative(base);
      std::string s = rel.generic_string();
      if (s.size() > 1 && s.back() == '/') s.pop_back();
      return s.empty() ? std::string(".") : s;
    }
  }
  std::string s = normal.generic_string();
  // "src/" and "src" name the same directory.
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

bool has_shell_control(std::string_view command) {
  if (command.find_first_of(";&|`><\n\r") != std::string_view::npos) return true;
  return command.find("$(") != std::string_view::npos;
}

namespace {

// The key value, its path (if the tool has one) put through `path`.
template <class PathFn>
std::string key_value(std::string_view tool_name, const json::Value& args, PathFn&& path) {
  std::string lower = to_lower(tool_name);
  if (lower == "bash") return string_arg(args, "command");
  if (lower == "read" || lower == "write" || lower == "edit" || lower == "patch")
    return path(string_arg(args, "file_path"));
  if (lower == "glob") return string_arg(args, "pattern");
  if (lower == "grep") return string_arg(args, "pattern") + " " + path(string_arg(args, "path"));
  if (lower == "ls") return path(string_arg(args, "path"));
  return json::to_string(args);
}

// Where `path` really leads: joined to the workspace and walked link by link as the file tools
// open it (a missing folder is one a write makes), then normalised as a written path is. The
// written form when nothing is looked up (no workspace, a NUL byte the tools refuse anyway);
// nothing when the walk cannot tell.
std::optional<std::string> resolved_rule_path(std::string_view path, const fs::path& workspace) {
  if (path.empty() || workspace.empty() || path.find('\0') != std::string_view::npos)
    return normalize_rule_path(path, workspace);
  const fs::path given{std::string(path)};
  std::error_code ec;
  const fs::path absolute_workspace = fs::absolute(workspace, ec);
  if (ec) return std::nullopt;
  const std::optional<fs::path> real =
      ovrin::fs::resolve_links(given.is_absolute() ? given : absolute_workspace / given);
  const std::optional<fs::path> base = ovrin::fs::resolve_links(absolute_workspace);
  if (!real || !base) return std::nullopt;
  return normalize_rule_path(real->string(), *base);
}

}  // namespace

std::string permission_key_value(std::string_view tool_name, const json::Value& args,
                                 const fs::path& workspace) {
  return key_value(tool_name, args,
                   [&workspace](std::string_view p) { return normalize_rule_path(p, workspace); });
}

namespace {

// What a call's rules are tested against, each worked out at most once for all the rules of
// one check: reading the command line and resolving a path's links are not cheap.
class CallKeys {
 public:
  CallKeys(std::string_view tool_name, const json::Value& args, const fs::path& workspace)
      : tool_name_(tool_name), args_(args), workspace_(workspace) {}

  std::string_view tool_name() const { return tool_name_; }
  bool bash() const { return iequals(tool_name_, "bash"); }
  const std::string& command() {
    if (!command_) command_ = string_arg(args_, "command");
    return *command_;
  }
  const LineCommands& commands() {
    if (!commands_) commands_ = line_commands(command());
    return *commands_;
  }
  const std::string& written() {
    if (!written_) written_ = permission_key_value(tool_name_, args_, workspace_);
    return *written_;
  }
  // The key with the path as the file system resolves it; none for a tool without a path,
  // told by key_value never asking for one.
  const std::optional<std::string>& resolved() {
    if (!resolved_done_) {
      resolved_done_ = true;
      bool has_path = false;
      std::string key = key_value(tool_name_, args_, [this, &has_path](std::string_view p) {
        has_path = true;
        std::optional<std::string> real = resolved_rule_path(p, workspace_);
        if (!real) unresolved_ = true;
        return real.value_or(std::string());
      });
      if (has_path && !unresolved_) resolved_ = std::move(key);
    }
    return resolved_;
  }
  // Whether the call's path could not be resolved, so that where it leads is unknown.
  bool unresolved() {
    resolved();
    return unresolved_;
  }

 private:
  std::string_view tool_name_;
  const json::Value& args_;
  const fs::path& workspace_;
  std::optional<std::string> command_;
  std::optional<LineCommands> commands_;
  std::optional<std::string> written_;
  bool resolved_done_ = false;
  bool unresolved_ = false;
  std::optional<std::string> resolved_;
};

// A deny or ask rule on bash: the whole line or any simple command of it, peeled of its
// wrappers, or read from any of its words on, or shown by a word read as a line. A line whose
// command words cannot all be known is refused by every deny rule.
bool bash_any_matches(const GlobPattern& glob, CallKeys& keys, PermissionDecision list) {
  if (glob.matches(keys.command())) return true;
  const LineCommands& commands = keys.commands();
  if (commands.unknown && list == PermissionDecision::Deny) return true;
  return std::any_of(commands.commands.begin(), commands.commands.end(),
                     [&glob](const std::string& simple) { return glob.matches(simple); }) ||
         std::any_of(commands.words.begin(), commands.words.end(), [&glob](const CommandWords& c) {
           return glob.matches_words_from(c.text, c.starts);
         });
}

// `compiled` is the rule's argument pattern compiled beforehand, if it was.
bool rule_matches(const PermissionRule& rule, PermissionDecision list, CallKeys& keys,
                  const GlobPattern* compiled = nullptr) {
  if (!permission_tool_matches(rule.tool, keys.tool_name())) return false;
  if (!rule.argument || *rule.argument == "*") return true;
  std::optional<GlobPattern> own;
  const GlobPattern& glob = compiled ? *compiled : own.emplace(*rule.argument);
  if (keys.bash()) {
    switch (list) {
      case PermissionDecision::Allow:
        return bash_allow_matches(glob, keys.command());
      case PermissionDecision::Deny:
      case PermissionDecision::Ask:
        return bash_any_matches(glob, keys, list);
    }
  }
  // A path whose end cannot be told may be any file: every deny and ask rule of its tool holds
  // it, and no allow rule covers it.
  if (keys.unresolved()) return list != PermissionDecision::Allow;
  const bool written_matches = glob.matches(keys.written());
  const std::optional<std::string>& resolved = keys.resolved();
  if (!resolved || *resolved == keys.written()) return written_matches;
  // A link names one file and opens another: deny and ask rules see either, an allow rule must
  // cover both.
  const bool resolved_matches = glob.matches(*resolved);
  return list == PermissionDecision::Allow ? written_matches && resolved_matches
                                           : written_matches || resolved_matches;
}

}  // namespace

bool permission_rule_matches(const PermissionRule& rule, PermissionDecision list,
                             std::string_view tool_name, const json::Value& args,
                             const fs::path& workspace) {
  CallKeys keys(tool_name, args, workspace);
  return rule_matches(rule, list, keys);
}

namespace {

// `compiled` holds the argument patterns of the deny, allow and ask rules, if they were
// compiled beforehand; none for a rule that takes any argument.
PermissionDecision decide(const PermissionPolicy& policy, std::string_view tool_name,
                          const json::Value& args, const fs::path& workspace,
                          const std::vector<std::optional<GlobPattern>>* compiled) {
  if (!policy.enabled) return PermissionDecision::Allow;
  const std::pair<const std::vector<PermissionRule>*, PermissionDecision> lists[] = {
      {&policy.deny, PermissionDecision::Deny},
      {&policy.allow, PermissionDecision::Allow},
      {&policy.ask, PermissionDecision::Ask}};
  CallKeys keys(tool_name, args, workspace);
  for (std::size_t l = 0; l < std::size(lists); ++l) {
    const auto& [rules, decision] = lists[l];
    for (std::size_t r = 0; r < rules->size(); ++r) {
      const GlobPattern* glob = compiled && compiled[l][r] ? &*compiled[l][r] : nullptr;
      if (rule_matches((*rules)[r], decision, keys, glob)) return decision;
    }
  }
  return policy.default_decision;
}

}  // namespace

PermissionDecision check_permission(const PermissionPolicy& policy, std::string_view tool_name,
                                    const json::Value& args, const fs::path& workspace) {
  return decide(policy, tool_name, args, workspace, nullptr);
}

struct PolicyPermissionChecker::Compiled {
  std::vector<std::optional<GlobPattern>> lists[3];  // deny, allow, ask
};

PolicyPermissionChecker::PolicyPermissionChecker(PermissionPolicy policy, fs::path workspace)
    : policy_(std::move(policy)), workspace_(std::move(workspace)) {
  auto compiled = std::make_shared<Compiled>();
  const std::vector<PermissionRule>* lists[] = {&policy_.deny, &policy_.allow, &policy_.ask};
  for (std::size_t l = 0; l < std::size(lists); ++l) {
    for (const PermissionRule& rule : *lists[l]) {
      std::optional<GlobPattern>& glob = compiled->lists[l].emplace_back();
      if (rule.argument && *rule.argument != "*") glob.emplace(*rule.argument);
    }
  }
  compiled_ = std::move(compiled);
}

PermissionDecision PolicyPermissionChecker::check(std::string_view tool_name,
                                                  const json::Value& args) const {
  if (!compiled_) return check_permission(policy_, tool_name, args, workspace_);
  return decide(policy_, tool_name, args, workspace_, compiled_->lists);
}

PermissionCheckerHandle make_permission_checker(PermissionPolicy policy, fs::path workspace) {
  return std::make_shared<const PolicyPermissionChecker>(std::move(policy), std::move(workspace));
}

}  // namespace ovrin::code
