// UniqueFd: sole owner of a file descriptor, closed when the owner goes. Move-only; not
// thread-safe (one owner).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <utility>

namespace ovrin::proc {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept { return std::exchange(fd_, -1); }
  void reset() noexcept {
    // close() is not retried on EINTR: on Linux the descriptor is gone either way.
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_ = -1;
};

// `fd` moved above the standard streams (a copy, close-on-exec), so that placing a child's
// streams on 0-2 cannot overwrite it. Invalid when the copy fails.
inline UniqueFd above_stdio(UniqueFd fd) noexcept {
  if (fd.get() > 2) return fd;
  return UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 3));
}

}  // namespace ovrin::proc
