// Test helpers for platform/fs: a temporary directory tree removed at the end, and a way to
// run code without root's right to read anything (the tests run as root). Test-only.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/uuid.hpp"

namespace ovrin::fs::testing {

class TempTree {
 public:
  TempTree() {
    root_ = std::filesystem::temp_directory_path() / ("ovrin-fs-" + uuid_v4());
    std::filesystem::create_directories(root_);
    ::chmod(root_.c_str(), 0755);
  }
  ~TempTree() {
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::string str() const { return root_.string(); }
  std::filesystem::path operator/(std::string_view rel) const { return root_ / rel; }

  // Creates the file and its missing parent directories.
  void file(std::string_view rel, std::string_view content = "") const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
  }
  void dir(std::string_view rel) const { std::filesystem::create_directories(root_ / rel); }
  void link(std::string_view rel, std::string_view target) const {
    std::filesystem::path p = root_ / rel;
    std::filesystem::create_directories(p.parent_path());
    std::filesystem::create_symlink(target, p);
  }

 private:
  std::filesystem::path root_;
};

// Runs `fn` in a child process; when this process is root, the child first becomes "nobody"
// so that permission bits apply to it. Returns what `fn` returned, or "<child failed>".
inline std::string run_unprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "<child failed>";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0) {
      if (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
          ::setresuid(65534, 65534, 65534) != 0) {
        ::_exit(2);
      }
    }
    std::string out = fn();
    std::string_view rest = out;
    while (!rest.empty()) {
      ssize_t n = ::write(fds[1], rest.data(), rest.size());
      if (n <= 0) ::_exit(3);
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<child failed>";
  return out;
}

}  // namespace ovrin::fs::testing
