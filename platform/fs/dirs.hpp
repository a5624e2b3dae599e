// Directory creation: ensure_dir makes a directory and any missing parents, like
// `mkdir -p`, with a chosen mode for the ones it creates. Safe to call concurrently for
// the same path (a directory created by someone else meanwhile counts as success).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::fs {

// Directories created here get `mode` less the umask (0700 stays 0700); existing ones are
// left as they are. Fails with EEXIST when `path` is something other than a directory, and
// with ENOTDIR when one of its parents is.
Result<void, IoError> ensure_dir(const std::filesystem::path& path, mode_t mode = 0777);

// The text after a file name's last "." unless that "." is its first character; empty when
// there is none ("a.json" -> "json", ".json" -> "", "a.json.tmp" -> "tmp").
std::string_view file_extension(std::string_view name);

}  // namespace ovrin::fs
