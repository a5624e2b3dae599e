// The `search` section of the configuration: the web search time-out, the engine health
// policy and the settings of each engine by name.
// Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/schema.hpp"

namespace ovrin::code {

// The engines a search uses when neither the call nor the configuration names any.
inline constexpr std::string_view kDefaultSearchEngines = "ddg,wiki";

struct SearchEngineConfig {
  bool enabled = true;  // false: left out of searches
  double weight = 1.0;
  std::optional<uint64_t> timeout;  // seconds

  bool operator==(const SearchEngineConfig&) const = default;

  // The time-out has no default in the array form: [enabled, weight] is refused.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SearchEngineConfig;
    return record<C>("SearchEngineConfig", field("enabled", &C::enabled).with_default(),
                     field("weight", &C::weight).with_default(), field("timeout", &C::timeout));
  }
};

struct SearchHealthConfig {
  uint32_t max_failures = 3;     // failures before an engine is suspended
  uint64_t suspend_seconds = 60;

  bool operator==(const SearchHealthConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SearchHealthConfig;
    return record<C>("SearchHealthConfig",
                     field("maxFailures", &C::max_failures).with_default(),
                     field("suspendSeconds", &C::suspend_seconds).with_default());
  }
};

struct SearchConfig {
  uint64_t timeout = 10;  // seconds
  std::optional<SearchHealthConfig> health;
  std::map<std::string, SearchEngineConfig> engine;  // keyed by engine name

  bool operator==(const SearchConfig&) const = default;

  // The engines of a call that names none: the names of all entries joined with "," in byte
  // order (a disabled one is skipped by name when the call is made), or kDefaultSearchEngines
  // when the section lists no engine (a section without engines must not leave the search with
  // nothing to ask).
  std::string default_engines() const;
  // False only for a configured engine whose entry is disabled.
  bool engine_enabled(std::string_view name) const;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = SearchConfig;
    return record<C>("SearchConfig", field("timeout", &C::timeout).with_default(),
                     field("health", &C::health).with_default(),
                     field("engine", &C::engine).with_default());
  }
};

}  // namespace ovrin::code
