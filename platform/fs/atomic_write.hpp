// Atomic file replacement: the target holds either its old content or the new content in
// full, even across a crash. Every file the system keeps goes through here. Thread-safe: the
// temporary file has a random name, so concurrent writers never share one. The write loop
// it runs, write_all, serves other writers to a descriptor too.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::fs {

// The step of an atomic write that failed, so callers can say which.
enum class WriteStep : uint8_t {
  Create,  // creating the temporary file (or setting its mode)
  Write,   // writing the bytes
  Sync,    // syncing the temporary file
  Rename,  // moving the temporary file over the target
};

struct WriteFailure {
  WriteStep step;
  IoError error;                   // carries the target's path
  std::filesystem::path temp_path;  // the temporary file that was (to be) written
};

// A write whose rename took place: the target holds the new bytes. When the directory could
// not be synced afterwards the rename may not outlast a crash; that is worth a warning, but the
// write has happened, so it is no failure.
struct Written {
  std::optional<IoError> directory_sync;  // why the directory sync failed
};

// Every byte of `bytes` through write(2) on `fd`, from its current offset, a short write or
// an interrupted one going on where it stopped. The error carries no path.
Result<void, IoError> write_all(int fd, std::string_view bytes);

// "{path} was written, but syncing its directory failed: {error}".
std::string unsynced_warning(const std::filesystem::path& path, const IoError& error);

// atomic_write, telling which step failed.
Result<Written, WriteFailure> atomic_write_steps(const std::filesystem::path& path,
                                                 std::string_view bytes,
                                                 std::optional<mode_t> mode = {});

// Writes `bytes` to a new temporary file beside `path` (O_CREAT|O_EXCL, random name), fsyncs
// it, renames it over `path` and fsyncs the directory. With `mode` the file gets exactly that
// mode (the umask does not apply), and it never exists with looser permissions; without it
// the file is created 0666 less the umask. On failure the temporary file is removed and
// `path` is left as it was; the error carries `path`.
Result<Written, IoError> atomic_write(const std::filesystem::path& path, std::string_view bytes,
                                   std::optional<mode_t> mode = {});

// Removes from `dir` the temporary files that writes of files named "*<suffix>" left behind
// when their process died mid-write: regular files named as atomic_write names them, last
// changed more than `age` ago (a younger one may belong to a write still going on). Nothing
// else is touched, links included. Returns how many were removed; an unreadable directory
// gives 0.
std::size_t remove_stale_temporaries(const std::filesystem::path& dir, std::string_view suffix,
                                     std::chrono::seconds age);
// The same for the writes of the one file `file_name`.
std::size_t remove_stale_temporaries_of(const std::filesystem::path& dir,
                                        std::string_view file_name, std::chrono::seconds age);

}  // namespace ovrin::fs
