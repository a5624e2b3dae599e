/*
 * Decides whether a hook's matcher accepts an event. HookMatcher::matches checks each present key
 * in turn and returns false at the first one that rejects. Path keys go to path_accepts, command
 * keys to command_accepts, and path and skill keys to hook_glob_match, which rewrites a glob into
 * an anchored RE2 expression. Expressions are compiled on every call with error logging off. A
 * pattern that fails to compile falls back to plain text comparison.
 */
#include "core/hooks/hook_matcher.hpp"

#include <re2/re2.h>

#include "platform/text/template.hpp"

namespace ovrin::code {
namespace {

// Bad user patterns are expected and are handled by each caller's fallback, so RE2's own error
// logging is turned off.
RE2::Options quiet_options() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

bool path_accepts(const std::string& pattern, const HookEvent& event) {
  const json::Value* args = event.tool_args();
  if (args == nullptr) return false;
  // "path" is read only when "file_path" is absent. A non-string file_path therefore rejects the
  // event even when a string "path" is also present.
  const json::Value* path = args->get("file_path");
  if (path == nullptr) path = args->get("path");
  if (path == nullptr || !path->is_string()) return false;
  return hook_glob_match(pattern, path->as_string());
}

bool command_accepts(const std::string& pattern, const HookEvent& event) {
  const std::string* tool = event.tool_name();
  if (tool == nullptr || (*tool != "Bash" && *tool != "bash")) return false;
  const json::Value* command = event.tool_args()->get("command");
  if (command == nullptr || !command->is_string()) return false;
  // An expression that fails to compile, such as "rm ((", is searched for as a literal substring.
  // A valid one may match anywhere in the command unless it is anchored.
  RE2 re(pattern, quiet_options());
  if (!re.ok()) return command->as_string().find(pattern) != std::string::npos;
  return RE2::PartialMatch(command->as_string(), re);
}

}  // namespace

bool hook_glob_match(std::string_view pattern, std::string_view value) {
  std::string normalized(value);
  for (char& c : normalized)
    if (c == '\\') c = '/';
  // A pattern like "*.rs" takes this branch and only tests the ending, at any depth. "**" also
  // lands here, so it matches only values that end in a literal "*".
  if (!pattern.empty() && pattern.front() == '*' && pattern.find('/') == std::string_view::npos)
    return std::string_view(normalized).ends_with(pattern.substr(1));

  std::string re_text(pattern);
  text::replace_all(re_text, ".", "\\.");
  text::replace_all(re_text, "**/", "__DOUBLE_STAR_SLASH__");
  text::replace_all(re_text, "**", "__DOUBLE_STAR__");
  text::replace_all(re_text, "*", "[^/]*");
  text::replace_all(re_text, "__DOUBLE_STAR_SLASH__", "(?:.*/)?");
  text::replace_all(re_text, "__DOUBLE_STAR__", ".*");
  RE2 re("^" + re_text + "$", quiet_options());
  if (!re.ok()) return normalized == pattern;
  return RE2::FullMatch(normalized, re);
}

bool HookMatcher::matches(const HookEvent& event) const {
  if (session_id && event.session_id() != *session_id) return false;
  if (tool) {
    const std::string* name = event.tool_name();
    if (name == nullptr || *name != *tool) return false;
  }
  if (path_pattern && !path_accepts(*path_pattern, event)) return false;
  if (command_pattern && !command_accepts(*command_pattern, event)) return false;
  if (skill) {
    const std::string* name = event.skill_name();
    if (name == nullptr || !hook_glob_match(*skill, *name)) return false;
  }
  return true;
}

}  // namespace ovrin::code
