// What several built-in file tools share: reading their arguments, joining paths to the
// workspace, display paths relative to the workspace, reading a text file, writing a file in
// place, and telling line endings apart. Stateless functions; safe from any thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/records/error.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/proc/unique_fd.hpp"
#include "platform/runtime/error.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// Files up to this size are read and written inline on the calling task; larger ones go to the
// blocking pool so that a worker is not held up.
inline constexpr std::uint64_t kInlineFileBytes = 1 << 20;

// The error text of a file whose bytes are not UTF-8.
inline constexpr std::string_view kNotUtf8Message = "stream did not contain valid UTF-8";

// --- arguments -------------------------------------------------------------------------------

// The member `key` when `args` is an object and the member a JSON string, else null.
const std::string* string_arg(const json::Value& args, std::string_view key);

// The member `key` when it is a JSON integer written without fraction or exponent, at least 0
// and within 64 bits; `fallback` in every other case.
std::uint64_t u64_arg_or(const json::Value& args, std::string_view key, std::uint64_t fallback);

// True only when the member `key` is the JSON value true.
bool true_arg(const json::Value& args, std::string_view key);

// --- paths -----------------------------------------------------------------------------------

// `text` joined to the workspace; an absolute text stands alone. Nothing is made canonical.
std::filesystem::path join_to_workspace(const ToolContext& ctx, std::string_view text);

// `path` relative to `base` when it lies below it component by component ("." and empty
// components are skipped on both sides), else the whole path; invalid UTF-8 is replaced. A path
// equal to `base` gives an empty text. "/ws-other/x" is not below "/ws".
std::string display_path(const std::filesystem::path& path, const std::filesystem::path& base);

// --- opening inside the workspace ----------------------------------------------------------

// Where a path lies in the workspace: the canonical workspace and the part below it.
struct WorkspaceSpot {
  std::filesystem::path workspace;
  std::string rel;
};

// The spot of `path` (absolute) when it lies in `workspace`: judged where it really leads,
// walked link by link with missing folders taken as ones to be made (ovrin::fs::resolve_links;
// a final link only when `follow_final`), else by its text (then the open below the workspace
// decides); nothing for a path outside, which only calls without a boundary check reach.
std::optional<WorkspaceSpot> workspace_spot(const std::filesystem::path& workspace,
                                            const std::filesystem::path& path, bool follow_final);

// The spot of a path that is canonical already and lies in the canonical `workspace` (as
// ToolContext::resolve_path gives it): no query of the file system.
WorkspaceSpot spot_of_canonical(const std::filesystem::path& workspace,
                                const std::filesystem::path& path);

// Opens the spot's part beneath a handle of its workspace (see below). Blocking.
Result<proc::UniqueFd, IoError> open_at_spot(const WorkspaceSpot& spot, int flags,
                                             mode_t mode = 0);

// Opens `path` (absolute) for a file tool. A path in the workspace is opened beneath a handle
// of the workspace, so that a link swapped in after the path was checked cannot take the open
// outside (EXDEV then); any other path by its name. Blocking.
Result<proc::UniqueFd, IoError> open_in_workspace(const std::filesystem::path& workspace,
                                                  const std::filesystem::path& path, int flags,
                                                  mode_t mode = 0);

// Creates the missing directories of `dir` (absolute) the same way, one at a time below the
// workspace's handle; outside the workspace by name. Blocking.
Result<void, IoError> create_dirs_in_workspace(const std::filesystem::path& workspace,
                                               const std::filesystem::path& dir);

// --- file content ----------------------------------------------------------------------------

// Every function below opens through open_in_workspace with `workspace`.

// Reads `path` from the start in pieces of up to 64 KiB, handing each to `piece` (which may be
// called no more once it returns false). A FIFO, device or socket reads as empty, so that a
// call never waits for a writer or reads without end. Blocking.
Result<void, IoError> read_pieces(const std::filesystem::path& workspace,
                                  const std::filesystem::path& path,
                                  const std::function<bool(std::string_view)>& piece);
// The same for a file at a known spot.
Result<void, IoError> read_pieces(const WorkspaceSpot& spot,
                                  const std::function<bool(std::string_view)>& piece);

// The whole file as UTF-8 text. The error is the display text: the system's message, or
// kNotUtf8Message. Inline for small files, on the blocking pool for large ones; the outer error
// is a blocking-pool failure.
rt::Task<Result<Result<std::string, std::string>, GeneralError>> read_text_file(
    std::filesystem::path workspace, std::filesystem::path path);
// The same for the whole file's bytes, whatever they are.
rt::Task<Result<Result<std::string, std::string>, GeneralError>> read_file_bytes(
    std::filesystem::path workspace, std::filesystem::path path);

// A write that failed, and what became of the file's old content when it was known.
struct WriteFailure {
  enum class Old : std::uint8_t { unknown, restored, lost };
  explicit WriteFailure(IoError e) : error(std::move(e)) {}

  IoError error;
  Old old = Old::unknown;
  std::optional<IoError> restore_error;  // why a lost one could not be put back

  // The system's error, then "; its old text was put back" or "; its old text could not be
  // put back: {}" when the old content was known.
  std::string message() const;
};

// Opens `path` for writing (created when missing; a final symbolic link is not followed; a FIFO
// without a reader fails) and writes `bytes` whole over it in place, so that the file keeps its
// identity, mode and links, then cuts it to their length. A write that fails part-way (a full
// disk, a file-size limit) puts `previous`, the file's content before, back when it is given:
// over the bytes it reached, the rest being untouched, and cut to its old length.
// Blocking.
Result<void, WriteFailure> write_file_in_place(const std::filesystem::path& workspace,
                                               const std::filesystem::path& path,
                                               std::string_view bytes,
                                               std::optional<std::string_view> previous = {});

// write_file_in_place, inline for small contents and on the blocking pool (with its own copies
// of the bytes) for large ones; the outer error is a blocking-pool failure.
rt::Task<Result<Result<void, WriteFailure>, GeneralError>> write_file(
    std::filesystem::path workspace, std::filesystem::path path, std::string_view bytes,
    std::optional<std::string_view> previous = {});

// The error completion of a call whose blocking-pool job could not run.
GeneralError file_io_pool_error(const rt::JoinError& e);

// --- line endings -------------------------------------------------------------------------

enum class LineEnding : std::uint8_t { lf, crlf };

// The ending of the first line that has one; lf for a text without a line feed.
LineEnding detect_line_ending(std::string_view text);
std::string_view line_ending_text(LineEnding ending);

}  // namespace ovrin::code
