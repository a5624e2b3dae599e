#include "platform/fs/read_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/text/utf8.hpp"

namespace ovrin::fs {

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last(path.native()));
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

Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto out = read_text_file(path);
  if (!out) return unexpected(out.error() ? out.error()->message() : std::string(kNotUtf8));
  return std::move(*out);
}

Result<std::string, std::optional<IoError>> read_text_file(const std::filesystem::path& path) {
  auto out = read_whole_file(path);
  if (!out) return unexpected(std::optional<IoError>(std::move(out).error()));
  if (!text::is_valid_utf8(*out)) return unexpected(std::optional<IoError>());
  return std::move(*out);
}

}  // namespace ovrin::fs
