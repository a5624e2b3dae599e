// Glob over the file system: the paths that match a pattern (absolute or relative to the
// working directory), files and directories alike, in directory order. No ignore files are
// consulted. Symbolic links are followed, as a glob does, but never into a directory that is
// already being walked above (no loops). Stateless functions; safe from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/fs/glob.hpp"

namespace ovrin::fs {

// A match (valid during the call) or an error met on the way (e.g. an unreadable
// directory, with its path). Return false to stop.
using GlobVisitor = std::function<bool(const Result<std::string_view, IoError>& item)>;

// The walk starts at the longest literal prefix of the pattern ("src/a" for "src/a/*/x.rs");
// a prefix that does not exist yields nothing. Results keep that prefix as written, and a
// relative pattern without one yields relative paths ("a.rs", not "./a.rs"). "**" stands for
// directories, so a trailing "**" yields the directory itself and every directory below it;
// a trailing '/' keeps only directories. Errors are yielded and the walk goes on. Each path is
// yielded once, also when brace alternatives overlap. With `confine_to` (an absolute canonical
// directory) the walk never enters a directory that really lies outside it: a link out is
// yielded as a name but not followed, and a starting directory outside yields nothing.
void glob_each(const GlobPattern& pattern, const GlobVisitor& visit,
               std::string_view confine_to = {});

// Compiles `pattern` with the default options (braces literal) and collects every item.
Result<std::vector<Result<std::string, IoError>>, GlobError> glob(std::string_view pattern);

}  // namespace ovrin::fs
