/*
 * Implements the "edit" tool, which replaces exact text in one workspace file. execute checks the
 * three string arguments, resolves the path through the context and reads the file as UTF-8 text.
 * It then counts non-overlapping matches of old_string and refuses on none, or on several unless
 * replace_all is true. Otherwise it builds the new text with every match replaced and writes it
 * back in place, passing the old text so that a write failing part-way can put it back. Refusals
 * come back as failed ToolOutput, while blocking-pool failures become the task's own error.
 */
#include "core/tools/builtin/edit.hpp"

#include <fmt/format.h>

#include <utility>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/schema.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

// Occurrences found left to right without overlap. The empty string occurs at every character
// boundary, n + 1 times in a text of n characters.
std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  if (needle.empty()) return text::char_count(text) + 1;
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

// Every occurrence replaced; the replacement is never searched again.
std::string replace_every(std::string_view text, std::string_view needle,
                          std::string_view replacement) {
  std::string out;
  if (needle.empty()) {
    // Each character boundary gets one replacement, so the size is the text's bytes plus one
    // replacement per boundary.
    out.reserve(text.size() + (text::char_count(text) + 1) * replacement.size());
    out.append(replacement);
    // Stepping by code point puts the replacement between whole characters and never inside a
    // multi-byte sequence: "abc" with "x" gives "xaxbxcx".
    for (text::CodePoints::Iterator it(text), end; it != end; ++it) {
      std::size_t at = text.size() - it.remaining();
      out.append(text.substr(at, it.length()));
      out.append(replacement);
    }
    return out;
  }
  if (text.size() >= needle.size()) out.reserve(text.size());
  std::size_t from = 0;
  // The search restarts at `from`, just past the last match, and reads the untouched input, never
  // `out`: "a" → "aa" ends after one replacement.
  for (std::size_t at = text.find(needle); at != std::string_view::npos;
       at = text.find(needle, from)) {
    out.append(text.substr(from, at - from));
    out.append(replacement);
    from = at + needle.size();
  }
  // Whatever follows the last match, or the whole text when there is none, is copied unchanged.
  out.append(text.substr(from));
  return out;
}

}  // namespace

std::string EditTool::name() const { return "edit"; }

std::string EditTool::description() const {
  return "Edit a file by replacing a specific string with another. The old_string must be unique "
         "in the file unless replace_all is true.";
}

json::Value EditTool::parameters() const {
  return tool_schema(
      {
          {"file_path", schema_property("string",
                                        "Required. Path to the file to edit. Always provide this "
                                        "exact field name: 'file_path'.")},
          {"old_string", schema_property("string",
                                         "Required. The exact string to replace. It must be "
                                         "unique unless replace_all=true.")},
          {"new_string", schema_property("string", "Required. The replacement string.")},
          {"replace_all",
           schema_property("boolean", "Optional. Replace all occurrences. Default: false.")},
      },
      {"file_path", "old_string", "new_string"},
      {json::Value::object(
           {{"file_path", "src/lib.rs"}, {"old_string", "old_value"}, {"new_string", "new_value"}}),
       json::Value::object({{"file_path", "src/lib.rs"},
                            {"old_string", "foo"},
                            {"new_string", "bar"},
                            {"replace_all", true}})});
}

rt::Task<Result<ToolOutput, GeneralError>> EditTool::execute(const json::Value& args,
                                                            const ToolContext& ctx) const {
  const std::string* file_path = string_arg(args, "file_path");
  if (file_path == nullptr) co_return ToolOutput::failure("file_path parameter is required");
  const std::string* old_string = string_arg(args, "old_string");
  if (old_string == nullptr) co_return ToolOutput::failure("old_string parameter is required");
  const std::string* new_string = string_arg(args, "new_string");
  if (new_string == nullptr) co_return ToolOutput::failure("new_string parameter is required");
  // Only a JSON true turns this on: the string "true" or the number 1 leaves it false.
  bool replace_all = true_arg(args, "replace_all");

  // The resolver's error text is prefixed again here, so it can read "Failed to resolve path:
  // Failed to resolve path: ...".
  auto resolved = ctx.resolve_path(*file_path);
  if (!resolved) co_return ToolOutput::failure("Failed to resolve path: " + resolved.error());
  const fs::path& path = *resolved;

  auto read = co_await read_text_file(ctx.workspace, path);
  // The outer error is a blocking-pool failure and ends the task; the inner one is the read's
  // display text.
  if (!read) co_return unexpected(std::move(read).error());
  if (!*read) {
    co_return ToolOutput::failure(
        fmt::format("Failed to read file {}: {}", path.string(), read->error()));
  }
  const std::string& text = **read;

  std::size_t count = count_occurrences(text, *old_string);
  if (count == 0) {
    co_return ToolOutput::failure(fmt::format("old_string not found in {}", path.string()));
  }
  // Several matches without replace_all stop here, before anything is written, so the file stays
  // as it was.
  if (count > 1 && !replace_all) {
    co_return ToolOutput::failure(
        fmt::format("old_string found {} times in {}. Use replace_all=true to replace all "
                    "occurrences, or provide a more specific string.",
                    count, path.string()));
  }
  // With a count of 1 replacing every occurrence is replacing the one.
  std::string updated = replace_every(text, *old_string, *new_string);

  // The text is written even when it is unchanged. Passing the old text lets a part-way failure
  // restore the bytes it reached.
  auto written = co_await write_file(ctx.workspace, path, updated, text);
  if (!written) co_return unexpected(std::move(written).error());
  if (!*written) {
    co_return ToolOutput::failure(fmt::format("Failed to write file {}: {}", path.string(),
                                              written->error().message()));
  }
  // Past the check above, replace_all false means count is 1, so this reports the number of
  // replacements made.
  co_return ToolOutput::ok(fmt::format("Replaced {} occurrence(s) in {}",
                                       replace_all ? count : 1, path.string()));
}

}  // namespace ovrin::code
