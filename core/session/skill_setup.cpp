#include "core/session/skill_setup.hpp"

#include <string>

#include "core/session/session_options.hpp"
#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {

rt::Task<void> load_skill_dir(SkillRegistryHandle registry, std::filesystem::path dir,
                              std::string_view warning) {
  auto job = [registry, dir] { return registry->load_from_dir(dir); };
  auto loaded = co_await rt::spawn_blocking(std::move(job));
  std::string error;
  if (!loaded) {
    error = loaded.error().message();
  } else if (!*loaded) {
    error = loaded->error().long_form();
  } else {
    co_return;
  }
  OVRIN_LOG(log::Level::Warn, kAgentApiLogTarget)
      .field("dir", display_path(dir))
      .field("error", error)
      .message_text(std::string(warning));
}

}  // namespace ovrin::code
