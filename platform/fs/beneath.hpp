// Opening paths below a directory handle so that nothing met on the way (a symbolic link
// swapped in after a path was checked, "..", a /proc magic link) can lead outside it, and
// creating missing directories the same way. Blocking; thread-safe. Descriptors returned
// are the caller's to close and are opened close-on-exec.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::fs {

// Opens `rel` (relative, '/'-separated; "" or "." is the directory itself) below the
// directory `root_fd` with `flags` (and `mode` when creating). Links inside are followed as
// long as every step stays below; a step outside is EXDEV. Uses openat2 with RESOLVE_BENEATH
// and RESOLVE_NO_MAGICLINKS, or, on kernels without it, one openat per component with
// O_NOFOLLOW (where every link is refused). A NUL byte or an absolute `rel` is EINVAL.
Result<int, IoError> open_beneath(int root_fd, std::string_view rel, int flags, mode_t mode = 0);

// Creates each missing directory of `rel` below `root_fd`, one component at a time; the
// components that exist must be real directories (a link is ENOTDIR), and ".." goes back to
// the directory before (never above the root: EXDEV). Returns a handle (O_PATH) of the last
// directory.
Result<int, IoError> make_dirs_beneath(int root_fd, std::string_view rel, mode_t mode = 0777);

// Where the open directory `fd` really is, as the kernel names it; empty when it cannot say.
std::string real_dir_path(int fd);

// True when `path` is `dir` or below it, both absolute and canonical, compared by components.
bool is_within(std::string_view path, std::string_view dir);

namespace detail {
// The component-by-component way of open_beneath, used where openat2 is missing.
Result<int, IoError> open_beneath_by_components(int root_fd, std::string_view rel, int flags,
                                                mode_t mode);
}  // namespace detail

}  // namespace ovrin::fs
