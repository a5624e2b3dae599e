// Permission decisions for tool calls: the checker interface that the executor and the turn loop
// hold, the rule and pattern tests, and the checker built from a PermissionPolicy record
// (core/records/settings.hpp). Nothing here changes anything (path rules only look up links);
// checkers are immutable once built and are shared between threads without locks.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/settings.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// Decides whether one tool call is allowed, denied or needs confirmation.
class PermissionChecker {
 public:
  virtual ~PermissionChecker() = default;
  virtual PermissionDecision check(std::string_view tool_name, const json::Value& args) const = 0;
};

using PermissionCheckerHandle = std::shared_ptr<const PermissionChecker>;

// The pattern test of tool parts and argument patterns. "prefix:*" is a prefix test on the raw
// value; anything else is a glob ("**" any run, "*" and "?" never cross a slash) matched against
// the value with backslashes turned into slashes. Case-sensitive.
bool permission_glob_match(std::string_view pattern, std::string_view value);

// Whether the tool part of `rule` names `tool_name`: a glob when it holds "*" or "?"; an MCP
// server prefix ("mcp__fs" covers "mcp__fs__read", not "mcp__fsx__read"); else equal ignoring
// ASCII case.
bool permission_tool_matches(std::string_view tool_part, std::string_view tool_name);

// Whether `rule` matches the call. `list` is the list the rule sits in, because shell command
// lines are judged differently: an allow rule only covers a line free of shell control syntax
// whose command starts with the prefix at a word boundary, while a deny or ask rule matches when
// any simple command of the line matches, with its wrappers peeled and its command word
// unquoted and cut to its base name, or read from any of its words on, or shown by a word read
// as a line (line_commands); a deny rule also matches a line whose
// command words cannot all be known before it runs. File paths are compared in their normalised
// form, relative to `workspace` when they lie inside it (an empty workspace leaves absolute
// paths absolute), both as written and as the file system resolves them, link by link as the
// file tools open them (the one query of the file system here): a deny or ask rule matches
// either, an allow rule must match both. A path that cannot be resolved (a loop of links, a
// folder that may not be searched) is matched by every deny and ask rule of its tool and by no
// allow rule.
bool permission_rule_matches(const PermissionRule& rule, PermissionDecision list,
                             std::string_view tool_name, const json::Value& args,
                             const std::filesystem::path& workspace = {});

// The policy's answer: Allow when disabled; else the first matching deny rule, then allow rule,
// then ask rule; else the default decision.
PermissionDecision check_permission(const PermissionPolicy& policy, std::string_view tool_name,
                                    const json::Value& args,
                                    const std::filesystem::path& workspace = {});

// --- Helpers of the matching, exposed for their tests and for other gates ---

// The text an argument pattern is tested against, chosen by the lower-cased tool name: bash
// "command"; read, write, edit, patch "file_path" (normalised); ls "path" (normalised); glob
// "pattern"; grep "pattern" + " " + "path" (normalised); any other tool the compact JSON of the
// arguments. A missing or non-text argument is the empty text.
std::string permission_key_value(std::string_view tool_name, const json::Value& args,
                                 const std::filesystem::path& workspace = {});

// ".." resolved, "." components removed, and an absolute path inside `workspace` made relative
// to it ("." for the workspace itself). Lexical only; empty stays empty.
std::string normalize_rule_path(std::string_view path, const std::filesystem::path& workspace);

// True when the command line holds shell control syntax: ; & | ` $( > < or a line break.
bool has_shell_control(std::string_view command);

// A PermissionChecker answering from one policy, with file paths judged relative to a
// workspace. Its rules' patterns are compiled once, as it is built.
class PolicyPermissionChecker final : public PermissionChecker {
 public:
  explicit PolicyPermissionChecker(PermissionPolicy policy, std::filesystem::path workspace = {});

  PermissionDecision check(std::string_view tool_name, const json::Value& args) const override;

  const PermissionPolicy& policy() const noexcept { return policy_; }
  const std::filesystem::path& workspace() const noexcept { return workspace_; }

 private:
  struct Compiled;  // the rules' patterns, compiled once

  PermissionPolicy policy_;
  std::filesystem::path workspace_;
  std::shared_ptr<const Compiled> compiled_;  // none only in a checker moved from
};

// A shared checker over `policy` (for example PermissionPolicy::permissive()).
PermissionCheckerHandle make_permission_checker(PermissionPolicy policy,
                                                std::filesystem::path workspace = {});

}  // namespace ovrin::code
