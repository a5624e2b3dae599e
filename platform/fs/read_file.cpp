#include "platform/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/utf8.hpp"

namespace ovrin::fs {
namespace {

// Every byte from the open `fd`, which is closed.
Result<std::string, IoError> read_all(int fd, const std::filesystem::path& path) {
  std::string out;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      IoError e = IoError::last(path.native());
      ::close(fd);
      return unexpected(std::move(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

std::string not_regular(const std::filesystem::path& path) {
  return "not a regular file: " + path.string();
}

}  // namespace

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last(path.native()));
  return read_all(fd, path);
}

Result<int, std::string> open_regular_file(const std::filesystem::path& path) {
  // A FIFO without a writer would block the open, a device could read without end: only
  // regular files are opened, and the open itself cannot wait should one be swapped in.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return unexpected(IoError::last().message());
  if (!S_ISREG(st.st_mode)) return unexpected(not_regular(path));
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return unexpected(IoError::last().message());
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return unexpected(not_regular(path));
  }
  return fd;
}

Result<std::string, std::string> read_regular_file(const std::filesystem::path& path) {
  Result<int, std::string> fd = open_regular_file(path);
  if (!fd) return unexpected(std::move(fd).error());
  auto out = read_all(*fd, path);
  if (!out) return unexpected(out.error().message());
  return std::move(*out);
}

Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  Result<std::string, std::string> out = read_regular_file(path);
  if (!out) return out;
  if (!text::is_valid_utf8(*out)) return unexpected(std::string(kNotUtf8));
  return out;
}

Result<std::string, std::optional<IoError>> read_text_file(const std::filesystem::path& path) {
  auto out = read_whole_file(path);
  if (!out) return unexpected(std::optional<IoError>(std::move(out).error()));
  if (!text::is_valid_utf8(*out)) return unexpected(std::optional<IoError>());
  return std::move(*out);
}

}  // namespace ovrin::fs
