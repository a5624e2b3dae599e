/*
 * Applies a unified diff to one file held as a vector of lines, then writes the result back.
 * execute reads the file, parse_diff turns the diff into hunks (each keeps only its header's old
 * start line and its tagged lines), and apply_diff splices the hunks in from the bottom up, each
 * through apply_hunk. apply_hunk looks for the hunk's old side at or below its start line, first
 * with context checked and then with removed lines only. All edits happen in memory and any
 * failing hunk stops the run, so the file is written only when every hunk applied.
 */
#include "core/tools/builtin/patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/schema.hpp"
#include "platform/log/log.hpp"
#include "platform/text/quote.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

// The test for context-mismatch warnings checks this target string exactly.
constexpr std::string_view kPatchLogTarget = "ovrin_code_core::tools::builtin::patch";

// Chosen by a diff line's first character: ' ' is context, '-' is removed, '+' is added.
enum class LineKind : std::uint8_t { context, removed, added };

struct HunkLine {
  LineKind kind;
  std::string text;
};

// One hunk in diff order: its old side is the context and removed lines, its new side the
// context and added lines.
struct Hunk {
  // 1-based, as in the header; 0 comes from "-0,0" and means before the first line. The header's
  // line counts are not kept.
  std::size_t old_start = 0;
  std::vector<HunkLine> lines;

  // Lines this hunk covers in the file: context plus removed. For " a\n-b\n+B\n c" that is 3.
  std::size_t old_size() const {
    std::size_t n = 0;
    for (const HunkLine& l : lines) n += l.kind == LineKind::added ? 0 : 1;
    return n;
  }
  // When the context-checked search fails, a hunk with removed lines gets a second, context-free
  // search; a hunk without them is placed at its start line.
  bool removes() const {
    return std::any_of(lines.begin(), lines.end(),
                       [](const HunkLine& l) { return l.kind == LineKind::removed; });
  }
};

// Lines cut at each line feed; the line feed and a carriage return right before it are removed,
// and a final line feed does not start an empty last line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    // The carriage return is dropped only when a line feed follows, so "a\r\nb" gives "a", "b" and
    // a lone "\r" at the very end stays. Empty text gives no lines, and "\n" gives one empty line.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// Any line beginning with "@@" counts, "@@@@" included; parse_header then rejects the malformed
// ones.
bool is_header(std::string_view line) { return line.size() >= 2 && line.substr(0, 2) == "@@"; }

// A decimal number with an optional leading "+", within size_t.
std::optional<std::size_t> parse_line_number(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::size_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::size_t>(c - '0');
    // This is value * 10 + digit <= max rearranged so nothing overflows; the 23-digit start in the
    // tests fails here.
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

// The old start line of a header "@@ -start[,count] +start[,count] @@ ...".
Result<std::size_t, std::string> parse_header(std::string_view header) {
  // The closing "@@" is searched from index 2 so the opening pair is not found again; for "@@@@"
  // it is found at 2, the range text is empty, and the old-range error follows.
  std::size_t close = header.find("@@", 2);
  if (close == std::string_view::npos) {
    return unexpected(fmt::format("Invalid hunk header: {}", header));
  }
  std::vector<std::string_view> ranges =
      text::split_whitespace(text::trim(header.substr(2, close - 2)));
  // Only the first token, the old range, is read; the new range and both counts are ignored.
  if (ranges.empty() || ranges.front().front() != '-') {
    return unexpected(fmt::format("Invalid old range in hunk header: {}", header));
  }
  std::string_view old_range = ranges.front().substr(1);
  // Only the text before a comma counts, so "-,2" yields an empty number and fails, while "-+2"
  // yields 2.
  std::optional<std::size_t> start = parse_line_number(old_range.substr(0, old_range.find(',')));
  if (!start) return unexpected(fmt::format("Invalid old start line in hunk header: {}", header));
  return *start;
}

Result<std::vector<Hunk>, std::string> parse_diff(std::string_view diff) {
  std::vector<std::string_view> lines = split_lines(diff);
  // Lines before the first header, such as "---" and "+++" file names, are skipped.
  auto it = std::find_if(lines.begin(), lines.end(), is_header);
  if (it == lines.end()) return unexpected(std::string("No @@ hunk headers found in diff"));
  std::vector<Hunk> hunks;
  while (it != lines.end()) {
    Hunk hunk;
    auto start = parse_header(*it);
    // One bad header fails the whole diff, even after good hunks.
    if (!start) return unexpected(std::move(start).error());
    hunk.old_start = *start;
    // A hunk runs until the next header or the end of the diff, so a header with no lines yields
    // an empty hunk.
    for (++it; it != lines.end() && !is_header(*it); ++it) {
      std::string_view line = *it;
      // An empty line is taken as context with empty text.
      if (line.empty()) {
        hunk.lines.push_back({LineKind::context, {}});
      } else if (line.front() == ' ') {
        hunk.lines.push_back({LineKind::context, std::string(line.substr(1))});
      } else if (line.front() == '+') {
        hunk.lines.push_back({LineKind::added, std::string(line.substr(1))});
      } else if (line.front() == '-') {
        hunk.lines.push_back({LineKind::removed, std::string(line.substr(1))});
      } else if (line.front() == '\\') {
        // "\ No newline at end of file" describes the line before it; it is no file content.
      } else {
        // A line with no known prefix is kept whole as context.
        hunk.lines.push_back({LineKind::context, std::string(line)});
      }
    }
    hunks.push_back(std::move(hunk));
  }
  return hunks;
}

// Both sides are trimmed, so indentation and trailing whitespace do not stop a match, but case
// does.
bool same_line(std::string_view a, std::string_view b) { return text::trim(a) == text::trim(b); }

// Whether the hunk's old side lies at `at`. Removed lines must be there; context lines past the
// end of the file are not asked for, and with `check_context` false context is not asked for.
bool old_side_at(const Hunk& hunk, const std::vector<std::string>& file, std::size_t at,
                 bool check_context) {
  // k is the file index of the current old-side line; added lines `continue` past the ++k, so they
  // take no file line.
  std::size_t k = at;
  for (const HunkLine& l : hunk.lines) {
    switch (l.kind) {
      case LineKind::added:
        continue;
      case LineKind::removed:
        if (k >= file.size() || !same_line(file[k], l.text)) return false;
        break;
      case LineKind::context:
        // Context past the end of the file is accepted, so trailing context beyond the last line
        // still matches.
        if (check_context && k < file.size() && !same_line(file[k], l.text)) return false;
        break;
    }
    ++k;
  }
  return true;
}

std::optional<std::size_t> find_old_side(const Hunk& hunk, const std::vector<std::string>& file,
                                         std::size_t start, bool check_context) {
  // The search runs down from `start` to the end with no limit and never above it; `at ==
  // file.size()` is tried so a hunk whose old side lies wholly past the end can sit there.
  for (std::size_t at = start; at <= file.size(); ++at) {
    if (old_side_at(hunk, file, at, check_context)) return at;
  }
  return std::nullopt;
}

// The removed line to name when the hunk cannot be placed: the first one not found below the
// start in order, else (all exist, but not as one block) the first one.
std::string_view missing_removed_line(const Hunk& hunk, const std::vector<std::string>& file,
                                      std::size_t start) {
  std::string_view first;
  std::size_t cursor = start;
  for (const HunkLine& l : hunk.lines) {
    if (l.kind != LineKind::removed) continue;
    if (first.empty()) first = l.text;
    // The cursor is clamped because the header's start may lie past the end of the file.
    auto from = file.begin() + static_cast<std::ptrdiff_t>(std::min(cursor, file.size()));
    auto found = std::find_if(from, file.end(),
                              [&l](const std::string& f) { return same_line(f, l.text); });
    if (found == file.end()) return l.text;
    // Each later removed line is searched only below the previous one found. For "-1\n-3" in a
    // file of lines "1".."10" both are found in order, so the first, "1", is named.
    cursor = static_cast<std::size_t>(found - file.begin()) + 1;
  }
  return first;
}

// Reports each context line that differs from the file where the hunk was placed, with 1-based
// line numbers; context past the end is skipped.
void warn_context_mismatches(const Hunk& hunk, const std::vector<std::string>& file,
                             std::size_t at) {
  std::size_t k = at;
  for (const HunkLine& l : hunk.lines) {
    if (l.kind == LineKind::added) continue;
    if (l.kind == LineKind::context && k < file.size() && !same_line(file[k], l.text)) {
      OVRIN_WARN(kPatchLogTarget, "Context mismatch at line {}: expected {}, found {}", k + 1,
                 text::debug_quoted(l.text), text::debug_quoted(file[k]));
    }
    ++k;
  }
}

// Replaces the hunk's old side by its new side as one block, so interleaved changes keep their
// order. Context lines keep the file's own text; context past the end of the file is dropped.
Result<void, std::string> apply_hunk(const Hunk& hunk, std::vector<std::string>& file) {
  // Header numbers are 1-based; 0 stays 0, so "-0,0" inserts at the top.
  std::size_t start = hunk.old_start == 0 ? 0 : hunk.old_start - 1;
  std::optional<std::size_t> at = find_old_side(hunk, file, start, true);
  if (!at) {
    if (hunk.removes()) {
      at = find_old_side(hunk, file, start, false);
      if (!at) {
        return unexpected(fmt::format("Could not find line to remove: {} near line {}",
                                      text::debug_quoted(missing_removed_line(hunk, file, start)),
                                      start + 1));
      }
    } else {
      // With nothing to remove there is no anchor, so the hunk goes at its start line, clamped to
      // the end of the file: "-50,0" on a one-line file appends.
      at = std::min(start, file.size());
    }
    // Reached only when the context-checked search failed, so the placement used differs from the
    // diff's context somewhere.
    warn_context_mismatches(hunk, file, *at);
  }

  std::vector<std::string> replacement;
  std::size_t k = *at;
  for (const HunkLine& l : hunk.lines) {
    switch (l.kind) {
      case LineKind::added:
        replacement.push_back(l.text);
        continue;
      case LineKind::context:
        // The file's own text is copied rather than the diff's, so a mismatching or differently
        // indented context line stays as it was in the file.
        if (k < file.size()) replacement.push_back(file[k]);
        break;
      case LineKind::removed:
        break;
    }
    ++k;
  }
  auto first = file.begin() + static_cast<std::ptrdiff_t>(*at);
  // Clamped because old_size counts context lines past the end that the file does not have.
  std::size_t end = std::min(*at + hunk.old_size(), file.size());
  auto last = file.begin() + static_cast<std::ptrdiff_t>(end);
  // erase returns the position where the old side began, and the new side is inserted there.
  first = file.erase(first, last);
  file.insert(first, std::make_move_iterator(replacement.begin()),
              std::make_move_iterator(replacement.end()));
  return {};
}

Result<std::string, std::string> apply_diff(std::vector<Hunk> hunks, std::string_view content) {
  std::vector<std::string> file;
  // The split drops the final line feed; it is put back at the end.
  for (std::string_view line : split_lines(content)) file.emplace_back(line);
  // Bottom hunks first, so the line numbers of those above still hold.
  std::stable_sort(hunks.begin(), hunks.end(),
                   [](const Hunk& a, const Hunk& b) { return a.old_start > b.old_start; });
  // OVRIN_TRY returns on the first hunk that fails, so no partial text is produced.
  for (const Hunk& hunk : hunks) OVRIN_TRY(apply_hunk(hunk, file));

  // Lines are joined with the ending detected in the original text, whatever endings the diff
  // used.
  std::string_view ending = line_ending_text(detect_line_ending(content));
  std::string out;
  for (std::size_t i = 0; i < file.size(); ++i) {
    if (i > 0) out += ending;
    out += file[i];
  }
  // A line ending is added only when the original ended in a line feed, so an empty file given
  // added lines ends without one.
  if (!content.empty() && content.back() == '\n' && (out.empty() || out.back() != '\n')) {
    out += ending;
  }
  return out;
}

}  // namespace

std::string PatchTool::name() const { return "patch"; }

std::string PatchTool::description() const {
  return "Apply a unified diff patch to a file. Use this for complex multi-line edits where the "
         "edit tool would be cumbersome. The diff must be in unified diff format with @@ hunk "
         "headers.";
}

// The test pins the serialized schema byte for byte, so changing any text here changes that test.
json::Value PatchTool::parameters() const {
  return tool_schema(
      {
          {"file_path", schema_property("string",
                                        "Required. Path to the file to patch. Always provide "
                                        "this exact field name: 'file_path'.")},
          {"diff",
           schema_property("string", "Required. Unified diff content with @@ hunk headers.")},
      },
      {"file_path", "diff"},
      {json::Value::object({{"file_path", "src/lib.rs"},
                            {"diff", "@@ -1,3 +1,3 @@\n line1\n-old_line\n+new_line\n line3"}})});
}

rt::Task<Result<ToolOutput, GeneralError>> PatchTool::execute(const json::Value& args,
                                                             const ToolContext& ctx) const {
  // A missing or non-string argument is a tool failure rather than an error.
  const std::string* file_path = string_arg(args, "file_path");
  if (file_path == nullptr) co_return ToolOutput::failure("file_path parameter is required");
  const std::string* diff = string_arg(args, "diff");
  if (diff == nullptr) co_return ToolOutput::failure("diff parameter is required");

  auto resolved = ctx.resolve_path(*file_path);
  if (!resolved) co_return ToolOutput::failure("Failed to resolve path: " + resolved.error());
  const fs::path& path = *resolved;

  // The read result has two layers: the outer error is passed up as an error, while the inner one,
  // a failure of this file, is reported as tool output.
  auto read = co_await read_text_file(ctx.workspace, path);
  if (!read) co_return unexpected(std::move(read).error());
  if (!*read) {
    co_return ToolOutput::failure(
        fmt::format("Failed to read file {}: {}", path.string(), read->error()));
  }

  auto hunks = parse_diff(*diff);
  if (!hunks) co_return ToolOutput::failure("Failed to parse diff: " + hunks.error());
  // The count is taken here because the hunks are moved into apply_diff.
  std::size_t hunk_count = hunks->size();
  auto patched = apply_diff(std::move(*hunks), **read);
  if (!patched) co_return ToolOutput::failure("Failed to apply patch: " + patched.error());

  // The text read earlier is passed along with the patched text.
  auto written = co_await write_file(ctx.workspace, path, *patched, **read);
  if (!written) co_return unexpected(std::move(written).error());
  if (!*written) {
    co_return ToolOutput::failure(fmt::format("Failed to write patched file {}: {}",
                                              path.string(), written->error().message()));
  }
  co_return ToolOutput::ok(fmt::format("Applied {} hunk(s) to {}", hunk_count, path.string()));
}

}  // namespace ovrin::code
