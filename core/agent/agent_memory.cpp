#include "core/agent/agent_memory.hpp"

#include <cmath>

namespace ovrin::code {

float MemoryItem::relevance(std::chrono::system_clock::time_point now) const {
  const double age_seconds =
      std::chrono::duration<double>(now - timestamp).count();
  const double age_days = age_seconds > 0 ? age_seconds / 86400.0 : 0.0;
  return static_cast<float>(importance * 0.7 + std::exp(-age_days / 30.0) * 0.3);
}

}  // namespace ovrin::code
