// Path texts shared by the search tools: the display form of a found path relative to the
// workspace (compared component by component, never as a string prefix), and the check that a
// glob pattern's literal prefix stays inside the workspace. Pure text functions, apart from the
// file-system look-ups of glob_pattern_escapes; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace ovrin::code {

// The part of `path` below `base` when `path` begins with every component of `base`: "" when
// both name the same place, nullopt when `path` is not below `base`. Empty and "." components
// are skipped on both sides; ".." is compared as a name, so "/ws/../x" is "../x" below "/ws".
// The result is a view into `path`, without leading or trailing separators.
std::optional<std::string_view> relative_below(std::string_view path, std::string_view base);

// True when the glob pattern `full_pattern` (the base directory joined with the model's
// pattern, '/'-separated) can reach outside `workspace`: its literal prefix (the components
// before the first wildcard), made canonical as far as it exists, is not inside the canonical
// workspace, or a ".." follows a wildcard. `pattern` is the model's own text: when it is
// relative and has no "..", it cannot take the search above `base`, and a base that is already
// outside is left to the caller's path check.
bool glob_pattern_escapes(const std::filesystem::path& workspace, std::string_view base,
                          std::string_view pattern, std::string_view full_pattern);

}  // namespace ovrin::code
