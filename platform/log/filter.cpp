/*
 * Parses a filter spec into one directive per target and decides whether an event passes.
 * Directives are sorted longest target first, so the first one whose target matches the event's is
 * the most specific and decides alone.
 */
#include "platform/log/filter.hpp"

#include <algorithm>

#include "platform/text/unicode.hpp"

namespace ovrin::log {
namespace {

bool target_matches(std::string_view directive, std::string_view target) {
  // An empty target is the default and matches every event target.
  if (directive.empty()) return true;
  if (target.size() < directive.size() || target.substr(0, directive.size()) != directive) {
    return false;
  }
  // The prefix must end at the target's end or just before "::", so "a::b" matches "a::b::c" but
  // not "a::bc".
  return target.size() == directive.size() || target.substr(directive.size()).starts_with("::");
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN";
    case Level::Info:
      return "INFO";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
  }
  return "TRACE";
}

std::optional<Level> parse_level(std::string_view text) {
  std::string t = text::to_ascii_lower(text::trim(text));
  if (t == "error") return Level::Error;
  if (t == "warn" || t == "warning") return Level::Warn;
  if (t == "info") return Level::Info;
  if (t == "debug") return Level::Debug;
  if (t == "trace") return Level::Trace;
  return std::nullopt;
}

Filter Filter::parse(std::string_view spec) {
  Filter f;
  while (!spec.empty()) {
    std::size_t comma = spec.find(',');
    std::string_view item = text::trim(spec.substr(0, comma));
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    if (item.empty()) continue;

    std::size_t eq = item.find('=');
    std::string_view target = eq == std::string_view::npos ? item : text::trim(item.substr(0, eq));
    std::string_view level_text = eq == std::string_view::npos ? "" : item.substr(eq + 1);
    int level;
    if (eq == std::string_view::npos) {
      // A lone word is either a level for everything or a target at every level.
      if (auto l = parse_level(item)) {
        target = "";
        level = static_cast<int>(*l);
      } else if (text::to_ascii_lower(item) == "off") {
        target = "";
        level = 0;
      } else {
        // A bare target with no level passes every level up to Trace.
        level = static_cast<int>(Level::Trace);
      }
    } else if (auto l = parse_level(level_text)) {
      level = static_cast<int>(*l);
    } else if (text::to_ascii_lower(text::trim(level_text)) == "off") {
      level = 0;
    } else {
      // An unrecognised level after '=' drops the whole directive.
      continue;
    }
    // A later directive for the same target replaces the earlier one.
    auto same = std::find_if(f.directives_.begin(), f.directives_.end(),
                             [&](const Directive& d) { return d.target == target; });
    if (same != f.directives_.end()) {
      same->level = level;
    } else {
      f.directives_.push_back({std::string(target), level});
    }
  }
  // stable_sort keeps equal-length targets in parse order; duplicates were merged above, so no two
  // directives share a target.
  std::stable_sort(
      f.directives_.begin(), f.directives_.end(),
      [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  // Level numbers grow toward less severe, so the maximum is the most verbose level any directive
  // allows; it stays 0 when every directive is off.
  for (const auto& d : f.directives_) f.max_level_ = std::max(f.max_level_, d.level);
  return f;
}

bool Filter::enabled(Level level, std::string_view target) const {
  for (const auto& d : directives_) {
    // Only the first match counts, so a more specific "off" (level 0) blocks events that a shorter
    // directive would allow.
    if (target_matches(d.target, target)) return static_cast<int>(level) <= d.level;
  }
  // Without a default directive, a target that no directive names logs nothing.
  return false;
}

}  // namespace ovrin::log
