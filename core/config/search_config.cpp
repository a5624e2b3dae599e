#include "core/config/search_config.hpp"

namespace ovrin::code {

std::string SearchConfig::default_engines() const {
  if (engine.empty()) return std::string(kDefaultSearchEngines);
  std::string out;
  for (const auto& entry : engine) {
    if (!out.empty()) out += ',';
    out += entry.first;
  }
  return out;
}

bool SearchConfig::engine_enabled(std::string_view name) const {
  auto it = engine.find(std::string(name));
  return it == engine.end() || it->second.enabled;
}

}  // namespace ovrin::code
