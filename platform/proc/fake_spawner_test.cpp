/*
 * Tests FakeSpawner through the Spawner interface together with the output and collect_output
 * helpers. Scripted runs are played in order, every command is recorded, including failed spawns,
 * and a running child ends only when killed. Stdin writes are recorded by child index.
 */
#include "platform/proc/fake_spawner.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/proc/collect.hpp"
#include "platform/proc/run.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::proc {
namespace {

using rt::testing::run;

TEST(FakeSpawner, RecordsCommandsAndPlaysScriptsInOrder) {
  FakeSpawner spawner;
  spawner.script({"out\n", "err\n", ExitStatus::exited(3), false, std::nullopt});
  // The second script makes the next spawn fail with ENOENT instead of creating a child.
  spawner.script({"", "", {}, false, IoError::from_code(ENOENT, "git")});
  Spawner& seam = spawner;

  Command git("git", {"worktree", "list", "--"});
  git.in_dir("/repo");
  auto first = seam.spawn(git);
  ASSERT_TRUE(first);
  auto got = run(output(**first));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stdout_text, "out\n");
  EXPECT_EQ(got->stderr_text, "err\n");
  EXPECT_EQ(got->status, ExitStatus::exited(3));

  auto second = seam.spawn(Command("git"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), IoError::from_code(ENOENT, "git"));

  auto third = seam.spawn(Command::shell("anything"));  // unscripted: exits 0, silent
  ASSERT_TRUE(third);
  EXPECT_EQ(run((*third)->wait()).value(), ExitStatus::exited(0));

  auto commands = spawner.commands();
  ASSERT_EQ(commands.size(), 3u);
  EXPECT_EQ(commands[0], git);
  EXPECT_EQ(commands[2].args, (std::vector<std::string>{"-c", "anything"}));
}

TEST(FakeSpawner, ARunningChildEndsWhenKilled) {
  FakeSpawner spawner;
  FakeRun forever;
  forever.stdout_bytes = "partial\n";
  forever.runs_until_killed = true;
  spawner.script(forever);
  spawner.script(forever);

  auto child = spawner.spawn(Command::shell("server")).value();
  rt::CancellationToken token;
  // The token is cancelled before collecting starts. The result still holds the bytes already
  // scripted, ends as cancelled, and the child is killed.
  token.cancel();
  CollectOptions options;
  options.cancel = token;
  auto got = run(collect_output(*child, options));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, "partial\n");
  EXPECT_EQ(got->end, CollectEnd::cancelled);
  EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGKILL));
  EXPECT_EQ(spawner.kills(), 1u);

  // Destroying a child that still runs counts as killing it, as for a real one.
  auto other = spawner.spawn(Command::shell("server")).value();
  // try_wait gives nullopt while the child is still running.
  EXPECT_EQ(other->try_wait().value(), std::nullopt);
  other.reset();
  EXPECT_EQ(spawner.kills(), 2u);
}

TEST(FakeSpawner, PipesFollowTheCommandAndStdinIsRecorded) {
  FakeSpawner spawner;
  Command c("cat");
  c.stdin_mode = Stdio::pipe;
  c.stderr_mode = Stdio::null;
  auto child = spawner.spawn(c).value();
  EXPECT_EQ(child->take_stderr(), nullptr);
  auto in = child->take_stdin();
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(child->take_stdin(), nullptr);  // handed out once
  ASSERT_TRUE(run(in->write_all("hello\n")));
  ASSERT_TRUE(run(in->write_all("world\n")));
  // Both writes land in order in slot 0, which belongs to the first child spawned.
  EXPECT_EQ(spawner.stdin_of(0), "hello\nworld\n");
}

}  // namespace
}  // namespace ovrin::proc
