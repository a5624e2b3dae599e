/*
 * Builds the bash -c command and computes a child's environment. It first copies the base entries,
 * unless the command clears the environment, keeping the first entry of each name. It then applies
 * the command's set and remove changes in order.
 */
#include "platform/proc/command.hpp"

#include <algorithm>
#include <string_view>

namespace ovrin::proc {

Command Command::shell(std::string script) { return Command("bash", {"-c", std::move(script)}); }

std::vector<std::string> child_environment(const Command& command, const char* const* base) {
  std::vector<std::string> entries;
  auto find = [&entries](std::string_view name) {
    return std::find_if(entries.begin(), entries.end(), [name](const std::string& e) {
      // An entry matches only if '=' follows the name directly, so PATH does not match PATHX=1.
      return e.size() > name.size() && e[name.size()] == '=' && e.starts_with(name);
    });
  };
  if (!command.clear_env && base != nullptr) {
    for (const char* const* p = base; *p != nullptr; ++p) {
      std::string_view entry(*p);
      std::size_t eq = entry.find('=');
      // An entry without '=' names nothing a child could read.
      if (eq == std::string_view::npos || eq == 0) continue;
      // A later entry with the same name is skipped, so the first one wins.
      if (find(entry.substr(0, eq)) == entries.end()) entries.emplace_back(entry);
    }
  }
  for (const auto& [name, value] : command.env) {
    auto it = find(name);
    if (!value) {
      // A nullopt value removes the name; if the name is absent, nothing happens.
      if (it != entries.end()) entries.erase(it);
    } else if (it != entries.end()) {
      *it = name + "=" + *value;
    } else {
      entries.push_back(name + "=" + *value);
    }
  }
  return entries;
}

}  // namespace ovrin::proc
