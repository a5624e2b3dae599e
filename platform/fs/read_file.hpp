// Whole-file reads for the small files the system keeps (configurations, instructions,
// session files). Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <optional>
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

// Every byte of the regular file at `path`, or open_regular_file's text of why not.
Result<std::string, std::string> read_regular_file(const std::filesystem::path& path);

// The file as UTF-8 text, or read_regular_file's text of why it cannot be had, or "stream did
// not contain valid UTF-8".
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// The same keeping the I/O error; an error without one means the bytes are not UTF-8.
Result<std::string, std::optional<IoError>> read_text_file(const std::filesystem::path& path);

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace ovrin::fs
