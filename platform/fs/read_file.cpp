#include "platform/fs/read_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/text/utf8.hpp"

namespace ovrin::fs {
namespace {

// Every byte from the open `fd`, which is closed; past `limit` it stops with one byte more.
Result<std::string, IoError> read_all(int fd, const std::filesystem::path& path,
                                      size_t limit = std::numeric_limits<size_t>::max()) {
  std::string out;
  char buf[1 << 16];
  while (out.size() <= limit) {
    const size_t room = limit - out.size();
    const size_t want = room >= sizeof buf ? sizeof buf : room + 1;
    const ssize_t n = ::read(fd, buf, want);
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

}  // namespace

std::string FileReadError::message() const {
  switch (kind) {
    case Kind::Io: return io.message();
    case Kind::NotRegular: return "not a regular file: " + io.path;
    case Kind::TooLarge: return "file larger than " + std::to_string(max_bytes) + " bytes: " + io.path;
  }
  return io.message();
}

namespace {

// A descriptor of the regular file at `path` and its size at the open. A FIFO without a writer
// would block an open and a device could read without end, so only a regular file is opened
// (checked before the open), and the open itself cannot wait should something else be swapped
// in (checked again on the descriptor).
struct OpenedRegular {
  int fd;
  std::uintmax_t size;
};

Result<OpenedRegular, FileReadError> open_checked(const std::filesystem::path& path,
                                                  bool follow_link) {
  auto refused = [&](FileReadError::Kind kind, int code = 0) {
    return unexpected(FileReadError{kind, IoError::from_code(code, path.native())});
  };
  struct stat st {};
  if ((follow_link ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0) {
    return refused(FileReadError::Kind::Io, errno);
  }
  if (S_ISLNK(st.st_mode)) return refused(FileReadError::Kind::Io, ELOOP);
  if (!S_ISREG(st.st_mode)) return refused(FileReadError::Kind::NotRegular);
  const int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (follow_link ? 0 : O_NOFOLLOW);
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return refused(FileReadError::Kind::Io, errno);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return refused(FileReadError::Kind::NotRegular);
  }
  return OpenedRegular{fd, static_cast<std::uintmax_t>(st.st_size)};
}

}  // namespace

Result<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                     RegularRead how) {
  auto refused = [&](FileReadError::Kind kind, int code = 0) {
    return unexpected(FileReadError{kind, IoError::from_code(code, path.native()), how.max_bytes});
  };
  auto opened = open_checked(path, how.follow_link);
  if (!opened) return unexpected(std::move(opened).error());
  if (opened->size > how.max_bytes) {
    ::close(opened->fd);
    return refused(FileReadError::Kind::TooLarge);
  }
  auto out = read_all(opened->fd, path, how.max_bytes);
  if (!out) return refused(FileReadError::Kind::Io, out.error().code);
  if (out->size() > how.max_bytes) return refused(FileReadError::Kind::TooLarge);  // grew meanwhile
  return std::move(*out);
}

Result<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last(path.native()));
  return read_all(fd, path);
}

Result<int, std::string> open_regular_file(const std::filesystem::path& path) {
  auto opened = open_checked(path, true);
  if (!opened) return unexpected(opened.error().message());
  return opened->fd;
}

Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path) {
  auto out = read_regular_file(path);
  if (!out) return unexpected(out.error().message());
  if (!text::is_valid_utf8(*out)) return unexpected(std::string(kNotUtf8));
  return std::move(*out);
}

}  // namespace ovrin::fs
