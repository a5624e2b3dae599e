#include "platform/proc/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <thread>

#include "platform/proc/pipe_stream.hpp"
#include "platform/proc/reaper.hpp"
#include "platform/proc/unique_fd.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

extern char** environ;

namespace ovrin::proc {
namespace {

namespace asio = rt::asio;
using Descriptor = asio::posix::stream_descriptor;

// waitid() that leaves the child a zombie. Exited: its status; still running: nullopt.
Result<std::optional<ExitStatus>, IoError> peek_exit(pid_t pid, int flags) {
  siginfo_t info{};
  int rc;
  do {
    rc = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | flags);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return unexpected(IoError::last());
  if (info.si_pid == 0) return std::optional<ExitStatus>();
  return std::optional<ExitStatus>(info.si_code == CLD_EXITED ? ExitStatus::exited(info.si_status)
                                                              : ExitStatus::killed(info.si_status));
}

// How often a reaper asked to end is continued again while it has not: a process of its tree
// may stop it again after the first SIGCONT.
constexpr auto kNudgeEvery = std::chrono::milliseconds(20);

void reap_blocking(pid_t pid, bool reaper) {
  int status;
  if (!reaper) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return;
  }
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r > 0 || (r < 0 && errno != EINTR)) return;
    ::kill(pid, SIGCONT);  // still ours: not reaped
    std::this_thread::sleep_for(kNudgeEvery);
  }
}

// Completes at once when the child has exited (or cannot be waited for); otherwise parks until
// cancelled.
rt::Task<void> exited_or_park(pid_t pid) {
  auto now = peek_exit(pid, WNOHANG);
  if (!now || *now) co_return;
  co_await rt::sleep_until(rt::TimePoint::max());
}

class OsChild final : public Child {
 public:
  explicit OsChild(pid_t pid, UniqueFd reaper_control = {})
      : pid_(pid), reaper_control_(std::move(reaper_control)) {}

  ~OsChild() override {
    kill();
    const bool reaper = static_cast<bool>(reaper_control_);
    reaper_control_.reset();
    exit_fd_.reset();
    int status;
    pid_t r;
    do {
      r = ::waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r != 0) return;  // reaped now (or not ours to reap)
    // SIGKILL is delivered asynchronously: reap off this thread rather than wait here.
    pid_t pid = pid_;
    if (rt::Runtime* runtime = rt::Runtime::peek()) {
      if (runtime->blocking_pool().submit([pid, reaper] { reap_blocking(pid, reaper); })) return;
    }
    reap_blocking(pid, reaper);
  }

  int pid() const override { return pid_; }
  std::unique_ptr<WriteStream> take_stdin() override { return std::move(stdin_); }
  std::unique_ptr<ReadStream> take_stdout() override { return std::move(stdout_); }
  std::unique_ptr<ReadStream> take_stderr() override { return std::move(stderr_); }

  Result<std::optional<ExitStatus>, IoError> try_wait() override {
    {
      std::lock_guard lk(mu_);
      if (status_) return status_;
    }
    auto s = peek_exit(pid_, WNOHANG);
    if (s && *s) {
      std::lock_guard lk(mu_);
      status_ = *s;
    }
    return s;
  }

  rt::Task<Result<ExitStatus, IoError>> wait() override {
    for (;;) {
      auto s = try_wait();
      if (!s) co_return unexpected(std::move(s).error());
      if (*s) co_return **s;
      if (exit_fd_ && nudging_.load()) {
        auto ended = co_await rt::timeout(kNudgeEvery, exit_event());
        if (!ended) {
          ::kill(pid_, SIGCONT);
          continue;
        }
        OVRIN_CO_TRY(*ended);
      } else if (exit_fd_) {
        OVRIN_CO_TRY(co_await exit_event());
      } else {
        // No pidfd: a blocking waitid on the pool, which the group kill of an abandoned call
        // ends promptly.
        auto job = [pid = pid_] { return peek_exit(pid, 0); };
        auto done = co_await rt::spawn_blocking(std::move(job));
        if (!done) co_return unexpected(IoError::from_code(EAGAIN));
        if (!*done) co_return unexpected(std::move(*done).error());
      }
    }
  }

  // A reaper is asked to end its descendants rather than killed: killing it would set them free.
  // It is continued too, in case the program stopped it. Otherwise the zombie leader still holds
  // the group id, so this cannot reach an unrelated group.
  void kill() override {
    if (reaper_control_) {
      detail::request_kill(reaper_control_);
      ::kill(pid_, SIGCONT);
      nudging_.store(true);
    } else {
      ::kill(-pid_, SIGKILL);
    }
  }

  std::unique_ptr<WriteStream> stdin_;
  std::unique_ptr<ReadStream> stdout_;
  std::unique_ptr<ReadStream> stderr_;
  std::optional<Descriptor> exit_fd_;  // the pidfd, readable once the child has exited

 private:
  // Waits for the pidfd to turn readable. The reactor is edge-triggered and a wait only sees
  // edges after it was queued, so the exit is checked again once the wait is queued: an exit
  // in between is seen by the check.
  rt::Task<Result<void, IoError>> exit_event() {
    auto ex = co_await asio::this_coro::executor;
    auto [order, wait_ec, check_error] =
        co_await asio::experimental::make_parallel_group(
            exit_fd_->async_wait(Descriptor::wait_read, asio::deferred),
            asio::co_spawn(ex, exited_or_park(pid_), asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)order;
    if (wait_ec == asio::error::operation_aborted && check_error) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (wait_ec && wait_ec != asio::error::operation_aborted) {
      co_return unexpected(IoError::from_code(wait_ec.value()));
    }
    co_return Result<void, IoError>{};
  }

  const pid_t pid_;
  UniqueFd reaper_control_;
  std::atomic<bool> nudging_{false};  // a reaper asked to end: waits keep continuing it
  std::mutex mu_;
  std::optional<ExitStatus> status_;
};

struct PipeEnds {
  UniqueFd parent;
  UniqueFd child;
};

Result<PipeEnds, IoError> make_pipe(bool parent_reads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return unexpected(IoError::last());
  UniqueFd read_end(fds[0]);
  UniqueFd write_end(fds[1]);
  PipeEnds ends = parent_reads ? PipeEnds{std::move(read_end), std::move(write_end)}
                               : PipeEnds{std::move(write_end), std::move(read_end)};
  // A child end on 0-2 could be overwritten by another stream's dup2 before its own.
  ends.child = above_stdio(std::move(ends.child));
  if (!ends.child) return unexpected(IoError::last());
  return ends;
}

class FileActions {
 public:
  FileActions() { posix_spawn_file_actions_init(&fa_); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Arranges child stream `target` (0, 1 or 2); a piped one leaves this process's end in `ends`.
Result<void, IoError> plan_stream(FileActions& fa, int target, Stdio mode,
                                  std::optional<PipeEnds>& ends) {
  int rc = 0;
  switch (mode) {
    case Stdio::inherit:
      return {};
    case Stdio::null:
      rc = posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null",
                                            target == 0 ? O_RDONLY : O_WRONLY, 0);
      break;
    case Stdio::pipe: {
      auto made = make_pipe(/*parent_reads=*/target != 0);
      if (!made) return unexpected(std::move(made).error());
      ends = std::move(*made);
      rc = posix_spawn_file_actions_adddup2(fa.get(), ends->child.get(), target);
      break;
    }
  }
  if (rc != 0) return unexpected(IoError::from_code(rc));
  return {};
}

std::optional<std::string_view> find_env(const std::vector<std::string>& env,
                                         std::string_view name) {
  for (const std::string& e : env) {
    if (e.size() > name.size() && e[name.size()] == '=' && e.starts_with(name)) {
      return std::string_view(e).substr(name.size() + 1);
    }
  }
  return std::nullopt;
}

// The program as the child will exec it: a name without '/' is searched on the child's PATH,
// relative entries counting from the child's working directory, as the child itself would.
Result<std::string, IoError> resolve_program(const Command& command,
                                             const std::vector<std::string>& env) {
  const std::string& program = command.program;
  if (program.empty()) return unexpected(IoError::from_code(ENOENT, program));
  if (program.find('/') != std::string::npos) return program;
  std::string_view dirs = find_env(env, "PATH").value_or("/usr/local/bin:/usr/bin:/bin");
  int error = ENOENT;
  for (;;) {
    std::size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    std::string probe = candidate;
    if (candidate[0] != '/' && !command.cwd.empty()) probe = command.cwd + "/" + candidate;
    struct stat st;
    if (::stat(probe.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(probe.c_str(), X_OK) == 0) return candidate;
      error = EACCES;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return unexpected(IoError::from_code(error, program));
}

// From here on the child is owned: any failure below kills and reaps it.
std::unique_ptr<Child> own_child(pid_t pid, UniqueFd reaper_control, std::optional<PipeEnds>& in,
                                 std::optional<PipeEnds>& out, std::optional<PipeEnds>& err) {
  auto child = std::make_unique<OsChild>(pid, std::move(reaper_control));
  if (in) child->stdin_ = make_pipe_writer(std::move(in->parent));
  if (out) child->stdout_ = make_pipe_reader(std::move(out->parent));
  if (err) child->stderr_ = make_pipe_reader(std::move(err->parent));
  // The system call itself: some C libraries' <sys/pidfd.h> declares pidfd_open without C
  // linkage, and a module compiled against one fails to load.
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) child->exit_fd_.emplace(rt::Runtime::get().executor(), pidfd);
  return child;
}

// The child end of stream `target` for a program started by a reaper: a pipe's end, /dev/null,
// or -1 to inherit.
Result<UniqueFd, IoError> reaped_stream(int target, Stdio mode, std::optional<PipeEnds>& ends) {
  switch (mode) {
    case Stdio::inherit:
      return UniqueFd();
    case Stdio::null: {
      UniqueFd null(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
      if (!null) return unexpected(IoError::last("/dev/null"));
      UniqueFd moved = above_stdio(std::move(null));
      if (!moved) return unexpected(IoError::last());
      return moved;
    }
    case Stdio::pipe: {
      auto made = make_pipe(/*parent_reads=*/target != 0);
      if (!made) return unexpected(std::move(made).error());
      ends = std::move(*made);
      return std::move(ends->child);
    }
  }
  return unexpected(IoError::from_code(EINVAL));
}

Result<std::unique_ptr<Child>, IoError> spawn_reaped(const Command& command,
                                                    const std::string& path,
                                                    std::vector<char*>& argv,
                                                    std::vector<char*>& envp) {
  std::optional<PipeEnds> ends[3];
  UniqueFd child_ends[3];
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    auto end = reaped_stream(target, modes[target], ends[target]);
    if (!end) return unexpected(std::move(end).error());
    child_ends[target] = std::move(*end);
  }
  detail::ReapedLaunch launch{path.c_str(),
                              argv.data(),
                              envp.data(),
                              command.cwd.empty() ? nullptr : command.cwd.c_str(),
                              {child_ends[0].get(), child_ends[1].get(), child_ends[2].get()}};
  auto reaper = detail::start_reaper(launch);
  if (!reaper) {
    IoError e = std::move(reaper).error();
    e.path = command.program;
    return unexpected(std::move(e));
  }
  return own_child(reaper->pid, std::move(reaper->control), ends[0], ends[1], ends[2]);
}

class OsSpawner final : public Spawner {
 public:
  Result<std::unique_ptr<Child>, IoError> spawn(const Command& command) override {
    return proc::spawn(command);
  }
};

}  // namespace

Result<std::unique_ptr<Child>, IoError> spawn(const Command& command) {
  if (!command.cwd.empty()) {
    // posix_spawn would report a missing directory as if the program were missing.
    struct stat st;
    if (::stat(command.cwd.c_str(), &st) != 0) return unexpected(IoError::last(command.cwd));
    if (!S_ISDIR(st.st_mode)) return unexpected(IoError::from_code(ENOTDIR, command.cwd));
  }
  std::vector<std::string> env = child_environment(command, environ);
  auto path = resolve_program(command, env);
  if (!path) return unexpected(std::move(path).error());

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const std::string& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (command.reap_descendants) return spawn_reaped(command, *path, argv, envp);

  FileActions fa;
  std::optional<PipeEnds> in, out, err;
  OVRIN_TRY(plan_stream(fa, 0, command.stdin_mode, in));
  OVRIN_TRY(plan_stream(fa, 1, command.stdout_mode, out));
  OVRIN_TRY(plan_stream(fa, 2, command.stderr_mode, err));
  // Descriptors opened elsewhere without O_CLOEXEC must not leak into the child: one holding a
  // pipe's write end would keep its reader from ever seeing the end.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(fa.get(), 3); rc != 0) {
    return unexpected(IoError::from_code(rc));
  }
  if (!command.cwd.empty()) {
    if (int rc = posix_spawn_file_actions_addchdir_np(fa.get(), command.cwd.c_str()); rc != 0) {
      return unexpected(IoError::from_code(rc, command.cwd));
    }
  }

  SpawnAttr attr;
  // A fresh program: its own process group (so the group can be killed as one), no blocked
  // signals, default dispositions (a host that ignores SIGPIPE must not pass that on).
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &none);
  posix_spawnattr_setsigdefault(attr.get(), &all);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path->c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return unexpected(IoError::from_code(rc, command.program));
  return own_child(pid, {}, in, out, err);
}

std::shared_ptr<Spawner> os_spawner() {
  static const std::shared_ptr<Spawner> spawner = std::make_shared<OsSpawner>();
  return spawner;
}

}  // namespace ovrin::proc
