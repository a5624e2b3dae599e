#include "core/tools/process.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/proc/test_support.hpp"

namespace ovrin::code {
namespace {

using proc::Command;
using proc::testing::all_gone;
using proc::testing::run;
using proc::testing::start;

constexpr rt::Duration kNoLimit = rt::Duration::max();

rt::Task<std::vector<std::string>> drain(rt::mpsc::Receiver<std::string>* rx) {
  std::vector<std::string> got;
  while (auto item = co_await rx->recv()) got.push_back(std::move(*item));
  co_return got;
}

TEST(CollectProcessOutput, TextOfEachShapeOfOutput) {
  struct Case {
    const char* script;
    std::string text;
  };
  for (const Case& c : {
           Case{"printf a", "a\n"},
           Case{"printf 'one\\r\\ntwo\\n'", "one\ntwo\n"},
           Case{"true", ""},
           Case{"echo only >&2; echo err >&2", "only\nerr\n"},
           // Not UTF-8: replaced, and the stream is read on past it.
           Case{"printf 'ok\\n\\xffbad\\n'; echo after", "ok\n\uFFFDbad\nafter\n"},
       }) {
    SCOPED_TRACE(c.script);
    auto child = start(Command::shell(c.script));
    ProcessOutput got = run(collect_process_output(*child, kNoLimit));
    EXPECT_EQ(got, (ProcessOutput{c.text, false}));
  }
}

TEST(CollectProcessOutput, CapKeepsTheFirstLinesAndStreamsEveryLine) {
  auto child = start(Command::shell("for i in $(seq 200); do printf '%01000d\\n' $i; done"));
  auto [tx, rx] = rt::mpsc::channel<std::string>(2);  // small: reading must wait for room
  auto receiver = rt::spawn(drain(&rx));
  ProcessOutput got = run(collect_process_output(*child, kNoLimit, std::move(tx)));
  // Each line counts 1001 bytes; one is kept while fewer than 102400 are: lines 1 to 103.
  EXPECT_FALSE(got.timed_out);
  EXPECT_EQ(got.text.size(), 103u * 1001u);
  EXPECT_EQ(got.text.substr(got.text.size() - 1001), std::string(997, '0') + "103\n");
  std::vector<std::string> streamed = run(receiver.join()).value();
  ASSERT_EQ(streamed.size(), 200u);
  EXPECT_EQ(streamed.back(), std::string(997, '0') + "200\n");
}

TEST(CollectProcessOutput, BothPipesAreDrainedPastTheCap) {
  // Several pipe buffers on each stream: a collector that stopped reading would hang the child.
  auto child =
      start(Command::shell("head -c 3000000 /dev/zero | tr '\\0' a | fold -w 100 >&2 & "
                           "head -c 3000000 /dev/zero | tr '\\0' b | fold -w 100; wait"));
  ProcessOutput got = run(collect_process_output(*child, std::chrono::seconds(25)));
  EXPECT_FALSE(got.timed_out);
  EXPECT_LE(got.text.size(), 102400u + 101u);
  EXPECT_EQ(run(child->wait()).value(), proc::ExitStatus::exited(0));
}

// True once `pid` no longer runs (gone, or a zombie waiting for whoever adopted it).
bool stopped_running(int pid) {
  return proc::testing::eventually([pid] {
    char state = 0;
    int pgrp = 0;
    return !proc::testing::read_stat(pid, state, pgrp) || state == 'Z' || state == 'X';
  });
}

TEST(CollectProcessOutput, TimeOutKillsTheWholeGroup) {
  auto child = start(Command::shell("sleep 100 & echo $!; sleep 100"));
  const int pid = child->pid();
  ProcessOutput got = run(collect_process_output(*child, std::chrono::seconds(1)));
  EXPECT_TRUE(got.timed_out);
  ASSERT_FALSE(got.text.empty());
  const int grandchild = std::stoi(got.text);
  // The collector ended and reaped the shell, and its background sleep went with the group.
  EXPECT_EQ(child->try_wait().value(), proc::ExitStatus::killed(SIGKILL));
  EXPECT_TRUE(stopped_running(grandchild));
  child.reset();
  EXPECT_TRUE(all_gone(pid));
}

TEST(CollectProcessOutput, ZeroLimitStillTakesOutputThatIsComplete) {
  auto finished = start(Command::shell("echo done"));
  ASSERT_TRUE(run(finished->wait()));  // everything written and both pipes closed
  EXPECT_EQ(run(collect_process_output(*finished, rt::Duration::zero())),
            (ProcessOutput{"done\n", false}));

  auto running = start(Command::shell("sleep 100"));
  EXPECT_EQ(run(collect_process_output(*running, rt::Duration::zero())), (ProcessOutput{"", true}));
}

TEST(CollectProcessOutput, MissingPipesAreReportedAsText) {
  Command no_stdout = Command::shell("true");
  no_stdout.stdout_mode = proc::Stdio::null;
  auto a = start(no_stdout);
  EXPECT_EQ(run(collect_process_output(*a, kNoLimit)),
            (ProcessOutput{"Internal error: child stdout not piped", false}));
  EXPECT_NE(a->take_stderr(), nullptr);  // the child was left alone

  Command no_stderr = Command::shell("true");
  no_stderr.stderr_mode = proc::Stdio::null;
  auto b = start(no_stderr);
  EXPECT_EQ(run(collect_process_output(*b, kNoLimit)),
            (ProcessOutput{"Internal error: child stderr not piped", false}));
}

}  // namespace
}  // namespace ovrin::code
