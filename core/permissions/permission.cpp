#include "core/permissions/permission.hpp"

#include <re2/re2.h>

#include <array>
#include <string_view>
#include <utility>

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

// A command-prefix test for allow rules: the command is the prefix itself or continues with a
// blank, so "ls:*" covers "ls -la" but not "lsblk".
bool prefix_at_word(std::string_view prefix, std::string_view command) {
  if (!command.starts_with(prefix)) return false;
  if (prefix.empty() || command.size() == prefix.size()) return true;
  return is_blank(prefix.back()) || is_blank(command[prefix.size()]);
}

// Words that only introduce the command after them.
constexpr std::array<std::string_view, 16> kLeadingWords = {
    "!",    "if",      "then",    "else", "elif",  "do",   "while", "until",
    "time", "command", "builtin", "exec", "nohup", "sudo", "env",   "xargs"};

bool is_assignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == 0 || eq == std::string_view::npos) return false;
  for (size_t i = 0; i < eq; ++i) {
    char c = word[i];
    bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
              (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// The simple command with its leading introducer words removed one at a time; every step is a
// candidate, so a deny rule may name the wrapper ("sudo:*") or the command behind it ("rm:*").
void add_candidates(std::string_view segment, std::vector<std::string>& out) {
  segment = trim_blanks(segment);
  while (!segment.empty()) {
    out.emplace_back(segment);
    size_t end = 0;
    while (end < segment.size() && !is_blank(segment[end])) ++end;
    std::string_view word = segment.substr(0, end);
    bool introducer = is_assignment(word);
    for (std::string_view w : kLeadingWords) introducer = introducer || word == w;
    if (!introducer) break;
    segment = trim_blanks(segment.substr(end));
  }
}

bool bash_allow_matches(std::string_view pattern, std::string_view command) {
  if (has_shell_control(command)) return false;
  if (is_prefix_pattern(pattern))
    return prefix_at_word(pattern.substr(0, pattern.size() - 2), command);
  return permission_glob_match(pattern, command);
}

bool bash_any_matches(std::string_view pattern, std::string_view command) {
  if (permission_glob_match(pattern, command)) return true;
  for (const std::string& simple : simple_commands(command))
    if (permission_glob_match(pattern, simple)) return true;
  return false;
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
  if (is_prefix_pattern(pattern)) return value.starts_with(pattern.substr(0, pattern.size() - 2));
  std::string normalized(value);
  for (char& c : normalized)
    if (c == '\\') c = '/';
  RE2::Options options;
  options.set_log_errors(false);
  RE2 re(glob_to_regex(pattern), options);
  if (!re.ok()) return std::string_view(normalized).starts_with(pattern);
  return RE2::FullMatch(normalized, re);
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

std::vector<std::string> simple_commands(std::string_view command) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= command.size(); ++i) {
    bool split = i == command.size() ||
                 std::string_view(";&|`\n\r(){}").find(command[i]) != std::string_view::npos;
    if (!split) continue;
    add_candidates(command.substr(start, i - start), out);
    start = i + 1;
  }
  return out;
}

std::string permission_key_value(std::string_view tool_name, const json::Value& args,
                                 const fs::path& workspace) {
  std::string lower = to_lower(tool_name);
  if (lower == "bash") return string_arg(args, "command");
  if (lower == "read" || lower == "write" || lower == "edit" || lower == "patch")
    return normalize_rule_path(string_arg(args, "file_path"), workspace);
  if (lower == "glob") return string_arg(args, "pattern");
  if (lower == "grep")
    return string_arg(args, "pattern") + " " +
           normalize_rule_path(string_arg(args, "path"), workspace);
  if (lower == "ls") return normalize_rule_path(string_arg(args, "path"), workspace);
  return json::to_string(args);
}

bool permission_rule_matches(const PermissionRule& rule, PermissionDecision list,
                             std::string_view tool_name, const json::Value& args,
                             const fs::path& workspace) {
  if (!permission_tool_matches(rule.tool, tool_name)) return false;
  if (!rule.argument || *rule.argument == "*") return true;
  const std::string& pattern = *rule.argument;
  if (iequals(tool_name, "bash")) {
    std::string command = string_arg(args, "command");
    switch (list) {
      case PermissionDecision::Allow:
        return bash_allow_matches(pattern, command);
      case PermissionDecision::Deny:
      case PermissionDecision::Ask:
        return bash_any_matches(pattern, command);
    }
  }
  return permission_glob_match(pattern, permission_key_value(tool_name, args, workspace));
}

PermissionDecision check_permission(const PermissionPolicy& policy, std::string_view tool_name,
                                    const json::Value& args, const fs::path& workspace) {
  if (!policy.enabled) return PermissionDecision::Allow;
  const std::pair<const std::vector<PermissionRule>*, PermissionDecision> lists[] = {
      {&policy.deny, PermissionDecision::Deny},
      {&policy.allow, PermissionDecision::Allow},
      {&policy.ask, PermissionDecision::Ask}};
  for (const auto& [rules, decision] : lists) {
    for (const PermissionRule& rule : *rules)
      if (permission_rule_matches(rule, decision, tool_name, args, workspace)) return decision;
  }
  return policy.default_decision;
}

PolicyPermissionChecker::PolicyPermissionChecker(PermissionPolicy policy, fs::path workspace)
    : policy_(std::move(policy)), workspace_(std::move(workspace)) {}

PermissionDecision PolicyPermissionChecker::check(std::string_view tool_name,
                                                  const json::Value& args) const {
  return check_permission(policy_, tool_name, args, workspace_);
}

PermissionCheckerHandle make_permission_checker(PermissionPolicy policy, fs::path workspace) {
  return std::make_shared<const PolicyPermissionChecker>(std::move(policy), std::move(workspace));
}

}  // namespace ovrin::code
