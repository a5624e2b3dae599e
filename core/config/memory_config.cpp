#include "core/config/memory_config.hpp"

#include "platform/json/messages.hpp"

namespace ovrin::code {

std::optional<std::string> MemoryConfig::check() const {
  if (prune_interval_secs != 0) return std::nullopt;
  return json::invalid_value("integer `0`", "pruneIntervalSecs of at least 1 second");
}

}  // namespace ovrin::code
