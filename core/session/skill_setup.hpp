// Loading a skill directory during agent creation and session set-up: the walk runs on the
// blocking pool, and a directory that fails to load is logged and skipped.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/skills/skill_registry.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// Loads `dir` into `registry` on the calling thread. `warning` is logged with the fields `dir`
// and `error` when the load fails. Returns one line for the session's init warning per thing
// configured and not got: a directory that is missing or failed to load, a skill file left out.
std::vector<std::string> load_skill_dir_now(SkillRegistry& registry,
                                            const std::filesystem::path& dir,
                                            std::string_view warning);

// The same on the blocking pool.
rt::Task<std::vector<std::string>> load_skill_dir(SkillRegistryHandle registry,
                                                  std::filesystem::path dir,
                                                  std::string_view warning);

}  // namespace ovrin::code
