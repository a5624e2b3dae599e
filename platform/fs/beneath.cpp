/*
 * Confines opens and directory creation to the tree below a directory descriptor. open_beneath
 * first tries openat2 with RESOLVE_BENEATH and RESOLVE_NO_MAGICLINKS. Once the kernel answers
 * ENOSYS, it records that in a process-wide flag and from then on uses open_beneath_by_components,
 * which opens one component at a time with O_NOFOLLOW and refuses "..". make_dirs_beneath walks
 * the same way but keeps a stack of directory descriptors, so ".." returns to the previous
 * directory, and it creates whatever is missing. bad_rel gates every entry point, while
 * real_dir_path and is_within let callers check where an open directory actually lies.
 */
#include "platform/fs/beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <optional>
#include <vector>

namespace ovrin::fs {
namespace {

// Set once the kernel has said it has no openat2.
std::atomic<bool> g_no_openat2{false};

// A rename elsewhere during resolution makes openat2 answer EAGAIN; it is worth a few tries.
constexpr int kOpenat2Tries = 8;

// True for input that every entry point refuses with EINVAL. An embedded NUL would cut the C
// string the kernel sees, and a leading '/' would make openat resolve from the filesystem root
// instead of from the handle.
bool bad_rel(std::string_view rel) {
  return rel.find('\0') != std::string_view::npos || (!rel.empty() && rel.front() == '/');
}

// The components of `rel` that name something ("" and "." do not).
std::vector<std::string_view> components(std::string_view rel) {
  std::vector<std::string_view> out;
  // Splitting on each '/' drops empty and "." pieces, so "./sub//b.txt" gives {"sub", "b.txt"};
  // ".." is kept for the callers to judge.
  while (!rel.empty()) {
    const std::size_t slash = rel.find('/');
    std::string_view c = rel.substr(0, slash);
    if (!c.empty() && c != ".") out.push_back(c);
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return out;
}

Result<int, IoError> open_rel_at(int dir_fd, std::string_view name, int flags, mode_t mode) {
  // A string_view need not end in NUL, so the name is copied before it goes to openat.
  std::string n(name);
  for (;;) {
    // Only EINTR retries; any other failure returns with the errno it left. O_CLOEXEC is added to
    // each descriptor opened here.
    int fd = ::openat(dir_fd, n.c_str(), flags | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    if (errno != EINTR) return unexpected(IoError::last());
  }
}

}  // namespace

namespace detail {

Result<int, IoError> open_beneath_by_components(int root_fd, std::string_view rel, int flags,
                                                mode_t mode) {
  if (bad_rel(rel)) return unexpected(IoError::from_code(EINVAL));
  const std::vector<std::string_view> parts = components(rel);
  // An empty path or one made only of "." and slashes, such as "./", has no components and opens
  // the root itself.
  if (parts.empty()) return open_rel_at(root_fd, ".", flags, mode);
  int cur = root_fd;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const bool last = i + 1 == parts.size();
    // ".." could climb above the root; the paths given here never need it.
    Result<int, IoError> next =
        parts[i] == ".." ? Result<int, IoError>(unexpected(IoError::from_code(EXDEV)))
        : last           ? open_rel_at(cur, parts[i], flags | O_NOFOLLOW, mode)
                         : open_rel_at(cur, parts[i], O_PATH | O_DIRECTORY | O_NOFOLLOW, 0);
    // Each intermediate descriptor is closed once the next has been opened from it, or once that
    // open failed. root_fd belongs to the caller and is never closed. Because every step carries
    // O_NOFOLLOW, any symbolic link on the way makes the open fail.
    if (cur != root_fd) ::close(cur);
    // On success of the last part, the descriptor passes to the caller; on any failure, the
    // previous intermediate was already closed above.
    if (!next || last) return next;
    cur = *next;
  }
  return unexpected(IoError::from_code(EINVAL));  // not reached: the last part returns
}

}  // namespace detail

Result<int, IoError> open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode) {
  if (bad_rel(rel)) return unexpected(IoError::from_code(EINVAL));
  // Relaxed ordering is enough here. The flag only skips a call that would fail with ENOSYS
  // anyway, so a thread that has not yet seen it merely tries openat2 once more.
  if (!g_no_openat2.load(std::memory_order_relaxed)) {
    const std::string path = rel.empty() ? std::string(".") : std::string(rel);
    open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
    // openat2 rejects a nonzero mode unless O_CREAT or O_TMPFILE is set, so mode is passed only in
    // that case.
    how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
    // RESOLVE_BENEATH follows links and ".." only while every step stays below root_fd and fails
    // with EXDEV otherwise; RESOLVE_NO_MAGICLINKS refuses /proc-style magic links.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
      long fd = ::syscall(SYS_openat2, root_fd, path.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      // EINTR always retries. EAGAIN retries while tries is below kOpenat2Tries, so the ninth
      // EAGAIN in a row is returned to the caller.
      if (errno == EINTR || (errno == EAGAIN && tries < kOpenat2Tries)) continue;
      // Only ENOSYS, meaning the kernel lacks openat2, falls through to the component walk; any
      // other errno is the answer.
      if (errno != ENOSYS) return unexpected(IoError::last());
      g_no_openat2.store(true, std::memory_order_relaxed);
      break;
    }
  }
  return detail::open_beneath_by_components(root_fd, rel, flags, mode);
}

Result<int, IoError> make_dirs_beneath(int root_fd, std::string_view rel, mode_t mode) {
  if (bad_rel(rel)) return unexpected(IoError::from_code(EINVAL));
  constexpr int kDirFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW;
  // The directories walked so far: each a real one, so ".." is the one before it.
  std::vector<int> walked;
  auto close_all = [&walked] {
    for (int fd : walked) ::close(fd);
  };
  for (std::string_view part : components(rel)) {
    if (part == "..") {
      // A ".." with nothing walked would leave the root, so it is EXDEV. Otherwise the top
      // directory is closed and dropped, and the one before it (or root_fd) becomes current again.
      // For example, "n5/../n6" makes n5, pops it, and then makes n6 directly under the root.
      if (walked.empty()) return unexpected(IoError::from_code(EXDEV));
      ::close(walked.back());
      walked.pop_back();
      continue;
    }
    const int cur = walked.empty() ? root_fd : walked.back();
    const std::string name(part);
    Result<int, IoError> next = open_rel_at(cur, name, kDirFlags, 0);
    // Only ENOENT leads to mkdirat. A non-directory or a symbolic link fails the
    // O_DIRECTORY|O_NOFOLLOW open with a different errno, which is returned as it is.
    if (!next && next.error().code == ENOENT) {
      // Made by someone else meanwhile is as good as made here.
      if (::mkdirat(cur, name.c_str(), mode) != 0 && errno != EEXIST) {
        next = unexpected(IoError::last());
      } else {
        // The new directory is opened again with the same flags rather than assumed, so a link
        // swapped in between is refused like any other.
        next = open_rel_at(cur, name, kDirFlags, 0);
      }
    }
    if (!next) {
      // Every descriptor still on the stack is closed before the error returns; root_fd is never
      // among them.
      close_all();
      return next;
    }
    walked.push_back(*next);
  }
  // With no components, or with ".." cancelling all of them, the result is a fresh O_PATH handle
  // of the root, so the caller can always close what it gets.
  if (walked.empty()) return open_rel_at(root_fd, ".", O_PATH | O_DIRECTORY, 0);
  const int last = walked.back();
  // The last descriptor is taken off the stack before close_all runs, so it survives and passes to
  // the caller.
  walked.pop_back();
  close_all();
  return last;
}

std::string real_dir_path(int fd) {
  // The kernel's /proc link for the descriptor holds the path that the descriptor resolves to.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  char buf[PATH_MAX];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  // The result is empty on a failed read, on a result that may have been cut at PATH_MAX (readlink
  // does not add a NUL and reports at most the buffer size), or on text that does not start with
  // '/'.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf || buf[0] != '/') return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

bool is_within(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  // Trailing slashes are stripped from dir first, so "/ws/" behaves as "/ws", and "/" contains
  // every absolute path.
  if (dir == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(dir)) return false;
  // The byte after the prefix must end a component: "/ws/a" is within "/ws", but "/ws-other/a" is
  // not.
  return path.size() == dir.size() || path[dir.size()] == '/';
}

}  // namespace ovrin::fs
