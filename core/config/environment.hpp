// The environment variables that configuration loading reads (env() calls, HOME), behind a seam
// so that tests give their own. The process lookup reads the live environment and is safe from
// any thread while nothing changes the environment.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ovrin::code {

// The bytes of a variable, or nothing when it is not set. Callers decide what to do with a
// value that is not UTF-8.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::optional<std::string> process_env(std::string_view name);

// A lookup backed by process_env().
EnvLookup process_environment();

}  // namespace ovrin::code
