/*
 * Loads a skill directory into a registry and turns each problem into one line for the session's
 * init warnings. load_skill_dir_now does the work on the calling thread. load_skill_dir runs that
 * same work through spawn_blocking and adds a line of its own when the blocking job itself fails.
 */
#include "core/session/skill_setup.hpp"

#include <string>
#include <system_error>

#include "core/session/session_options.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

std::vector<std::string> load_skill_dir_now(SkillRegistry& registry,
                                            const std::filesystem::path& dir,
                                            std::string_view warning) {
  std::vector<std::string> lines;
  const std::string shown = display_path(dir);
  // The registry loads a path that cannot be examined as an empty directory, without a word.
  std::error_code ec;
  // Checked first so that a missing path is reported instead of loading silently as empty. The
  // error_code overload does not throw, and an error from it is reported as not found too.
  if (!std::filesystem::exists(dir, ec)) {
    lines.push_back("Skill directory not found: " + shown);
    return lines;
  }
  std::vector<std::string> dropped;
  // Files listed in dropped are reported whether or not the load as a whole succeeded.
  auto loaded = registry.load_from_dir(dir, &dropped);
  if (!loaded) {
    const std::string error = loaded.error().long_form();
    OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
        .field("dir", shown)
        .field("error", error)
        .message_text(std::string(warning));
    lines.push_back("Failed to load skill directory " + shown + ": " + error);
  }
  for (const std::string& file : dropped) lines.push_back("Skipped skill file " + file);
  return lines;
}

rt::Task<std::vector<std::string>> load_skill_dir(SkillRegistryHandle registry,
                                                  std::filesystem::path dir,
                                                  std::string_view warning) {
  // The view is copied into an owned string because the job runs on another thread and the
  // caller's buffer may not outlive the co_await.
  std::string text(warning);
  auto job = [registry, dir, text] { return load_skill_dir_now(*registry, dir, text); };
  auto loaded = co_await rt::spawn_blocking(std::move(job));
  // When the job itself fails, the only line returned is this one.
  if (!loaded) {
    const std::string error = loaded.error().message();
    OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
        .field("dir", display_path(dir))
        .field("error", error)
        .message_text(text);
    co_return std::vector<std::string>{"Failed to load skill directory " + display_path(dir) +
                                       ": " + error};
  }
  co_return std::move(*loaded);
}

}  // namespace ovrin::code
