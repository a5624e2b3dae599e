/*
 * Serves a numbered window of a UTF-8 text file's lines. The file is read in pieces; each piece is
 * checked as UTF-8 and then fed to WindowScanner, which counts every line but keeps only those in
 * the half-open window [offset, offset + limit), cut to kMaxLineBytes bytes. Files no larger than
 * kInlineFileBytes, or whose size cannot be read, are scanned in the calling task, and larger ones
 * on a blocking pool through spawn_blocking. A closing note gives the number of lines past the
 * window.
 */
#include "core/tools/builtin/read.hpp"

#include <fmt/format.h>

#include <limits>
#include <optional>
#include <utility>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/schema.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

// Used when the caller gives no limit.
constexpr std::uint64_t kDefaultLimit = 2000;
// The most bytes of one line that the listing shows.
constexpr std::size_t kMaxLineBytes = 2000;

// Builds the listing while the file streams past: only lines inside the window are kept, and
// of those only the bytes that can be shown.
class WindowScanner {
 public:
  // The window end saturates at the largest value instead of wrapping when offset + limit
  // overflows; a limit of 0 gives an empty window.
  WindowScanner(std::uint64_t offset, std::uint64_t limit)
      : offset_(offset),
        end_(limit > std::numeric_limits<std::uint64_t>::max() - offset
                 ? std::numeric_limits<std::uint64_t>::max()
                 : offset + limit) {}

  // Pieces may split a line anywhere; append gathers its bytes across calls, and a line ends only
  // at a line feed.
  void feed(std::string_view piece) {
    while (!piece.empty()) {
      std::size_t nl = piece.find('\n');
      append(piece.substr(0, nl));
      if (nl == std::string_view::npos) return;
      end_line(true);
      piece.remove_prefix(nl + 1);
    }
  }

  // The last line may lack its line feed; it still counts.
  void finish() {
    // A final line with no line feed counts only if it has bytes, so "a\n" has one line, "a\nb"
    // two and "" none.
    if (line_len_ > 0) end_line(false);
  }

  std::uint64_t total() const { return index_; }
  std::uint64_t offset() const { return offset_; }
  // One past the last line shown, clamped to the lines that exist.
  std::uint64_t end() const { return std::min(index_, end_); }
  std::string take_listing() { return std::move(out_); }

 private:
  bool in_window() const { return index_ >= offset_ && index_ < end_; }

  void append(std::string_view bytes) {
    if (bytes.empty()) return;
    // One byte past the cap tells a carriage return that is cut off from one that is shown.
    if (in_window() && kept_.size() <= kMaxLineBytes) {
      // Keeps at most kMaxLineBytes + 1 bytes however many pieces the line spans; line_len_ still
      // counts the whole line.
      kept_.append(bytes.substr(0, kMaxLineBytes + 1 - kept_.size()));
    }
    line_len_ += bytes.size();
    last_byte_ = bytes.back();
  }

  void end_line(bool had_line_feed) {
    if (in_window()) {
      std::size_t len = line_len_;
      // As in the patch tool, a carriage return is dropped only before a line feed. A 2000-byte
      // line followed by "\r\n" keeps 2001 bytes, and len 2000 shows all of the text without the
      // '\r'.
      if (had_line_feed && len > 0 && last_byte_ == '\r') --len;
      std::string_view shown(kept_.data(), std::min(kept_.size(), len));
      shown = text::truncate_to_bytes(shown, kMaxLineBytes);
      // Numbers are 1-based while offset is 0-based, right-aligned to width 6 and followed by a
      // tab; with offset 40 the first line shown is numbered 41.
      fmt::format_to(std::back_inserter(out_), "{:>6}\t{}\n", index_ + 1, shown);
    }
    ++index_;
    kept_.clear();
    line_len_ = 0;
    last_byte_ = 0;
  }

  std::uint64_t offset_;
  std::uint64_t end_;
  std::uint64_t index_ = 0;
  std::string kept_;
  std::uint64_t line_len_ = 0;
  char last_byte_ = 0;
  std::string out_;
};

struct ReadFailure {
  std::string message;
};

// `spot`: where the file lies when that is known already, else it is found from `workspace`.
Result<ToolOutput, ReadFailure> read_window(const fs::path& workspace,
                                            const std::optional<WorkspaceSpot>& spot,
                                            const fs::path& path, std::uint64_t offset,
                                            std::uint64_t limit) {
  // Prefixes every read failure with the path.
  auto failed = [&path](std::string why) {
    return unexpected(ReadFailure{fmt::format("Failed to read file {}: {}", path.string(), why)});
  };
  WindowScanner scanner(offset, limit);
  text::Utf8PieceChecker utf8;
  bool valid = true;
  // Returns false once the bytes fail the UTF-8 check, and the scanner is fed only pieces that
  // passed.
  auto scan = [&](std::string_view piece) {
    valid = utf8.feed(piece);
    if (valid) scanner.feed(piece);
    return valid;
  };
  if (auto r = spot ? read_pieces(*spot, scan) : read_pieces(workspace, path, scan); !r) {
    return failed(r.error().message());
  }
  // Both the per-piece result and finish() must pass for the text to count as UTF-8.
  if (!valid || !utf8.finish()) return failed(std::string(kNotUtf8Message));
  scanner.finish();

  std::uint64_t total = scanner.total();
  // Only a non-empty file rejects the offset; an empty file returns an empty listing for any
  // offset. A 3-line file with offset 3 gives "Offset 3 exceeds file length (3 lines)".
  if (total > 0 && offset >= total) {
    return unexpected(
        ReadFailure{fmt::format("Offset {} exceeds file length ({} lines)", offset, total)});
  }
  std::string listing = scanner.take_listing();
  // For a 5000-line file with the default limit, end() is 2000 and the note reports 3000 more
  // lines.
  if (scanner.end() < total) {
    fmt::format_to(std::back_inserter(listing),
                   "\n... ({} more lines not shown, use offset/limit to read more)\n",
                   total - scanner.end());
  }
  return ToolOutput::ok(std::move(listing));
}

// A read failure becomes a failed tool output, not an error.
ToolOutput to_output(Result<ToolOutput, ReadFailure> r) {
  if (!r) return ToolOutput::failure(std::move(r.error().message));
  return std::move(*r);
}

}  // namespace

std::string ReadTool::name() const { return "read"; }

std::string ReadTool::description() const {
  return "Read the contents of a file. Returns line-numbered output. Supports text files and "
         "images.";
}

json::Value ReadTool::parameters() const {
  return tool_schema(
      {
          {"file_path",
           schema_property("string",
                           "Required. Path to the file to read, absolute or relative to the "
                           "workspace. Always provide this exact field name: 'file_path'.")},
          {"offset",
           schema_property("integer",
                           "Optional. Line number to start reading from. 0-indexed. Default: 0.")},
          {"limit", schema_property("integer",
                                    "Optional. Maximum number of lines to read. Default: 2000.")},
      },
      {"file_path"},
      {json::Value::object({{"file_path", "src/main.rs"}}),
       json::Value::object({{"file_path", "src/main.rs"}, {"offset", 40}, {"limit", 80}})});
}

rt::Task<Result<ToolOutput, GeneralError>> ReadTool::execute(const json::Value& args,
                                                            const ToolContext& ctx) const {
  const std::string* file_path = string_arg(args, "file_path");
  if (file_path == nullptr) co_return ToolOutput::failure("file_path parameter is required");
  // Both default when absent; the schema calls offset a 0-based line number.
  std::uint64_t offset = u64_arg_or(args, "offset", 0);
  std::uint64_t limit = u64_arg_or(args, "limit", kDefaultLimit);

  auto resolved = ctx.resolve_path(*file_path);
  if (!resolved) co_return ToolOutput::failure("Failed to resolve path: " + resolved.error());
  fs::path path = std::move(*resolved);
  // Canonical and inside the canonical workspace: its place there needs no second walk.
  std::error_code ec;
  // If the canonical workspace cannot be found, spot stays empty and read_window finds the file
  // from the workspace instead.
  const fs::path workspace = ctx.canonical_workspace(ec);
  std::optional<WorkspaceSpot> spot;
  if (!ec) spot = spot_of_canonical(workspace, path);

  std::uintmax_t size = fs::file_size(path, ec);
  // An error from file_size also takes the inline path, where the read itself reports the failure.
  if (ec || size <= kInlineFileBytes) {
    co_return to_output(read_window(ctx.workspace, spot, path, offset, limit));
  }
  // Everything the job uses is captured by value because it runs on another thread; the context is
  // not captured.
  auto job = [workspace = ctx.workspace, spot = std::move(spot), path = std::move(path), offset,
              limit] { return read_window(workspace, spot, path, offset, limit); };
  auto r = co_await rt::spawn_blocking(std::move(job));
  // A failure of the pool itself is an error, unlike a failed read, which is tool output.
  if (!r) co_return unexpected(file_io_pool_error(r.error()));
  co_return to_output(std::move(*r));
}

}  // namespace ovrin::code
