/*
 * Implements tool outputs and results and the tool context's path handling. The ToolOutput
 * factories set the success flag, and ToolResult turns that flag into exit code 0 or 1 and into a
 * queue value. ToolContext canonicalizes the workspace at create, and resolve_path resolves a
 * call's path against it, refusing any path that leads outside. nul_path_refusal gives the
 * per-tool message for path-like arguments that hold a NUL byte.
 */
#include "core/tools/tool.hpp"

#include <fmt/format.h>

#include <system_error>

#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

ToolOutput ToolOutput::ok(std::string content) {
  return ToolOutput{std::move(content), {}, std::nullopt, true};
}

ToolOutput ToolOutput::failure(std::string content) {
  return ToolOutput{std::move(content), {}, std::nullopt, false};
}

// Rvalue-qualified, so it works on a temporary, as in ToolOutput::ok(...).with_metadata(...), and
// moves the whole output out.
ToolOutput ToolOutput::with_metadata(json::Value metadata) && {
  this->metadata = std::move(metadata);
  return std::move(*this);
}

ToolResult ToolResult::error(std::string name, std::string message) {
  return ToolResult{std::move(name), std::move(message), {}, std::nullopt, 1};
}

ToolResult ToolResult::from_output(std::string name, ToolOutput output) {
  return ToolResult{std::move(name), std::move(output.content), std::move(output.images),
                    std::move(output.metadata), output.success ? 0 : 1};
}

// Acts only for write, edit and patch calls whose file_path is a string; metadata that is missing
// or not an object is replaced by an object first.
void ToolResult::tag_file_path(std::string_view tool_name, const json::Value& args,
                               ToolResult& result) {
  if (tool_name != "write" && tool_name != "edit" && tool_name != "patch") return;
  const json::Value* path = args.get("file_path");
  if (path == nullptr || !path->is_string()) return;
  if (!result.metadata || !result.metadata->is_object()) {
    // A metadata value that is not an object cannot take a member; it becomes one.
    result.metadata = json::Value::object();
  }
  result.metadata->insert("file_path", path->as_string());
}

json::Value ToolResult::queue_value() const {
  json::Value v = json::Value::object();
  v.insert("output", output);
  v.insert("exit_code", static_cast<int64_t>(exit_code));
  // Missing metadata is written as a default-constructed json::Value, so the key is always
  // present.
  v.insert("metadata", metadata ? *metadata : json::Value());
  return v;
}

ToolContext ToolContext::create(std::string_view workspace) {
  ToolContext ctx;
  std::error_code ec;
  fs::path canonical = fs::canonical(fs::path(workspace), ec);
  // If canonicalizing fails, for example because the directory does not exist, the path is kept as
  // given and canonical_at_create_ stays empty, so canonical_workspace canonicalizes again on each
  // use.
  ctx.workspace = ec ? fs::path(workspace) : std::move(canonical);
  if (!ec) ctx.canonical_at_create_ = ctx.workspace;
  return ctx;
}

fs::path ToolContext::canonical_workspace(std::error_code& ec) const {
  ec.clear();
  // A workspace moved or replaced since then is judged by where it led at the start: the
  // stricter of the two, as paths are checked against it.
  if (!canonical_at_create_.empty() && workspace == canonical_at_create_) return workspace;
  return fs::canonical(workspace, ec);
}

Result<fs::path, std::string> ToolContext::resolve_path(std::string_view path) const {
  // Checked before any filesystem call, so such a path gets its own message instead of a
  // filesystem error.
  if (path.find('\0') != std::string_view::npos) {
    return unexpected("Failed to resolve path: " + std::string(kNulInPathMessage));
  }
  fs::path given(path);
  fs::path joined = given.is_absolute() ? given : workspace / given;
  std::error_code ec;
  // canonical needs the target to exist and resolves symlinks, so a missing file fails here and a
  // link pointing out of the workspace is judged by its target.
  fs::path canonical = fs::canonical(joined, ec);
  if (ec) return unexpected("Failed to resolve path: " + IoError::from_code(ec.value()).message());
  std::error_code wec;
  fs::path base = canonical_workspace(wec);
  // If the workspace itself cannot be canonicalized, the check falls back to the workspace as
  // stored.
  if (wec) base = workspace;
  // With workspace /w, "../x" resolves to /x, which is not under /w, so the result is "Path
  // escapes workspace: ../x".
  if (!path_starts_with(canonical, base)) {
    return unexpected("Path escapes workspace: " + std::string(path));
  }
  return canonical;
}

// Returns a message only when a NUL byte sits in the argument that the tool takes as a path: for
// grep or glob the path is checked first, then glob's pattern or grep's glob. Any other tool, or
// clean arguments, give nullopt.
std::optional<std::string> nul_path_refusal(std::string_view tool, const json::Value& args,
                                            const fs::path& workspace) {
  auto holds_nul = [&args](std::string_view key) -> const std::string* {
    const json::Value* v = args.get(key);
    const std::string* text = v == nullptr ? nullptr : v->get_string();
    return text != nullptr && text->find('\0') != std::string::npos ? text : nullptr;
  };
  if (tool == "read" || tool == "edit" || tool == "patch") {
    if (holds_nul("file_path") == nullptr) return std::nullopt;
    return fmt::format("Failed to resolve path: Failed to resolve path: {}", kNulInPathMessage);
  }
  if (tool == "write") {
    const std::string* path = holds_nul("file_path");
    if (path == nullptr) return std::nullopt;
    return "Failed to resolve path: Invalid path or parent directory doesn't exist: " + *path;
  }
  if (tool == "ls") {
    const std::string* path = holds_nul("path");
    if (path == nullptr) return std::nullopt;
    const fs::path given(*path);
    const fs::path joined = given.is_absolute() ? given : workspace / given;
    // Decoded lossily, since the native path may not be valid UTF-8.
    return "Directory not found: " + text::decode_utf8_lossy(joined.native());
  }
  if (tool == "grep" || tool == "glob") {
    const std::string* bad = holds_nul("path");
    if (bad == nullptr) bad = holds_nul(tool == "glob" ? "pattern" : "glob");
    if (bad == nullptr) return std::nullopt;
    return fmt::format("Workspace boundary check failed: cannot resolve path '{}' for tool '{}'",
                       *bad, tool);
  }
  return std::nullopt;
}

// Compares whole components, not characters: /wx/a is not under /w because "wx" differs from "w",
// and an empty base accepts every path.
bool path_starts_with(const fs::path& inner, const fs::path& base) {
  auto i = inner.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++i) {
    // A trailing separator shows up as an empty last component; it constrains nothing.
    if (b->empty() && std::next(b) == base.end()) break;
    if (i == inner.end() || *i != *b) return false;
  }
  return true;
}

}  // namespace ovrin::code
