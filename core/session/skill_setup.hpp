// Loading a skill directory during agent creation and session set-up: the walk runs on the
// blocking pool, and a directory that fails to load is logged and skipped.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/skills/skill_registry.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// `warning` is logged with the fields `dir` and `error` when the load fails.
rt::Task<void> load_skill_dir(SkillRegistryHandle registry, std::filesystem::path dir,
                              std::string_view warning);

}  // namespace ovrin::code
