// One registered slash command as the command registry lists it.
#pragma once

#include <optional>
#include <string>

namespace ovrin::code {

struct CommandInfo {
  std::string name;
  std::string description;
  std::optional<std::string> usage;

  bool operator==(const CommandInfo&) const = default;
};

}  // namespace ovrin::code
