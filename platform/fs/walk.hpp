// Walker: recursive directory walk for the file tools. Visits hidden entries, does not follow
// symbolic links, and by default honours ignore files the way git does (.gitignore inside a
// repository, its info/exclude, the user's global excludes file, and .ignore files anywhere,
// including those of the root's parent directories). One Walker belongs to one thread.
//
// Precedence: .ignore rules over git's, the deepest file first within each kind, then the
// repository's exclude file, then the global one. A repository nested below another is
// entered and judged by its own rules only, as git would judge it.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/fs/git_env.hpp"
#include "platform/fs/glob.hpp"

namespace ovrin::fs {

enum class FileKind { kFile, kDir, kSymlink, kOther };

// Views into the walker's buffers: valid until the next call of Walker::next().
struct WalkEntry {
  std::string_view path;  // the root as given, then '/' and the names below it
  std::string_view name;  // the last component of `path`
  FileKind kind;          // of the entry itself (links are not followed); the root's is followed
  std::size_t depth;      // 0 for the root
  // openat(dir_fd, at_name, ...) opens the entry without resolving `path` again.
  int dir_fd;
  const char* at_name;
};

struct WalkOptions {
  // Off: every entry is visited, .git included, and no ignore file is read.
  bool use_ignore_files = true;
  // Entries deeper than this are not visited: 1 lists the root's own entries only.
  std::optional<std::size_t> max_depth;
  // Each directory's entries by byte-wise name instead of the order the system lists them.
  bool sort_by_name = false;
  // When set, entries other than directories (below the root) must have a matching name.
  std::optional<GlobPattern> file_name_filter;
  // When set (an absolute canonical directory), a root directory that really lies outside it
  // is not entered: the walk ends with an EXDEV error after the root's entry.
  std::string confine_to;
};

class Walker {
 public:
  // Nothing is touched before the first next(). `env` names the user's home and XDG
  // directories, for the global excludes file.
  Walker(std::string root, WalkOptions options, GitUserEnv env);
  ~Walker();
  Walker(Walker&&) noexcept;
  Walker& operator=(Walker&&) noexcept;

  // The next entry, depth first, each directory right before its contents; nullopt at the
  // end. The root comes first and is always visited, whatever the rules say; a root that
  // cannot be stat'ed is an error and the end. A directory that cannot be read is an error
  // item (after its entry) and the walk goes on without it. Directories named ".git" are
  // neither visited nor entered while ignore files are in use.
  std::optional<Result<WalkEntry, IoError>> next();

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace ovrin::fs
