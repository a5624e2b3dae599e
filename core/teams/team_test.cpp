/*
 * Tests TeamTaskBoard and Team through their public calls only: the task board's id sequence, its
 * 50-task capacity and status transitions, and the team's member list, including role changes,
 * removal and the two name functions.
 */
#include "core/teams/team.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::code {
namespace {

TEST(TeamTaskBoard, IdsCountUpAndAFullBoardRefusesWithoutDrawingOne) {
  TeamTaskBoard board;
  // Ids come from a counter starting at 1, so the nth successful post returns "task-n".
  for (int i = 1; i <= 50; ++i) EXPECT_EQ(board.post("t", "lead"), "task-" + std::to_string(i));
  // The 51st post returns nullopt and the board stays at 50 tasks.
  EXPECT_EQ(board.post("one too many", "lead"), std::nullopt);
  EXPECT_EQ(board.len(), 50u);
  // All 50 tasks are unclaimed, so only the first stats field is non-zero.
  EXPECT_EQ(board.stats(), (TeamTaskStats{50, 0, 0, 0, 0}));
  EXPECT_EQ(TeamTaskStats{}, (TeamTaskStats{0, 0, 0, 0, 0}));
}

TEST(TeamTaskBoard, StateMachine) {
  TeamTaskBoard board;
  const std::string rejected_first = *board.post("a", "lead");
  const std::string open = *board.post("b", "lead");
  // A task posted with an assignee starts out InProgress and is never offered by claim.
  const std::string assigned = *board.post("c", "lead", "worker-9");
  EXPECT_EQ(board.get(assigned)->status, TeamTaskStatus::InProgress);

  // a: claim, complete, reject; the assignee goes, the result stays.
  EXPECT_EQ(board.claim("w1")->id, rejected_first);
  EXPECT_FALSE(board.approve(rejected_first));  // not in review yet
  EXPECT_TRUE(board.complete(rejected_first, "r1"));
  EXPECT_TRUE(board.reject(rejected_first));
  TeamTask a = *board.get(rejected_first);
  EXPECT_EQ(a.status, TeamTaskStatus::Rejected);
  EXPECT_EQ(a.assigned_to, std::nullopt);
  EXPECT_EQ(a.result, "r1");
  // A second reject fails because the task is no longer in review.
  EXPECT_FALSE(board.reject(rejected_first));

  // The earliest claimable task comes first, a rejected one included; assigned ones never.
  EXPECT_EQ(board.claim("w2")->id, rejected_first);
  EXPECT_EQ(board.get(rejected_first)->result, "r1");
  EXPECT_EQ(board.claim("w2")->id, open);
  // The remaining task is already assigned, so there is nothing left for w3 to claim.
  EXPECT_EQ(board.claim("w3"), std::nullopt);
  EXPECT_EQ(board.by_assignee("w2").size(), 2u);

  EXPECT_TRUE(board.complete(open, "done"));
  EXPECT_TRUE(board.approve(open));
  EXPECT_EQ(board.get(open)->status, TeamTaskStatus::Done);
  // Complete works in any state: a done task goes back to review.
  EXPECT_TRUE(board.complete(open, "again"));
  EXPECT_EQ(board.get(open)->status, TeamTaskStatus::InReview);
  EXPECT_EQ(board.by_status(TeamTaskStatus::InReview).size(), 1u);

  EXPECT_FALSE(board.complete("task-99", "x"));
  EXPECT_FALSE(board.approve("task-99"));
  EXPECT_EQ(board.get("task-99"), std::nullopt);
  // At this point the rejected task and the preassigned one are in progress and "open" is in
  // review, giving 2 and 1 in the second and third fields.
  EXPECT_EQ(board.stats(), (TeamTaskStats{0, 2, 1, 0, 0}));
}

TEST(Team, MembersKeepTheirPlaceAndRoleChangesInPlace) {
  Team team("t", TeamConfig{});
  team.add_member("lead", TeamRole::Lead);
  team.add_member("w", TeamRole::Worker);
  team.add_member("lead2", TeamRole::Lead);
  // Adding an existing name changes that member's role but keeps its position, so the count stays
  // at 3.
  team.add_member("w", TeamRole::Reviewer);
  EXPECT_EQ(team.member_count(), 3u);
  // Members are returned in the order they were added.
  EXPECT_EQ(team.members_with_role(TeamRole::Lead), (std::vector<std::string>{"lead", "lead2"}));
  EXPECT_EQ(team.members_with_role(TeamRole::Reviewer), std::vector<std::string>{"w"});
  EXPECT_TRUE(team.remove_member("w"));
  EXPECT_FALSE(team.remove_member("w"));
  EXPECT_EQ(team_role_name(TeamRole::Reviewer), "reviewer");
  EXPECT_EQ(team_task_status_name(TeamTaskStatus::InProgress), "in_progress");
  Team zero("z", TeamConfig{50, 0, 10, 200});  // a zero buffer still makes a mailbox
  zero.add_member("m", TeamRole::Worker);
  EXPECT_EQ(zero.member_count(), 1u);
}

}  // namespace
}  // namespace ovrin::code
