/*
 * Replaces a file by writing a uniquely named temporary beside it, syncing it, renaming it over
 * the target and then syncing the directory; a failure before the rename removes the temporary and
 * reports the step. atomic_write wraps atomic_write_steps and keeps only the IoError.
 * random_suffix and temporary_target share one name format, and remove_stale uses it to find
 * temporaries left by dead writers, filtered by target name and age.
 */
#include "platform/fs/atomic_write.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <optional>
#include <string>

#include "platform/base/random.hpp"

namespace ovrin::fs {
namespace {

constexpr int kNameAttempts = 16;
// A temporary file is "." + the target's name + ".tmp-" + kSuffixLength of kChars.
constexpr std::string_view kTmpMarker = ".tmp-";
constexpr std::size_t kSuffixLength = 12;
constexpr std::string_view kChars = "abcdefghijklmnopqrstuvwxyz0123456789";

// 36^12 is about 4.7e18, below 2^64 (about 1.8e19), so one random_u64 has enough value to supply
// all 12 digits.
std::string random_suffix() {
  std::uint64_t r = random_u64();
  std::string s;
  for (std::size_t i = 0; i < kSuffixLength; ++i) {
    s.push_back(kChars[r % 36]);
    r /= 36;
  }
  return s;
}

// `path` only labels the error; fsync's errno is saved before close can change it.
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

Result<void, IoError> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return unexpected(IoError::last());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::string unsynced_warning(const std::filesystem::path& path, const IoError& error) {
  return path.string() + " was written, but syncing its directory failed: " + error.message();
}

Result<Written, WriteFailure> atomic_write_steps(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 std::optional<mode_t> mode) {
  const std::string shown = path.string();
  std::filesystem::path dir = path.parent_path();
  // A bare file name has an empty parent, and "." sends both the temporary and the directory sync
  // to the current directory.
  if (dir.empty()) dir = ".";
  const std::string base = path.filename().string();

  std::filesystem::path tmp;
  int fd = -1;
  for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
    tmp = dir / ("." + base + std::string(kTmpMarker) + random_suffix());
    // O_EXCL makes open fail instead of reusing any existing entry, links included, so each writer
    // gets its own file; passing the mode here as well means the file is never looser than
    // requested before fchmod.
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode.value_or(0666));
    // Only a name clash is retried; any other error, such as ENOENT for a missing directory, ends
    // the write at once.
    if (fd < 0 && errno != EEXIST) {
      return unexpected(WriteFailure{WriteStep::Create, IoError::last(shown), tmp});
    }
  }
  if (fd < 0) return unexpected(WriteFailure{WriteStep::Create, IoError::from_code(EEXIST, shown), tmp});

  // errno is read when the call's argument is evaluated, before close and unlink here can change
  // it; the error names the target, not the temporary.
  auto fail = [&](WriteStep step, int err) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return unexpected(WriteFailure{step, IoError::from_code(err, shown), tmp});
  };

  // open() applied the umask; set the exact mode before any content is written.
  if (mode && ::fchmod(fd, *mode) != 0) return fail(WriteStep::Create, errno);
  if (auto r = write_all(fd, bytes); !r) return fail(WriteStep::Write, r.error().code);
  // The data is on disk before the rename points the name at it, so a crash cannot leave the
  // target holding a partial file.
  if (::fsync(fd) != 0) return fail(WriteStep::Sync, errno);
  int rc = ::close(fd);
  // Cleared so that fail() does not close the descriptor twice; a close error counts as the Write
  // step.
  fd = -1;
  if (rc != 0) return fail(WriteStep::Write, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(WriteStep::Rename, errno);
  // The new content is in place from here on, whatever the directory sync says.
  Written out;
  if (auto synced = sync_dir(dir, shown); !synced) out.directory_sync = std::move(synced).error();
  return out;
}

Result<Written, IoError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                      std::optional<mode_t> mode) {
  auto written = atomic_write_steps(path, bytes, mode);
  if (!written) return unexpected(std::move(written).error().error);
  return std::move(*written);
}

namespace {

// The name of the file that the temporary file `name` was to replace, if it is one.
std::optional<std::string_view> temporary_target(std::string_view name) {
  // fixed is 1 + 5 + 12 = 18, and only longer names qualify, so the target is never empty:
  // ".session.json.tmp-abc123def456" (30 characters) yields the 12 characters after the dot,
  // "session.json".
  const std::size_t fixed = 1 + kTmpMarker.size() + kSuffixLength;
  if (name.size() <= fixed || name.front() != '.') return std::nullopt;
  std::string_view random = name.substr(name.size() - kSuffixLength);
  if (random.find_first_not_of(kChars) != std::string_view::npos) return std::nullopt;
  if (name.substr(name.size() - kSuffixLength - kTmpMarker.size(), kTmpMarker.size()) != kTmpMarker) {
    return std::nullopt;
  }
  return name.substr(1, name.size() - fixed);
}

template <class Matches>
std::size_t remove_stale(const std::filesystem::path& dir, std::chrono::seconds age,
                         Matches target_matches) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return 0;
  const int dfd = ::dirfd(d);
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(age.count());
  std::size_t removed = 0;
  while (const dirent* e = ::readdir(d)) {
    std::optional<std::string_view> target = temporary_target(e->d_name);
    if (!target || !target_matches(*target)) continue;
    struct stat st;
    // AT_SYMLINK_NOFOLLOW stats a link itself, so the S_ISREG test skips links instead of judging
    // their targets; entries that vanish in the meantime are skipped too.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_mtime >= cutoff) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace

std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view suffix,
                                     std::chrono::seconds age) {
  return remove_stale(dir, age, [suffix](std::string_view target) {
    // A target must be longer than the suffix: "x.json" matches ".json", but ".json" alone does
    // not.
    return target.size() > suffix.size() && target.ends_with(suffix);
  });
}

std::size_t remove_stale_temporaries_of(const std::filesystem::path& dir,
                                        std::string_view file_name, std::chrono::seconds age) {
  return remove_stale(dir, age, [file_name](std::string_view target) { return target == file_name; });
}

}  // namespace ovrin::fs
