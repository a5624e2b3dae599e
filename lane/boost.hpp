// The deadline-based priority boost of a lane: stages that lower the lane's priority number as
// its oldest pending command nears submission time plus the window, and 0 once it has passed.
// Read-only after construction; thread-safe as a value.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/time/utc_time.hpp"

namespace ovrin::lane {

struct BoostStage {
  time::Duration remaining{};  // applies once the time left is at most this
  uint8_t boost = 0;
  bool operator==(const BoostStage&) const = default;
};

class PriorityBoost {
 public:
  explicit PriorityBoost(time::Duration window) : window_(window) {}

  // Stages at 75, 50, 25 and 10 per cent of the window, boosting by 1 to 4.
  static PriorityBoost default_stages(time::Duration window);

  // Keeps the stages sorted by `remaining`, largest first; equal ones keep their order.
  PriorityBoost& add_stage(BoostStage stage);

  uint8_t effective_priority(uint8_t base, time::UtcTime submitted_at, time::UtcTime now) const;

  const std::vector<BoostStage>& stages() const { return stages_; }
  time::Duration window() const { return window_; }

 private:
  std::vector<BoostStage> stages_;
  time::Duration window_;
};

}  // namespace ovrin::lane
