/*
 * Lists a directory by calling getdents64 into a caller-owned scratch buffer until it returns
 * zero. Each name except "." and ".." is appended to DirListing.names with its NUL, and its
 * offset, length and d_type are recorded in entries. read_file_at reads a whole file relative to a
 * directory descriptor in fixed chunks.
 */
#include "platform/fs/dir_reader.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ovrin::fs::detail {
namespace {

constexpr std::size_t kDentsBuffer = 64 * 1024;

}  // namespace

void DirListing::sort_by_name() {
  std::sort(entries.begin(), entries.end(),
            [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
}

int read_dir(int fd, DirListing& out, std::vector<char>& scratch) {
  // The scratch buffer only grows, so a caller that reuses it allocates once.
  if (scratch.size() < kDentsBuffer) scratch.resize(kDentsBuffer);
  for (;;) {
    ssize_t n = ::getdents64(fd, scratch.data(), scratch.size());
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Records vary in length, and off advances by d_reclen before the name is looked at.
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(scratch.data() + off);
      off += d->d_reclen;
      const char* nm = d->d_name;
      if (nm[0] == '.' && (nm[1] == '\0' || (nm[1] == '.' && nm[2] == '\0'))) continue;
      const std::size_t len = std::strlen(nm);
      // The offset is taken before the name is appended, and len + 1 bytes are copied so that
      // c_name can return a C string.
      out.entries.push_back({static_cast<std::uint32_t>(out.names.size()),
                             static_cast<std::uint16_t>(len), d->d_type});
      out.names.insert(out.names.end(), nm, nm + len + 1);
    }
  }
}

int read_file_at(int dir_fd, const char* name, std::string& out) {
  out.clear();
  // O_NONBLOCK lets a FIFO with no writer open and read as empty instead of waiting.
  int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return errno;
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return err;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return 0;
}

}  // namespace ovrin::fs::detail
