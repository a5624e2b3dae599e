// Whole-file reads for the small files the system keeps (configurations, instructions,
// session files). Blocking; thread-safe.
#pragma once

#include <filesystem>
#include <string>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::fs {

// Every byte of the file at `path`; the error carries `path`.
Result<std::string, IoError> read_whole_file(const std::filesystem::path& path);

// The file as UTF-8 text, or the text of why it cannot be had (the I/O error's message,
// "not a regular file: {path}" for a FIFO, device, socket or directory, which is never
// opened, or "stream did not contain valid UTF-8").
Result<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace ovrin::fs
