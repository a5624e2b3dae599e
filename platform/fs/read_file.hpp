// Whole-file reads for the small files the system keeps (configurations, instructions,
// session files). Blocking; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::fs {

// Every byte of the file at `path`; the error carries `path`.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// A read-only descriptor of the regular file at `path` (the caller closes it), or the text of
// why not: the I/O error's message, or "not a regular file: {path}" for a FIFO, device, socket
// or directory, which is never opened. The open cannot wait should one be swapped in.
Result<int, std::string> open_regular_file(const std::filesystem::path& path);

// The file as UTF-8 text, or the text of why it cannot be had (read_regular_file's message, or
// "stream did not contain valid UTF-8").
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// How read_regular_file opens and reads.
struct RegularRead {
  // A larger file is refused, unread past the limit.
  std::size_t max_bytes = std::numeric_limits<std::size_t>::max();
  // false: a symbolic link as the last component is refused (ELOOP) rather than followed.
  bool follow_link = true;
};

// Why read_regular_file gave no bytes.
struct FileReadError {
  enum class Kind : std::uint8_t { Io, NotRegular, TooLarge };
  Kind kind = Kind::Io;
  IoError io;  // the errno for Io; the path always
  std::size_t max_bytes = 0;  // for TooLarge

  // The I/O error's message, "not a regular file: {path}" or "file larger than {N} bytes: {path}".
  std::string message() const;
};

// Every byte of the regular file at `path`. A FIFO without a writer would block an open and a
// device could read without end, so only a regular file is opened (checked before the open),
// the open itself cannot wait should something else be swapped in (checked again on the open
// descriptor), and no more than `how.max_bytes` are read.
Result<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                     RegularRead how = {});

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace ovrin::fs
