// One scheduled prompt as the scheduler lists it.
#pragma once

#include <cstdint>
#include <string>

namespace ovrin::code {

struct ScheduledTaskInfo {
  std::string id;
  std::string prompt;
  uint64_t interval_secs = 0;
  bool recurring = false;
  uint64_t fire_count = 0;
  // Seconds from the listing to the next firing.
  uint64_t next_fire_in_secs = 0;

  bool operator==(const ScheduledTaskInfo&) const = default;
};

}  // namespace ovrin::code
