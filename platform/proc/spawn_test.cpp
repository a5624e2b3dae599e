/*
 * Runs spawn() against real shell and system programs, mostly through output_of, which starts a
 * command and collects its streams and status with output(). Where several inputs share one check,
 * the cases sit in a table. The tests that end children then check, through test_support helpers,
 * that the child's whole process group is gone after destruction, kill(), a cancelled wait or an
 * aborted owning task.
 */
#include "platform/proc/spawn.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/proc/line_reader.hpp"
#include "platform/proc/run.hpp"
#include "platform/proc/test_support.hpp"

namespace ovrin::proc {
namespace {

namespace fs = std::filesystem;
using testing::all_gone;
using testing::eventually;
using testing::read_stat;
using testing::run;
using testing::start;

// Throws rather than returning the error, so a failure carries its message into the test output.
Output output_of(const Command& command) {
  auto child = start(command);
  auto out = run(output(*child));
  if (!out) throw std::runtime_error("output failed: " + out.error().message());
  return std::move(*out);
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ovrin-proc-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp fills in the X's in place; canonical resolves symlinks so the path compares equal to
    // what the child prints as its working directory.
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  fs::path file(const std::string& name, const std::string& content, fs::perms perms) const {
    fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written before
    // the permissions change.
    std::ofstream(p) << content;
    fs::permissions(p, perms);
    return p;
  }

 private:
  fs::path path_;
};

TEST(Spawn, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    ExitStatus status;
    int code;
    const char* described;
  };
  for (const Case& c : {
           // For a signal, code() is 128 plus the signal number, e.g. SIGINT 2 gives 130 and
           // SIGKILL 9 gives 137.
           Case{"exit 0", ExitStatus::exited(0), 0, "exit code 0"},
           Case{"exit 3", ExitStatus::exited(3), 3, "exit code 3"},
           Case{"exit 255", ExitStatus::exited(255), 255, "exit code 255"},
           Case{"kill -INT $$", ExitStatus::killed(SIGINT), 130, "killed by signal 2 (SIGINT)"},
           Case{"kill -TERM $$", ExitStatus::killed(SIGTERM), 143, "killed by signal 15 (SIGTERM)"},
           Case{"kill -KILL $$", ExitStatus::killed(SIGKILL), 137, "killed by signal 9 (SIGKILL)"},
       }) {
    SCOPED_TRACE(c.script);
    Output out = output_of(Command::shell(c.script));
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.status.code(), c.code);
    EXPECT_EQ(out.status.success(), c.code == 0);
    EXPECT_EQ(out.status.describe(), c.described);
  }
}

TEST(Spawn, ArgumentsReachTheProgramUntouched) {
  // No shell is involved, so $HOME, ; and * arrive literally; printf repeats its format per
  // argument, and the empty one adds the final "|".
  Output out = output_of(Command("printf", {"%s|", "a b", "$HOME", ";", "*", ""}));
  EXPECT_EQ(out.stdout_text, "a b|$HOME|;|*||");
  EXPECT_TRUE(out.status.success());
}

TEST(Spawn, WorkingDirectoryAndEnvironment) {
  TempDir dir;
  // ${X-unset} prints "unset" only when X is absent, so it tells a removed HOME apart from an
  // empty one.
  Command c = Command::shell("pwd; echo \"${OVRIN_SET-unset} ${HOME-unset}\"");
  c.in_dir(dir.path().string()).set_env("OVRIN_SET", "v").remove_env("HOME");
  EXPECT_EQ(output_of(c).stdout_text, dir.path().string() + "\nv unset\n");

  Command cleared("/usr/bin/env");
  // clear_env drops the inherited environment, leaving only what set_env adds.
  cleared.clear_env = true;
  cleared.set_env("ONLY", "1");
  EXPECT_EQ(output_of(cleared).stdout_text, "ONLY=1\n");
}

TEST(Spawn, ProgramIsFoundOnTheChildsPath) {
  TempDir dir;
  dir.file("bin/ovrin-probe", "#!/bin/sh\necho probe \"$@\"\n", fs::perms::owner_all);
  Command absolute("ovrin-probe", {"x"});
  // The lookup uses the child's PATH as set here, not the test process's own.
  absolute.set_env("PATH", (dir.path() / "bin").string());
  EXPECT_EQ(output_of(absolute).stdout_text, "probe x\n");

  // A relative entry counts from the child's working directory, as the child would see it.
  Command relative("ovrin-probe", {"y"});
  // /nonexistent is skipped; "bin" is resolved against the in_dir directory.
  relative.in_dir(dir.path().string()).set_env("PATH", "/nonexistent:bin");
  EXPECT_EQ(output_of(relative).stdout_text, "probe y\n");
}

TEST(Spawn, FailuresCarryTheSystemErrorAndWhatItWasAbout) {
  TempDir dir;
  fs::path plain = dir.file("plain", "data\n", fs::perms::owner_read | fs::perms::owner_write);
  fs::path exe = dir.file("bin/tool", "#!/bin/sh\n", fs::perms::owner_all);
  struct Case {
    const char* name;
    Command command;
    int code;
    std::string path;
  };
  Command on_path("tool");
  on_path.set_env("PATH", "/nonexistent");
  // The directory is checked before spawning, so the error names the directory rather than the
  // program.
  Command missing_dir(exe.string());
  missing_dir.in_dir((dir.path() / "nope").string());
  Command file_as_dir(exe.string());
  file_as_dir.in_dir(plain.string());
  for (const Case& c : {
           // A program containing '/' skips the PATH search, so "not executable" fails in
           // posix_spawn with EACCES and names the program as given.
           Case{"missing path", Command("/nonexistent/prog"), ENOENT, "/nonexistent/prog"},
           Case{"not on PATH", on_path, ENOENT, "tool"},
           Case{"not executable", Command(plain.string()), EACCES, plain.string()},
           Case{"missing directory", missing_dir, ENOENT, (dir.path() / "nope").string()},
           Case{"directory is a file", file_as_dir, ENOTDIR, plain.string()},
           Case{"empty program", Command(""), ENOENT, ""},
       }) {
    SCOPED_TRACE(c.name);
    auto child = spawn(c.command);
    ASSERT_FALSE(child);
    EXPECT_EQ(child.error().code, c.code);
    EXPECT_EQ(child.error().path, c.path);
  }
  EXPECT_EQ(spawn(Command("/nonexistent/prog")).error().message(),
            "No such file or directory (os error 2)");
}

TEST(Spawn, StandardInputIsAtItsEndByDefault) {
  // cat ends at once and read fails with status 1, which shows that stdin gives end of input
  // without anything written.
  Output out = output_of(Command::shell("cat; read -r line; echo \"read gave $?\""));
  EXPECT_EQ(out.stdout_text, "read gave 1\n");
}

// Each line waits for its reply before the next is sent. Then closing stdin ends the shell's loop,
// and the remaining lines (here "bye") are read until end or error.
rt::Task<std::vector<std::string>> converse(WriteStream* in, LineReader* out) {
  std::vector<std::string> heard;
  for (const char* say : {"one\n", "two\n"}) {
    std::string text = say;
    auto written = co_await in->write_all(std::move(text));
    if (!written) co_return heard;
    auto line = co_await out->next();
    if (line && *line) heard.push_back(**line);
  }
  in->close();
  for (;;) {
    auto line = co_await out->next();
    if (!line || !*line) break;
    heard.push_back(**line);
  }
  co_return heard;
}

TEST(Spawn, PipedStandardInputCarriesAConversation) {
  Command c = Command::shell("while read -r line; do echo \"got $line\"; done; echo bye");
  c.stdin_mode = Stdio::pipe;
  auto child = start(c);
  auto in = child->take_stdin();
  ASSERT_TRUE(in);
  LineReader out(child->take_stdout());
  EXPECT_EQ(run(converse(in.get(), &out)), (std::vector<std::string>{"got one", "got two", "bye"}));
  EXPECT_EQ(run(child->wait()).value(), ExitStatus::exited(0));
}

TEST(Spawn, WritingToAGoneReaderIsAnErrorNotASignal) {
  Command c("true");
  c.stdin_mode = Stdio::pipe;
  auto child = start(c);
  auto in = child->take_stdin();
  // Waiting first makes sure the reader is gone before any write.
  ASSERT_TRUE(run(child->wait()));
  // The ignored SIGPIPE turns the write into EPIPE; after close(), both write paths report EBADF.
  EXPECT_EQ(in->try_write("x").error().code, EPIPE);
  std::string big(1 << 20, 'x');
  auto written = run(in->write_all(std::move(big)));
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().code, EPIPE);
  in->close();
  EXPECT_EQ(run(in->write_all("late")).error().code, EBADF);
  EXPECT_EQ(in->try_write("late").error().code, EBADF);
}

// Without waiting, a pipe takes what fits: all of a short line, a pipe's worth of a long one.
TEST(Spawn, TryWriteTakesWhatFits) {
  // sleep never reads stdin, so the pipe only fills.
  Command c("sleep", {"30"});
  c.stdin_mode = Stdio::pipe;
  auto child = start(c);
  auto in = child->take_stdin();
  EXPECT_EQ(in->try_write("line\n").value(), 5u);
  const std::string big(1 << 20, 'x');
  auto taken = in->try_write(big);
  ASSERT_TRUE(taken);
  EXPECT_GT(*taken, 0u);
  EXPECT_LT(*taken, big.size());
  // A full pipe makes try_write return 0 rather than block or fail.
  EXPECT_EQ(in->try_write("more").value(), 0u);
  // Killing first keeps the wait from lasting the full 30 seconds.
  child->kill();
  ASSERT_TRUE(run(child->wait()));
}

TEST(Spawn, ChildStartsWithFreshSignalStateAndNoStrayDescriptors) {
  // This thread blocks a signal and the process ignores SIGPIPE; neither reaches the child.
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // Blocking SIGUSR1 and ignoring SIGPIPE here; the spawn attributes must reset both in the child.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  struct sigaction ignore = {};
  struct sigaction old_pipe = {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &old_pipe);
  // Only spawn's closefrom keeps this descriptor out of the child.
  int stray = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(stray, 0);

  Output signals = output_of(Command("grep", {"-E", "^Sig(Blk|Ign)", "/proc/self/status"}));
  // In the child, readlink of the stray number prints nothing and exits 1 when that descriptor is
  // not open there.
  Output fd = output_of(Command("readlink", {"/proc/self/fd/" + std::to_string(stray)}));

  ::close(stray);
  // The state is restored before the assertions, so a failure cannot leak into other tests.
  sigaction(SIGPIPE, &old_pipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  // glibc's posix_spawn leaves its two internal signals (32 and 33) ignored; a program's own
  // C library takes them over. Nothing else may be blocked or ignored.
  std::istringstream status(signals.stdout_text);
  std::string blocked, ignored;
  ASSERT_TRUE(std::getline(status, blocked) && std::getline(status, ignored));
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
  // substr(8) skips the 8 characters of "SigIgn:\t"; bit n-1 of the hex mask stands for signal n.
  const unsigned long long ignored_mask = std::stoull(ignored.substr(8), nullptr, 16);
  EXPECT_EQ(ignored_mask & ~((1ull << 31) | (1ull << 32)), 0u) << ignored;
  EXPECT_EQ(fd.stdout_text, "");
  EXPECT_EQ(fd.status, ExitStatus::exited(1));
}

TEST(Spawn, DestroyingTheChildEndsItsWholeGroupAndReapsIt) {
  // $! is the background sleep's pid, which the test reads back as the grandchild.
  auto child = start(Command::shell("sleep 100 & echo $!; sleep 100"));
  const int pid = child->pid();
  LineReader out(child->take_stdout());
  auto line = run(out.next());
  ASSERT_TRUE(line && *line);
  const int grandchild = std::stoi(**line);
  char state;
  int pgrp = 0;
  // The shell leads its own group (pgrp equals its pid), and the grandchild joined that same
  // group.
  ASSERT_TRUE(read_stat(pid, state, pgrp));
  EXPECT_EQ(pgrp, pid);
  ASSERT_TRUE(read_stat(grandchild, state, pgrp));
  EXPECT_EQ(pgrp, pid);

  // The destructor kills the group and reaps the child, on the blocking pool when a runtime
  // exists.
  child.reset();
  EXPECT_TRUE(all_gone(pid));
}

TEST(Spawn, KillEndsTheChildAndItsStatusStays) {
  auto child = start(Command("sleep", {"100"}));
  auto before = child->try_wait();
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  child->kill();
  EXPECT_EQ(run(child->wait()).value(), ExitStatus::killed(SIGKILL));
  // The exit stays readable: peek_exit uses WNOWAIT and try_wait caches the status, so repeat
  // waits give the same answer.
  EXPECT_EQ(run(child->wait()).value(), ExitStatus::killed(SIGKILL));
  EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGKILL));
  child->kill();  // after the exit: harmless
  const int pid = child->pid();
  child.reset();
  EXPECT_TRUE(all_gone(pid));
}

TEST(Spawn, CancellingAWaitKillsTheGroup) {
  // The shell's wait keeps it alive for the background sleep; reading "ready" shows the child is
  // running before the cancel.
  auto child = start(Command::shell("sleep 100 & echo ready; wait"));
  LineReader out(child->take_stdout());
  ASSERT_EQ(run(out.next()).value(), std::optional<std::string>("ready"));
  rt::CancellationToken token;
  auto handle = rt::spawn(wait(*child, token));
  token.cancel();
  auto joined = run(handle.join());
  ASSERT_TRUE(joined);
  ASSERT_FALSE(*joined);
  EXPECT_EQ(joined->error(), RunError::cancelled());
  // SIGKILL from the group kill that wait() sends on cancellation.
  EXPECT_EQ(child->try_wait().value(), ExitStatus::killed(SIGKILL));
  EXPECT_TRUE(eventually([&] { return testing::live_members(child->pid()).empty(); }));
}

// Publishes the pid, then parks in wait(); aborting the task destroys `child`, whose destructor
// kills the group.
rt::Task<void> own_a_child(std::atomic<int>* pid) {
  auto child = start(Command::shell("sleep 100 & sleep 100"));
  pid->store(child->pid());
  (void)co_await child->wait();
}

TEST(Spawn, AbandoningTheTaskThatOwnsTheChildEndsTheGroup) {
  std::atomic<int> pid{0};
  auto handle = rt::spawn(own_a_child(&pid));
  ASSERT_TRUE(eventually([&] { return pid.load() != 0; }));
  handle.abort();
  auto joined = run(handle.join());
  ASSERT_FALSE(joined);
  // The task never finished, so the join itself fails as cancelled.
  EXPECT_EQ(joined.error().kind, rt::JoinErrorKind::cancelled);
  EXPECT_TRUE(all_gone(pid.load()));
}

TEST(Spawn, ManyShortChildrenAtOnceAreAllWaitedFor) {
  // Children that exit before, during and after their wait starts; none may be missed.
  std::vector<std::unique_ptr<Child>> children;
  // exit i gives each of the 32 children its own status, so a status matched to the wrong child
  // would show.
  for (int i = 0; i < 32; ++i)
    children.push_back(start(Command::shell("exit " + std::to_string(i))));
  for (int i = 0; i < 32; ++i) {
    EXPECT_EQ(run(children[i]->wait()).value(), ExitStatus::exited(i));
  }
}

}  // namespace
}  // namespace ovrin::proc
