/*
 * Lowers a lane's priority number in stages as the time left in its window shrinks.
 */
#include "lane/boost.hpp"

#include <algorithm>
#include <chrono>

namespace ovrin::lane {

PriorityBoost PriorityBoost::default_stages(time::Duration window) {
  const double w = time::to_secs_f64(window);
  PriorityBoost boost(window);
  const struct {
    double share;
    uint8_t boost;
  } table[] = {{0.75, 1}, {0.5, 2}, {0.25, 3}, {0.1, 4}};
  // For a 100-second window, the stages fall at 75, 50, 25 and 10 seconds left.
  for (const auto& row : table) boost.add_stage({time::from_secs_f64(row.share * w), row.boost});
  return boost;
}

PriorityBoost& PriorityBoost::add_stage(BoostStage stage) {
  stages_.push_back(stage);
  std::stable_sort(stages_.begin(), stages_.end(),
                   [](const BoostStage& a, const BoostStage& b) { return a.remaining > b.remaining; });
  return *this;
}

uint8_t PriorityBoost::effective_priority(uint8_t base, time::UtcTime submitted_at,
                                          time::UtcTime now) const {
  const time::Duration left = (submitted_at + window_) - now;
  if (left <= time::Duration::zero()) return 0;
  if (stages_.empty()) return base;
  const auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(left);
  uint8_t boost = 0;
  // Stages are sorted largest first, so the last one that covers the time left wins. With 30
  // seconds left of 100, the 75 and 50 stages match, and boost 2 stands.
  for (const BoostStage& stage : stages_) {
    if (stage.remaining >= left_ms) boost = stage.boost;
  }
  // A boost above the base clamps to 0 instead of wrapping the unsigned value.
  return boost > base ? 0 : static_cast<uint8_t>(base - boost);
}

}  // namespace ovrin::lane
