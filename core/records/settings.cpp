/*
 * Name lookups for lanes and decisions through their JSON enum descriptions, the tool-to-lane
 * table, permission rule parsing and the policy builders that store parsed rules.
 */
#include "core/records/settings.hpp"

#include <array>
#include <utility>

namespace ovrin::code {

std::string_view session_lane_name(SessionLane lane) {
  return ovrin::json::Codec<SessionLane>::desc().name_of(lane);
}

// Names are compared exactly and with case against eight names; anything else, the empty name
// included, goes to Execute.
SessionLane session_lane_for_tool(std::string_view tool_name) {
  static constexpr std::array<std::string_view, 8> kQueryTools = {
      "ls", "read", "glob", "grep", "search", "web_fetch", "list_files", "web_search"};
  for (std::string_view t : kQueryTools) {
    if (t == tool_name) return SessionLane::Query;
  }
  return SessionLane::Execute;
}

std::string_view permission_decision_name(PermissionDecision d) {
  return ovrin::json::Codec<PermissionDecision>::desc().name_of(d);
}

PermissionRule PermissionRule::parse(std::string rule) {
  PermissionRule r;
  size_t open = rule.find('(');
  // An empty rule has no "(", so back() runs only on non-empty text.
  if (open != std::string::npos && rule.back() == ')') {
    r.tool = rule.substr(0, open);
    // Both parentheses are dropped: for "Bash(ls:*)" open is 4 and size is 10, giving substr(5,
    // 4), which is "ls:*".
    r.argument = rule.substr(open + 1, rule.size() - open - 2);
  } else {
    r.tool = rule;
  }
  r.rule = std::move(rule);
  return r;
}

PermissionPolicy PermissionPolicy::permissive() {
  PermissionPolicy p;
  p.default_decision = PermissionDecision::Allow;
  return p;
}

PermissionPolicy& PermissionPolicy::with_deny(std::string rule) & {
  deny.push_back(PermissionRule::parse(std::move(rule)));
  return *this;
}

PermissionPolicy&& PermissionPolicy::with_deny(std::string rule) && {
  deny.push_back(PermissionRule::parse(std::move(rule)));
  return std::move(*this);
}

namespace detail {

// Either form yields the rule text, moved out of the variant.
std::string RuleRepr::take() && {
  if (auto* s = std::get_if<std::string>(this)) return std::move(*s);
  return std::move(std::get<RuleObject>(*this).rule);
}

}  // namespace detail

}  // namespace ovrin::code
