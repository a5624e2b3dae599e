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

// The file as UTF-8 text, or the text of why it cannot be had (the I/O error's message,
// "not a regular file: {path}" for a FIFO, device, socket or directory, which is never
// opened, or "stream did not contain valid UTF-8").
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

// The same keeping the I/O error; an error without one means the bytes are not UTF-8.
Result<std::string, std::optional<IoError>> read_text_file(const std::filesystem::path& path);

inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

}  // namespace ovrin::fs
