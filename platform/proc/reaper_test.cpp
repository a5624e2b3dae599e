#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <sstream>

#include "platform/proc/line_reader.hpp"
#include "platform/proc/run.hpp"
#include "platform/proc/test_support.hpp"

namespace ovrin::proc {
namespace {

namespace fs = std::filesystem;
using testing::eventually;
using testing::read_stat;
using testing::run;
using testing::start;
using testing::unreaped_child;

Command reaped(std::string script) {
  Command c = Command::shell(std::move(script));
  c.reap_descendants = true;
  return c;
}

bool gone(int pid) {
  return eventually([pid] {
    char state = 0;
    int pgrp = 0;
    return !read_stat(pid, state, pgrp) || state == 'Z' || state == 'X';
  });
}

TEST(Reaper, TheProgramsStatusOutputAndFailuresComeThrough) {
  struct Case {
    const char* script;
    ExitStatus status;
  };
  for (const Case& c : {
           Case{"echo out; echo err >&2; exit 0", ExitStatus::exited(0)},
           Case{"echo out; echo err >&2; exit 255", ExitStatus::exited(255)},
           Case{"echo out; echo err >&2; kill -TERM $$", ExitStatus::killed(SIGTERM)},
           Case{"echo out; echo err >&2; kill -SEGV $$", ExitStatus::killed(SIGSEGV)},
           Case{"echo out; echo err >&2; kill -KILL $$", ExitStatus::killed(SIGKILL)},
       }) {
    SCOPED_TRACE(c.script);
    auto child = start(reaped(c.script));
    auto out = run(output(*child));
    ASSERT_TRUE(out);
    EXPECT_EQ(out->status, c.status);
    EXPECT_EQ(out->stdout_text, "out\n");
    EXPECT_EQ(out->stderr_text, "err\n");
  }
  Command missing("/nonexistent/prog");
  missing.reap_descendants = true;
  EXPECT_EQ(spawn(missing).error(), IoError::from_code(ENOENT, "/nonexistent/prog"));
  Command directory("/tmp");
  directory.reap_descendants = true;
  EXPECT_EQ(spawn(directory).error(), IoError::from_code(EACCES, "/tmp"));
}

TEST(Reaper, TheProgramStartsFreshWithOnlyItsStreamsAndCwd) {
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC: a fork keeps it
  ASSERT_GE(stray, 0);
  Command c = reaped("grep -E '^Sig(Blk|Ign)' /proc/self/status; ls /proc/$$/fd; pwd");
  c.in_dir("/");
  auto child = start(c);
  auto out = run(output(*child));
  ::close(stray);
  ASSERT_TRUE(out);
  std::istringstream lines(out->stdout_text);
  std::string blocked, ignored, fds;
  ASSERT_TRUE(std::getline(lines, blocked) && std::getline(lines, ignored));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  EXPECT_EQ(ignored, "SigIgn:\t0000000000000000");
  std::string rest((std::istreambuf_iterator<char>(lines)), std::istreambuf_iterator<char>());
  EXPECT_EQ(rest, "0\n1\n2\n/\n");
}

// Each script starts a process that leaves the shell's group and waits until it has written
// its pid into "pid" (in the working directory).
struct Escape {
  const char* name;
  const char* start;
};
const Escape kEscapes[] = {
    {"setsid", "setsid sh -c 'echo $$ > pid; exec sleep 300' >/dev/null 2>&1 &"},
    {"double fork", "( ( sh -c 'echo $$ > pid; exec sleep 300' & ) & ) >/dev/null 2>&1;"},
    {"nohup", "nohup sh -c 'echo $$ > pid; exec sleep 300' >/dev/null 2>&1 &"},
    {"own group",
     "perl -e 'setpgrp(0,0); open(F,\">pid\"); print F \"$$\\n\"; close F; sleep 300' "
     ">/dev/null 2>&1 &"},
};

enum class Ending { program_ends, kill, drop };

// Runs `script` in a fresh directory, reads the pid it prints, ends it as `ending` says (a wait
// then sees `status`), and checks that the process of that pid and the reaper are gone.
void expect_nothing_left(const std::string& script, Ending ending, ExitStatus status) {
  std::string dir_template = (fs::temp_directory_path() / "ovrin-reaper-XXXXXX").string();
  ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
  Command command = reaped(script);
  command.in_dir(dir_template);
  auto child = start(command);
  const int reaper = child->pid();
  LineReader out(child->take_stdout());
  auto line = run(out.next());
  ASSERT_TRUE(line && *line);
  const int escaped = std::stoi(**line);
  if (ending == Ending::kill) child->kill();
  if (ending == Ending::drop) {
    child.reset();
  } else {
    EXPECT_EQ(run(child->wait()).value(), status);  // run fails on a wait that hangs
  }
  EXPECT_TRUE(gone(escaped)) << escaped;
  child.reset();
  EXPECT_TRUE(eventually([reaper] { return !unreaped_child(reaper); }));
  fs::remove_all(dir_template);
}

const char kUntilStarted[] = " while [ ! -s pid ]; do :; done; ";

TEST(Reaper, NothingTheProgramStartedOutlivesIt) {
  for (const Escape& e : kEscapes) {
    for (Ending ending : {Ending::program_ends, Ending::kill, Ending::drop}) {
      SCOPED_TRACE(std::string(e.name) + " / " + std::to_string(static_cast<int>(ending)));
      const bool ends = ending == Ending::program_ends;
      expect_nothing_left(e.start + std::string(kUntilStarted) +
                              (ends ? "cat pid" : "cat pid; exec sleep 300"),
                          ending, ends ? ExitStatus::exited(0) : ExitStatus::killed(SIGKILL));
    }
  }
}

// The program's parent is the reaper, and the program may signal it. Stopped or killed, it still
// lets nothing go and keeps no wait from ending. $KEEPER is the parent's parent, unless that is
// this process (which the program must not stop or kill).
TEST(Reaper, AProgramThatStopsOrKillsItsParentStillLeavesNothing) {
  struct Case {
    const char* name;
    const char* script;  // run once the helper has started; prints its pid
    Ending ending;
    ExitStatus status;   // what a wait then sees (not checked for a drop)
  };
  const Case cases[] = {
      {"parent stopped, program ends", "kill -STOP $PPID; cat pid", Ending::program_ends,
       ExitStatus::exited(0)},
      {"parent stopped, killed", "kill -STOP $PPID; cat pid; exec sleep 300", Ending::kill,
       ExitStatus::killed(SIGKILL)},
      {"parent stopped, dropped", "kill -STOP $PPID; cat pid; exec sleep 300", Ending::drop,
       ExitStatus::killed(SIGKILL)},
      {"parent killed", "cat pid; kill -KILL $PPID; exec sleep 300", Ending::program_ends,
       ExitStatus::killed(SIGKILL)},
      {"parent killed, dropped", "cat pid; kill -KILL $PPID; exec sleep 300", Ending::drop,
       ExitStatus::killed(SIGKILL)},
      {"both stopped, killed", "kill -STOP $PPID ${KEEPER:-$PPID}; cat pid; exec sleep 300",
       Ending::kill, ExitStatus::killed(SIGKILL)},
      {"both kept stopped, killed",
       "(while :; do kill -STOP $PPID ${KEEPER:-$PPID}; done) 2>/dev/null & cat pid; exec sleep 300",
       Ending::kill, ExitStatus::killed(SIGKILL)},
      {"both kept stopped, dropped",
       "(while :; do kill -STOP $PPID ${KEEPER:-$PPID}; done) 2>/dev/null & cat pid; exec sleep 300",
       Ending::drop, ExitStatus::killed(SIGKILL)},
      {"parent's parent killed", "cat pid; kill -KILL ${KEEPER:?}; exec sleep 300",
       Ending::program_ends, ExitStatus::killed(SIGKILL)},
  };
  const std::string keeper =
      "k=$(awk '/^PPid:/ {print $2}' /proc/$PPID/status); [ \"$k\" = " +
      std::to_string(::getpid()) + " ] || KEEPER=$k; ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_nothing_left(kEscapes[0].start + std::string(kUntilStarted) + keeper + c.script,
                        c.ending, c.status);
  }
}

}  // namespace
}  // namespace ovrin::proc
