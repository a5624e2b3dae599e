/*
 * Implements the "glob" tool. It checks the arguments, joins the optional base directory and the
 * pattern into one slash-separated pattern, and refuses that pattern if it escapes the workspace.
 * It then walks the matches into a Listing. Matches below the workspace are shown relative to it
 * and all others whole, sorted byte-wise and followed by a count. Refusals and bad arguments
 * become a failed ToolOutput, while an empty result is still a success.
 */
#include "core/tools/builtin/glob_tool.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/builtin/search_paths.hpp"
#include "core/tools/schema.hpp"
#include "platform/fs/glob_files.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// The tests pick out this tool's warnings by this exact text, so changing it breaks them.
constexpr std::string_view kGlobLogTarget = "ovrin_code_core::tools::builtin::glob_tool";

// Makes separators uniform so that both compiling and the escape check see the joined pattern with
// '/' only.
void slashes(std::string& s) { std::replace(s.begin(), s.end(), '\\', '/'); }

// The results live in one buffer, so that a large listing costs no allocation per path.
class Listing {
 public:
  // Appends first and rolls back only for invalid UTF-8, so a valid path is copied once. The lossy
  // replacement takes the raw bytes' place, and backslashes are turned to '/' only within the new
  // entry.
  void add(std::string_view path) {
    const std::size_t at = buf_.size();
    buf_.append(path);
    if (!text::is_valid_utf8(path)) {
      std::string fixed = text::decode_utf8_lossy(path);
      buf_.resize(at);
      buf_.append(fixed);
    }
    std::replace(buf_.begin() + static_cast<std::ptrdiff_t>(at), buf_.end(), '\\', '/');
    spans_.emplace_back(at, buf_.size() - at);
  }

  std::size_t size() const { return spans_.size(); }

  // Sorts the spans rather than the bytes, comparing the views byte-wise, so upper-case ASCII
  // comes first ("B.txt" before "a.txt"). The spans stay reordered afterwards, and the reserve
  // covers every path plus one separator each.
  std::string joined_sorted() {
    auto view = [this](const Span& s) { return std::string_view(buf_).substr(s.first, s.second); };
    std::sort(spans_.begin(), spans_.end(),
              [&](const Span& a, const Span& b) { return view(a) < view(b); });
    std::string out;
    out.reserve(buf_.size() + spans_.size() + 32);
    for (std::size_t i = 0; i < spans_.size(); ++i) {
      if (i > 0) out.push_back('\n');
      out.append(view(spans_[i]));
    }
    return out;
  }

 private:
  using Span = std::pair<std::size_t, std::size_t>;
  std::string buf_;
  std::vector<Span> spans_;
};

// Checks run in order: NUL refusal, a string pattern, compiling, then the boundary. A pattern that
// both fails to compile and escapes reports the compile error.
ToolOutput glob(const json::Value& args, const ToolContext& ctx) {
  if (auto refused = nul_path_refusal("glob", args, ctx.workspace)) {
    return ToolOutput::failure(std::move(*refused));
  }
  const json::Value* pattern_arg = args.get("pattern");
  const std::string* pattern = pattern_arg ? pattern_arg->get_string() : nullptr;
  if (pattern == nullptr) return ToolOutput::failure("pattern parameter is required");

  std::filesystem::path base = ctx.workspace;
  // A "path" that is not a string is ignored, and an absolute one is used as it is.
  if (const json::Value* p = args.get("path"); p && p->is_string()) {
    const std::filesystem::path given(p->as_string());
    base = given.is_absolute() ? given : ctx.workspace / given;
  }
  // std::filesystem's / keeps an absolute right side, so an absolute pattern replaces the base
  // entirely.
  std::string full = (base / *pattern).string();
  slashes(full);

  auto compiled = fs::GlobPattern::compile(full);
  if (!compiled) {
    return ToolOutput::failure(
        fmt::format("Invalid glob pattern '{}': {}", *pattern, compiled.error().message()));
  }
  // Runs only once the pattern compiles, and is given both the raw and the joined pattern.
  if (glob_pattern_escapes(ctx.workspace, base.string(), *pattern, full)) {
    return ToolOutput::failure(
        fmt::format("Workspace boundary violation: tool 'glob' pattern '{}' escapes workspace '{}'",
                    *pattern, ctx.workspace.string()));
  }

  const std::string workspace = ctx.workspace.string();
  // Below a base in the workspace, no link takes the walk out of it.
  const std::optional<WorkspaceSpot> spot = workspace_spot(ctx.workspace, base, true);
  // When workspace_spot finds no spot, for example for a base outside the workspace, an empty
  // string is passed as the confinement.
  const std::string confine = spot ? spot->workspace.string() : std::string();
  Listing listing;
  // Entry errors are logged and skipped. Returning true in both branches keeps the walk going.
  fs::glob_each(*compiled, [&](const Result<std::string_view, IoError>& item) {
    if (!item) {
      OVRIN_WARN(kGlobLogTarget, "Glob entry error: {}", item.error().message_with_path());
      return true;
    }
    // Matches below the workspace lose its prefix, and others keep their full text.
    const std::optional<std::string_view> below = relative_below(*item, workspace);
    listing.add(below ? *below : *item);
    return true;
  }, confine);

  // No match is reported as a success, not a failure.
  if (listing.size() == 0) return ToolOutput::ok("No files found matching pattern: " + *pattern);
  std::string out = listing.joined_sorted();
  out.append(fmt::format("\n\n{} file(s) found", listing.size()));
  return ToolOutput::ok(std::move(out));
}

}  // namespace

std::string GlobTool::name() const { return "glob"; }

std::string GlobTool::description() const {
  return "Find files matching a glob pattern. Returns a list of file paths.";
}

json::Value GlobTool::parameters() const {
  return tool_schema(
      {
          {"pattern", schema_property("string",
                                      "Required. Glob pattern to match, for example '**/*.rs' "
                                      "or 'src/**/*.ts'. Always provide this exact field name: "
                                      "'pattern'.")},
          {"path", schema_property("string",
                                   "Optional. Base directory for the search. Default: "
                                   "workspace root.")},
      },
      {"pattern"},
      {json::Value::object({{"pattern", "**/*.rs"}}),
       json::Value::object({{"pattern", "*.md"}, {"path", "docs"}})});
}

rt::Task<Result<ToolOutput, GeneralError>> GlobTool::execute(const json::Value& args,
                                                            const ToolContext& ctx) const {
  // Runs to completion inside the coroutine, and glob yields no GeneralError.
  co_return glob(args, ctx);
}

}  // namespace ovrin::code
