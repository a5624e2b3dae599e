// The conditions that narrow a hook to some events of its kind: one tool, a path glob, a shell
// command expression, one session, a skill glob. Plain value; matching is pure and may run on
// any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/hooks/hook_event.hpp"

namespace ovrin::code {

// Every key that is present must accept the event; an absent key places no condition.
struct HookMatcher {
  std::optional<std::string> tool;             // exact tool name of a tool event
  std::optional<std::string> path_pattern;     // glob for "file_path", else "path"
  std::optional<std::string> command_pattern;  // expression searched in a bash "command"
  std::optional<std::string> session_id;       // exact; skill events count as ""
  std::optional<std::string> skill;            // glob for a skill event's skill name

  bool matches(const HookEvent& event) const;

  bool operator==(const HookMatcher&) const = default;
};

// The hook path glob: backslashes in the value become slashes; "*x" without a slash is a suffix
// test; otherwise "." is literal, "**/" any run of whole directories (or none), "**" anything,
// "*" anything but a slash, and every other character keeps its regular-expression meaning. A
// pattern that does not compile must equal the value. Case-sensitive.
bool hook_glob_match(std::string_view pattern, std::string_view value);

}  // namespace ovrin::code
