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

TEST(Reaper, NothingTheProgramStartedOutlivesIt) {
  for (const Escape& e : kEscapes) {
    for (Ending ending : {Ending::program_ends, Ending::kill, Ending::drop}) {
      SCOPED_TRACE(std::string(e.name) + " / " + std::to_string(static_cast<int>(ending)));
      std::string dir_template = (fs::temp_directory_path() / "ovrin-reaper-XXXXXX").string();
      ASSERT_NE(::mkdtemp(dir_template.data()), nullptr);
      const std::string tail =
          ending == Ending::program_ends ? "cat pid" : "cat pid; exec sleep 300";
      Command c = reaped(std::string(e.start) + " while [ ! -s pid ]; do :; done; " + tail);
      c.in_dir(dir_template);
      auto child = start(c);
      const int reaper = child->pid();
      LineReader out(child->take_stdout());
      auto line = run(out.next());
      ASSERT_TRUE(line && *line);
      const int escaped = std::stoi(**line);
      switch (ending) {
        case Ending::program_ends:
          EXPECT_EQ(run(child->wait()).value(), ExitStatus::exited(0));
          break;
        case Ending::kill:
          child->kill();
          EXPECT_EQ(run(child->wait()).value(), ExitStatus::killed(SIGKILL));
          break;
        case Ending::drop:
          child.reset();
          break;
      }
      EXPECT_TRUE(gone(escaped)) << escaped;
      child.reset();
      EXPECT_TRUE(eventually([reaper] { return !unreaped_child(reaper); }));
      fs::remove_all(dir_template);
    }
  }
}

}  // namespace
}  // namespace ovrin::proc
