/*
 * Tests child_environment against a fixed base, and checks the program, arguments and stream modes
 * that Command::shell produces.
 */
#include "platform/proc/command.hpp"

#include <gtest/gtest.h>

namespace ovrin::proc {
namespace {

using Env = std::vector<std::string>;

TEST(ChildEnvironment, ChangesApplyInOrderOverTheBase) {
  // The base holds a duplicate HOME, an entry with no '=' and one with an empty name; only the
  // first HOME survives, and the last two are dropped.
  const char* base[] = {"HOME=/home/u", "PATH=/bin", "HOME=/shadowed", "JUNK",
                        "=odd",         "LANG=C",    nullptr};
  struct Case {
    const char* name;
    Command command;
    Env expected;
  };
  Command replace;
  replace.set_env("PATH", "/opt/bin").set_env("NEW", "1");
  Command remove;
  remove.remove_env("HOME").remove_env("ABSENT");
  Command set_then_remove;
  // X is set and then removed, so it ends absent. LANG set to an empty string stays, as "LANG=".
  set_then_remove.set_env("X", "1").remove_env("X").set_env("LANG", "");
  Command cleared;
  cleared.clear_env = true;
  cleared.set_env("ONLY", "this");
  for (const Case& c : {
           Case{"inherits, first entry of a name wins",
                Command{},
                {"HOME=/home/u", "PATH=/bin", "LANG=C"}},
           Case{"replaces in place, appends new",
                replace,
                {"HOME=/home/u", "PATH=/opt/bin", "LANG=C", "NEW=1"}},
           Case{"removes", remove, {"PATH=/bin", "LANG=C"}},
           Case{"later changes win; empty is a value",
                set_then_remove,
                {"HOME=/home/u", "PATH=/bin", "LANG="}},
           Case{"cleared", cleared, {"ONLY=this"}},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(child_environment(c.command, base), c.expected);
  }
}

TEST(ChildEnvironment, NamesArePrefixSafe) {
  // PATHX comes before PATH, so a plain prefix match would change the wrong entry.
  const char* base[] = {"PATHX=1", "PATH=2", nullptr};
  Command c;
  c.set_env("PATH", "3");
  EXPECT_EQ(child_environment(c, base), (Env{"PATHX=1", "PATH=3"}));
  // A null base with no changes gives an empty environment.
  EXPECT_EQ(child_environment(Command{}, nullptr), Env{});
}

TEST(Command, ShellHandsTheScriptOverWhole) {
  Command c = Command::shell("echo 'a b'; exit 3");
  EXPECT_EQ(c.program, "bash");
  EXPECT_EQ(c.args, (std::vector<std::string>{"-c", "echo 'a b'; exit 3"}));
  EXPECT_EQ(c.stdin_mode, Stdio::null);
  EXPECT_EQ(c.stdout_mode, Stdio::pipe);
  EXPECT_EQ(c.stderr_mode, Stdio::pipe);
}

}  // namespace
}  // namespace ovrin::proc
