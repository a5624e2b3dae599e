// Test helpers of the configuration tests: a fixed fake environment. Header-only; each test
// builds its own.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/config/environment.hpp"

namespace ovrin::code::config_testing {

// The variables of the map and nothing else.
inline EnvLookup fake_env(std::map<std::string, std::string> vars = {}) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

}  // namespace ovrin::code::config_testing
