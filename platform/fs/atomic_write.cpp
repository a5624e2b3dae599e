#include "platform/fs/atomic_write.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/base/random.hpp"

namespace ovrin::fs {
namespace {

constexpr int kNameAttempts = 16;

std::string random_suffix() {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::uint64_t r = random_u64();
  std::string s;
  for (int i = 0; i < 12; ++i) {
    s.push_back(kChars[r % 36]);
    r /= 36;
  }
  return s;
}

Result<void, IoError> write_all(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last(path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<void, IoError> sync_dir(const std::filesystem::path& dir, const std::string& path) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return unexpected(IoError::last(path));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename itself has still happened.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return unexpected(IoError::from_code(err, path));
  return {};
}

}  // namespace

Result<void, WriteFailure> atomic_write_steps(const std::filesystem::path& path,
                                              std::string_view bytes,
                                              std::optional<mode_t> mode) {
  const std::string shown = path.string();
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  const std::string base = path.filename().string();

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    tmp = dir / ("." + base + ".tmp-" + random_suffix());
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    if (fd < 0 && errno != EEXIST) {
      return unexpected(WriteFailure{WriteStep::Create, IoError::last(shown), tmp});
    }
  }
  if (fd < 0) return unexpected(WriteFailure{WriteStep::Create, IoError::from_code(EEXIST, shown), tmp});

  auto fail = [&](WriteStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(WriteFailure{step, IoError::from_code(err, shown), tmp});
  };

  // open() applied the umask; set the exact mode before any content is written.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(WriteStep::Create, errno);
  if (auto r = write_all(fd, bytes, shown); !r) return fail(WriteStep::Write, r.error().code);
  if (::fsync(fd) != 0) return fail(WriteStep::Sync, errno);
  int rc = ::close(fd);
  fd = -1;
  if (rc != 0) return fail(WriteStep::Write, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, errno);
  if (auto synced = sync_dir(dir, shown); !synced) {
    return unexpected(WriteFailure{WriteStep::Sync, std::move(synced).error(), tmp});
  }
  return {};
}

Result<void, IoError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                   std::optional<mode_t> mode) {
  auto written = atomic_write_steps(path, bytes, mode);
  if (!written) return unexpected(std::move(written).error().error);
  return {};
}

}  // namespace ovrin::fs
