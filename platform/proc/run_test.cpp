/*
 * Checks output() against shell scripts: stream contents, exit or signal status, large output on
 * both pipes, streams sent to /dev/null, and cancellation killing the group.
 */
#include "platform/proc/run.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include "platform/proc/test_support.hpp"

namespace ovrin::proc {
namespace {

using testing::eventually;
using testing::run;
using testing::start;

TEST(Output, BothStreamsWholeAndTheExitStatus) {
  struct Case {
    const char* script;
    std::string out, err;
    ExitStatus status;
  };
  // The fourth case writes a stray byte and a truncated sequence; each comes back as U+FFFD. The
  // last has the shell kill itself, so there is a signal status and both streams are empty.
  for (const Case& c : {
           Case{"echo /path/to/worktree", "/path/to/worktree\n", "", ExitStatus::exited(0)},
           Case{"echo progress >&2; printf done", "done", "progress\n", ExitStatus::exited(0)},
           Case{"echo 'fatal: not a repository' >&2; exit 128", "", "fatal: not a repository\n",
                ExitStatus::exited(128)},
           Case{"printf 'a\\xffb'; printf '\\xc3' >&2", "a\uFFFDb", "\uFFFD",
                ExitStatus::exited(0)},
           Case{"kill -TERM $$", "", "", ExitStatus::killed(SIGTERM)},
       }) {
    SCOPED_TRACE(c.script);
    auto child = start(Command::shell(c.script));
    auto got = run(output(*child));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->stdout_text, c.out);
    EXPECT_EQ(got->stderr_text, c.err);
    EXPECT_EQ(got->status, c.status);
  }
}

TEST(Output, LargeOutputOnBothStreamsIsReadConcurrently) {
  // Megabytes on both pipes at once; if only one pipe were drained, the child would block on the
  // other and the test would hang.
  auto child =
      start(Command::shell("head -c 3000000 /dev/zero & head -c 2000000 /dev/zero >&2; wait"));
  auto got = run(output(*child));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stdout_text.size(), 3000000u);
  EXPECT_EQ(got->stderr_text.size(), 2000000u);
}

TEST(Output, StreamsNotPipedReadAsEmpty) {
  Command c = Command::shell("echo hidden; exit 2");
  // With both streams on /dev/null, no ReadStream is handed out, and read_all returns at once with
  // empty text.
  c.stdout_mode = Stdio::null;
  c.stderr_mode = Stdio::null;
  auto child = start(c);
  auto got = run(output(*child));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stdout_text, "");
  EXPECT_EQ(got->status, ExitStatus::exited(2));
}

TEST(Output, CancellingKillsTheGroupAndSaysSo) {
  auto child = start(Command::shell("sleep 100 & echo started >&2; sleep 100"));
  rt::CancellationToken token;
  // Spawned rather than run so the token can be cancelled while output() is still reading.
  auto handle = rt::spawn(output(*child, token));
  // The child runs (its group exists) before the token is cancelled.
  ASSERT_TRUE(eventually([&] { return testing::live_members(child->pid()).size() >= 2; }));
  token.cancel();
  // The join itself succeeds because the task finished; its result holds the cancellation error.
  auto joined = run(handle.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error().kind, RunErrorKind::cancelled);
  EXPECT_EQ(joined->error().message(), "cancelled");
  // The status is SIGKILL from the group kill, not from the script.
  EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGKILL));
  EXPECT_TRUE(eventually([&] { return testing::live_members(child->pid()).empty(); }));
}

}  // namespace
}  // namespace ovrin::proc
