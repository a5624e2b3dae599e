// Levels and the filter that decides which events are written, parsed from the OVRIN_LOG
// syntax: comma-separated directives, each a level ("debug"), a target and a level
// ("ovrin_code_core::agent=trace") or a bare target (all levels). A Filter is an immutable
// value once parsed; safe to share between threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovrin::log {

// Ordered from most to least severe; an event passes when its level is at or above the
// filter's level for its target.
enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view level_name(Level level);
// Case-insensitive "error" ... "trace"; nothing for other text.
std::optional<Level> parse_level(std::string_view text);

class Filter {
 public:
  // Logs nothing.
  Filter() = default;
  // Unknown levels and malformed directives are skipped; "off" silences a target.
  static Filter parse(std::string_view spec);

  // The most specific directive wins: the one with the longest target that equals the event's
  // target or is a prefix of it ending at a "::" boundary; a directive without a target
  // applies to everything else.
  bool enabled(Level level, std::string_view target) const;
  // The least severe level any target may log at; 0 when everything is off.
  int max_level() const { return max_level_; }

 private:
  struct Directive {
    std::string target;  // empty: the default
    int level;           // 0 = off
  };
  std::vector<Directive> directives_;  // longest target first
  int max_level_ = 0;
};

}  // namespace ovrin::log
