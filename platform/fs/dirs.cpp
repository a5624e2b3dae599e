/*
 * Creates a directory and any missing parents. ensure_dir normalises the path and returns early if
 * it is already a directory. make tries mkdir and recurses on the parent only when mkdir reports
 * ENOENT, then tries again.
 */
#include "platform/fs/dirs.hpp"

#include <sys/stat.h>

#include <cerrno>

namespace ovrin::fs {
namespace {

bool is_dir(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Result<void, IoError> make(const std::filesystem::path& p, mode_t mode, int depth) {
  if (::mkdir(p.c_str(), mode) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (is_dir(p)) return {};
    return unexpected(IoError::from_code(EEXIST, p.string()));
  }
  // Any error other than ENOENT is final, and depth caps the recursion at 4096 levels.
  if (err != ENOENT || depth > 4096) return unexpected(IoError::from_code(err, p.string()));
  std::filesystem::path parent = p.parent_path();
  if (parent.empty() || parent == p) return unexpected(IoError::from_code(err, p.string()));
  OVRIN_TRY(make(parent, mode, depth + 1));
  // EEXIST with a directory in place means another caller created it first, which counts as
  // success.
  if (::mkdir(p.c_str(), mode) == 0 || (errno == EEXIST && is_dir(p))) return {};
  return unexpected(IoError::last(p.string()));
}

}  // namespace

Result<void, IoError> ensure_dir(const std::filesystem::path& path, mode_t mode) {
  // "a/b/" names the same directory as "a/b"; mkdir of the trailing empty name would fail.
  std::filesystem::path p = path.lexically_normal();
  // For example, "a/b/" keeps an empty filename after normalising, and its parent_path is "a/b".
  if (!p.empty() && !p.has_filename()) p = p.parent_path();
  if (p.empty() || is_dir(p)) return {};
  return make(p, mode, 0);
}

std::string_view file_extension(std::string_view name) {
  const size_t dot = name.rfind('.');
  // A dot at index 0 makes ".json" extensionless, and "a." yields the empty text after its dot.
  if (dot == std::string_view::npos || dot == 0) return {};
  return name.substr(dot + 1);
}

}  // namespace ovrin::fs
