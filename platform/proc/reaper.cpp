#include "platform/proc/reaper.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace ovrin::proc::detail {
namespace {

// Everything below runs in a forked copy of a multi-threaded process: only system calls, no
// allocation, no locks.

int retry_read(int fd, void* buf, std::size_t n) {
  ssize_t r;
  do {
    r = ::read(fd, buf, n);
  } while (r < 0 && errno == EINTR);
  return static_cast<int>(r);
}

void write_errno(int fd, int code) {
  ssize_t r;
  do {
    r = ::write(fd, &code, sizeof code);
  } while (r < 0 && errno == EINTR);
}

// Closes every descriptor from 3 up but those in `keep` (sorted ascending, each >= 3).
void close_all_but(const int* keep, int n) {
  unsigned from = 3;
  for (int i = 0; i < n; ++i) {
    unsigned k = static_cast<unsigned>(keep[i]);
    if (k > from) ::close_range(from, k - 1, 0);
    from = k + 1;
  }
  ::close_range(from, ~0U, 0);
}

char* put_number(char* at, long v) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
  while (n > 0) *at++ = digits[--n];
  return at;
}

// Sends SIGKILL to each child of this (single-threaded) process. A listed child cannot be reaped
// by anyone else, so its pid cannot be reused before the signal lands.
void kill_children_listed(int fd) {
  char buf[4096];
  long pid = 0;
  bool in_number = false;
  for (;;) {
    int n = retry_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      char c = buf[i];
      if (c >= '0' && c <= '9') {
        pid = pid * 10 + (c - '0');
        in_number = true;
      } else if (in_number) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        pid = 0;
        in_number = false;
      }
    }
  }
  if (in_number) ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// The parent pid in /proc/<pid>/stat, read after the command name (which may hold anything).
long parent_in_stat(const char* name) {
  char path[64] = "/proc/";
  char* at = path + 6;
  while (*name != '\0' && at < path + 50) *at++ = *name++;
  const char tail[] = "/stat";
  for (char c : tail) *at++ = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  int n = retry_read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return -1;
  int close = -1;
  for (int i = 0; i < n; ++i) {
    if (buf[i] == ')') close = i;
  }
  // ") S 1234 ..."
  int i = close + 4;
  if (close < 0 || i >= n) return -1;
  long ppid = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i) ppid = ppid * 10 + (buf[i] - '0');
  return ppid;
}

// Without the children list (kernels built without it) every process is looked at.
void kill_children_scanned(long self) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(8) char buf[8192];
  for (;;) {
    long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<struct dirent64*>(buf + off);
      off += d->d_reclen;
      if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
      if (parent_in_stat(d->d_name) != self) continue;
      long pid = 0;
      for (const char* c = d->d_name; *c != '\0'; ++c) pid = pid * 10 + (*c - '0');
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
  }
  ::close(dir);
}

void kill_children() {
  const long self = ::getpid();
  char path[64] = "/proc/self/task/";
  char* at = put_number(path + 16, self);
  const char tail[] = "/children";
  for (char c : tail) *at++ = c;
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    kill_children_scanned(self);
    return;
  }
  kill_children_listed(fd);
  ::close(fd);
}

// --- giving back the host's memory ---

// Under Address-, Thread- or MemorySanitizer the shadow memory is anonymous too: the reaper
// then keeps everything. GCC names the first two by macro (it has no MemorySanitizer), clang
// answers __has_feature for all three.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define OVRIN_REAPER_KEEPS_MEMORY 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define OVRIN_REAPER_KEEPS_MEMORY 1
#endif
#endif
#ifndef OVRIN_REAPER_KEEPS_MEMORY
unsigned long hex_at(const char*& s) {
  unsigned long v = 0;
  for (;; ++s) {
    const char c = *s;
    if (c >= '0' && c <= '9') {
      v = v * 16 + static_cast<unsigned long>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      v = v * 16 + static_cast<unsigned long>(c - 'a' + 10);
    } else {
      return v;
    }
  }
}

bool starts(const char* s, const char* prefix) {
  for (; *prefix != '\0'; ++s, ++prefix) {
    if (*s != *prefix) return false;
  }
  return true;
}

bool holds(unsigned long start, unsigned long end, const void* p) {
  const auto at = reinterpret_cast<unsigned long>(p);
  return at >= start && at < end;
}

// What is read of one line of /proc/self/maps, "start-end perms offset dev inode [name]".
struct Mapping {
  unsigned long start = 0;
  unsigned long end = 0;
  bool private_writable = false;
  bool file = true;
  bool anonymous_name = false;  // no name, "[heap]" or "[anon:...]"
};

bool read_mapping(const char* s, Mapping& m) {
  m.start = hex_at(s);
  if (*s++ != '-') return false;
  m.end = hex_at(s);
  if (*s++ != ' ') return false;
  for (int i = 0; i < 4; ++i) {
    if (s[i] == '\0') return false;
  }
  m.private_writable = s[1] == 'w' && s[3] == 'p';
  s += 4;
  for (int field = 0; field < 3; ++field) {  // offset, device, inode
    while (*s == ' ') ++s;
    const char* from = s;
    while (*s != ' ' && *s != '\0') ++s;
    if (field == 2) m.file = s - from != 1 || *from != '0';
  }
  while (*s == ' ') ++s;
  m.anonymous_name = *s == '\0' || starts(s, "[heap]") || starts(s, "[anon:");
  return true;
}

// Private, writable, anonymous memory that holds neither of `keep`. The zero-filled tail of a
// file's data segment (a library's globals) directly follows that file's mapping: it stays.
bool host_memory(const Mapping& m, const Mapping& before, const void* const keep[2]) {
  if (!m.private_writable || m.file || !m.anonymous_name) return false;
  if (before.file && before.end == m.start) return false;
  return !holds(m.start, m.end, keep[0]) && !holds(m.start, m.end, keep[1]);
}
#endif

// The reaper is a copy of the host, so every page the host writes while the program lives would
// be copied and kept for it. After the program has started it needs none of the host's heap or
// other threads' stacks: only its own stack, its thread block (errno, the stack guard) and the
// globals of the libraries it calls. Everything is bound at load, so no call needs the dynamic
// linker's tables.
void drop_host_memory() {
#ifndef OVRIN_REAPER_KEEPS_MEMORY
  int marker = 0;
  const void* const keep[2] = {&marker, &errno};
  const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char buf[4096];
  char line[256];
  int used = 0;
  Mapping before;
  for (;;) {
    const int n = retry_read(fd, buf, sizeof buf);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      if (buf[i] != '\n') {
        if (used < static_cast<int>(sizeof line) - 1) line[used++] = buf[i];
        continue;
      }
      line[used] = '\0';
      used = 0;
      Mapping m;
      if (!read_mapping(line, m)) continue;
      if (host_memory(m, before, keep)) {
        ::madvise(reinterpret_cast<void*>(m.start), m.end - m.start, MADV_DONTNEED);
      }
      before = m;
    }
  }
  ::close(fd);
#endif
}

struct Tracked {
  pid_t program;
  int status = 0;
  bool reaped = false;

  void note(pid_t pid, int st) {
    if (pid == program) {
      status = st;
      reaped = true;
    }
  }
};

[[noreturn]] void exit_like(const Tracked& t) {
  if (!t.reaped) ::_exit(127);
  if (WIFEXITED(t.status)) ::_exit(WEXITSTATUS(t.status));
  const int sig = WTERMSIG(t.status);
  struct rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  ::sigaction(sig, &dfl, nullptr);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::kill(::getpid(), sig);
  ::_exit(128 + sig);
}

// Reports errno as the reason the program did not start.
[[noreturn]] void fail_setup(int report) {
  write_errno(report, errno);
  ::_exit(127);
}

[[noreturn]] void run_program(const ReapedLaunch& l, int report) {
  for (int target = 0; target < 3; ++target) {
    if (l.stdio[target] >= 0 && ::dup2(l.stdio[target], target) < 0) fail_setup(report);
  }
  const int keep[] = {report};
  close_all_but(keep, 1);
  ::setpgid(0, 0);
  if (l.cwd != nullptr && ::chdir(l.cwd) != 0) fail_setup(report);
  // A fresh program: default dispositions and nothing blocked, whatever the host had.
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(l.path, l.argv, l.envp);
  fail_setup(report);
}

// A descriptor from 3 up (0-2 may be free in the host, and are the program's to take).
int above_stdio_raw(int fd) {
  if (fd < 0 || fd >= 3) return fd;
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return moved;
}

// Two reapers stand between the host and the program: its parent, which the program can find and
// signal, and a keeper, the host's child, above it. Each is a subreaper and ends everything below
// it once its child ends or its control socket has a byte or reads closed; the parent's control
// is a socket only the keeper holds. A killed parent leaves what it held to the keeper, a stopped
// one is continued by it, and a killed keeper closes the parent's control.
[[noreturn]] void reaper_main(const ReapedLaunch& l, int control, int report, bool keeper) {
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::setpgid(0, 0);  // out of the host's group: a terminal's Ctrl-C is the host's to handle
  int keep[5] = {control, report, l.stdio[0], l.stdio[1], l.stdio[2]};
  std::sort(keep, keep + 5);
  int* first = std::find_if(keep, keep + 5, [](int fd) { return fd >= 0; });
  close_all_but(first, static_cast<int>(keep + 5 - first));

  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) fail_setup(report);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);
  int sigfd = ::signalfd(-1, &chld, SFD_CLOEXEC);
  if (sigfd < 0) fail_setup(report);
  int inner[2] = {-1, -1};  // [0] stays with the keeper, [1] is the parent's control
  if (keeper) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, inner) != 0) fail_setup(report);
    inner[0] = above_stdio_raw(inner[0]);
    inner[1] = above_stdio_raw(inner[1]);
    if (inner[0] < 0 || inner[1] < 0) fail_setup(report);
  }
  pid_t pid = ::_Fork();
  if (pid < 0) fail_setup(report);
  if (pid == 0) {
    if (keeper) reaper_main(l, inner[1], report, false);
    run_program(l, report);
  }
  // The child holds the only copies of the streams and of the report pipe now.
  ::close(report);
  for (int fd : l.stdio) {
    if (fd >= 0) ::close(fd);
  }
  if (keeper) ::close(inner[1]);
  drop_host_memory();

  Tracked t{pid};
  bool stop = false;
  // The keeper hears of its child stopping too, and continues it.
  const int flags = WNOHANG | __WALL | (keeper ? WUNTRACED : 0);
  while (!stop && !t.reaped) {
    struct pollfd fds[2] = {{control, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) {
      struct signalfd_siginfo info;
      retry_read(sigfd, &info, sizeof info);
      int st;
      pid_t r;
      // Orphans that end on their own are reaped as they go.
      while ((r = ::waitpid(-1, &st, flags)) > 0) {
        if (WIFSTOPPED(st)) {
          if (r == pid) ::kill(pid, SIGCONT);
          continue;
        }
        t.note(r, st);
      }
    }
    if (fds[0].revents != 0) stop = true;  // a kill request, or the one above is gone
  }
  // The child's group first, while its unreaped leader keeps the group id ours; then each
  // child, over and over: a killed child's own children become ours when it dies. A killed
  // parent is never waited for: SIGKILL ends a stopped process too.
  if (!t.reaped) ::kill(-pid, SIGKILL);
  for (;;) {
    kill_children();
    int st;
    pid_t r = ::waitpid(-1, &st, __WALL);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // no child left
    }
    t.note(r, st);
  }
  exit_like(t);
}

}  // namespace

Result<Reaper, IoError> start_reaper(const ReapedLaunch& launch) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return unexpected(IoError::last());
  }
  UniqueFd ours(sv[0]);
  UniqueFd theirs = above_stdio(UniqueFd(sv[1]));
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return unexpected(IoError::last());
  UniqueFd report_read(rp[0]);
  UniqueFd report_write = above_stdio(UniqueFd(rp[1]));
  if (!theirs || !report_write) return unexpected(IoError::last());

  pid_t pid = ::_Fork();
  if (pid < 0) return unexpected(IoError::last());
  if (pid == 0) reaper_main(launch, theirs.get(), report_write.get(), /*keeper=*/true);
  theirs.reset();
  report_write.reset();

  // End of file: the program was executed. Four bytes: the error that stopped it.
  int code = 0;
  int got = retry_read(report_read.get(), &code, sizeof code);
  if (got == static_cast<int>(sizeof code)) {
    ours.reset();  // the reaper sees the host end close and reaps what there is
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return unexpected(IoError::from_code(code));
  }
  return Reaper{pid, std::move(ours)};
}

void request_kill(const UniqueFd& control) noexcept {
  const char byte = 'k';
  ::send(control.get(), &byte, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

}  // namespace ovrin::proc::detail
