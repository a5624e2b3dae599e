#include "core/agent/status_lines.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/time/clock.hpp"
#include "platform/time/utc_time.hpp"

namespace ovrin::code {
namespace {

using Lines = std::vector<std::string>;

TEST(RunningToolLines, RunningTimeSaturates) {
  ActiveToolMap active = {{"call-1", {"bash", 10'000}}, {"call-2", {"read", 12'000}}};
  EXPECT_EQ(running_tool_lines(active, 11'500),
            (Lines{"- bash [call-1] running_for=1500ms", "- read [call-2] running_for=0ms"}));
  EXPECT_TRUE(running_tool_lines(ActiveToolMap{}, 5).empty());

  time::FakeClock clock(time::from_unix_millis(1'700'000'001'500));
  ActiveToolMap one = {{"c", {"grep", 1'700'000'000'000}}};
  EXPECT_EQ(running_tool_lines(one, clock), (Lines{"- grep [c] running_for=1500ms"}));
  time::FakeClock before_epoch(time::from_unix_millis(-5'000));
  EXPECT_EQ(running_tool_lines(ActiveToolMap{{"c", {"grep", 0}}}, before_epoch),
            (Lines{"- grep [c] running_for=0ms"}));
}

// The lane statistics shape the queue reports.
struct FakeLaneStatus {
  SessionLane lane;
  uint64_t pending;
  uint64_t active;
  uint64_t max_concurrency;
  TaskHandlerMode handler_mode;
};

TEST(LaneStatusLines, IdleLanesGiveNoLine) {
  std::map<std::string, FakeLaneStatus> lanes = {
      {"control", {SessionLane::Control, 0, 0, 1, TaskHandlerMode::Internal}},
      {"execute", {SessionLane::Execute, 3, 0, 4, TaskHandlerMode::Hybrid}},
      {"generate", {SessionLane::Generate, 0, 2, 1, TaskHandlerMode::External}},
      {"query", {SessionLane::Query, 0, 0, 8, TaskHandlerMode::Internal}},
  };
  EXPECT_EQ(lane_status_lines(lanes),
            (Lines{"- Execute: active=0, pending=3, handler=Hybrid",
                   "- Generate: active=2, pending=0, handler=External"}));
  lanes.erase("execute");
  lanes.erase("generate");
  EXPECT_TRUE(lane_status_lines(lanes).empty());
}

TEST(MemoryLines, BulletPerItemInOrder) {
  struct Item {
    std::string content;
  };
  std::vector<Item> items = {{"Use cargo test"}, {"Avoid sudo"}};
  EXPECT_EQ(memory_lines(items), (Lines{"- Use cargo test", "- Avoid sudo"}));
}

TEST(NumberedStepLines, CountFromOne) {
  std::vector<Task> tasks = {Task::make("a", "Read the code"), Task::make("b", "Fix it")};
  EXPECT_EQ(numbered_step_lines(tasks), (Lines{"1. Read the code", "2. Fix it"}));
}

}  // namespace
}  // namespace ovrin::code
