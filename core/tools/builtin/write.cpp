#include "core/tools/builtin/write.hpp"

#include <fmt/format.h>

#include <optional>
#include <system_error>
#include <utility>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/schema.hpp"
#include "platform/fs/resolve.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

// The path with its "." and empty components dropped, so that "ws/." names ws itself and
// "ws/dir/" names dir.
fs::path drop_dot_components(const fs::path& p) {
  fs::path out;
  for (const fs::path& c : p) {
    if (c.empty() || c == ".") continue;
    out /= c;
  }
  return out;
}

// Whether `p` leads inside the workspace, walked as the permission rules and the open walk it
// (the folders still missing are the ones about to be made).
bool lies_inside(const fs::path& p, const fs::path& workspace) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(p, ec);
  if (ec) return false;
  std::optional<fs::path> real = ::ovrin::fs::resolve_links(absolute);
  return real && path_starts_with(*real, workspace);
}

// Lines as the read tool cuts them: a final line feed does not start another one.
std::size_t count_lines(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += c == '\n' ? 1 : 0;
  if (!text.empty() && text.back() != '\n') ++n;
  return n;
}

std::string escape_message(std::string_view file_path) {
  return fmt::format("Path escapes workspace: {}", file_path);
}

std::string invalid_path_message(std::string_view file_path) {
  return fmt::format("Invalid path or parent directory doesn't exist: {}", file_path);
}

// The write target: the existing parent made canonical, joined with the final component. The
// file itself need not exist.
Result<fs::path, std::string> resolve_for_write(const fs::path& joined, std::string_view file_path,
                                                const fs::path& workspace) {
  fs::path parent = joined.parent_path();
  std::error_code ec;
  if (parent.empty() || parent == joined || !fs::exists(fs::status(parent, ec)) || ec) {
    return unexpected(invalid_path_message(file_path));
  }
  fs::path canonical_parent = fs::canonical(parent, ec);
  if (ec) {
    return unexpected("Failed to resolve parent: " + IoError::from_code(ec.value()).message());
  }
  if (!path_starts_with(canonical_parent, workspace)) return unexpected(escape_message(file_path));
  fs::path name = joined.filename();
  if (name.empty() || name == "..") return unexpected(invalid_path_message(file_path));
  return canonical_parent / name;
}

// The file a write to `resolved` lands in, following final symbolic links (also dangling
// ones, whose target a write would create). A chain too long to follow stays the link, on
// which the write then fails.
fs::path follow_final_links(const fs::path& resolved) {
  return ::ovrin::fs::resolve_links(resolved).value_or(resolved);
}

}  // namespace

std::string WriteTool::name() const { return "write"; }

std::string WriteTool::description() const {
  return "Write content to a file. Creates the file and parent directories if they don't exist.";
}

json::Value WriteTool::parameters() const {
  return tool_schema(
      {
          {"file_path", schema_property("string",
                                        "Required. Path to the file to write. Always provide "
                                        "this exact field name: 'file_path'.")},
          {"content", schema_property("string",
                                      "Required. Full content to write to the file. Always "
                                      "provide this exact field name: 'content'.")},
      },
      {"file_path", "content"},
      {json::Value::object({{"file_path", "notes.txt"}, {"content", "hello world"}})});
}

rt::Task<Result<ToolOutput, GeneralError>> WriteTool::execute(const json::Value& args,
                                                             const ToolContext& ctx) const {
  const std::string* file_path = string_arg(args, "file_path");
  if (file_path == nullptr) co_return ToolOutput::failure("file_path parameter is required");
  const std::string* content = string_arg(args, "content");
  if (content == nullptr) co_return ToolOutput::failure("content parameter is required");
  if (auto refused = nul_path_refusal(name(), args, ctx.workspace)) {
    co_return ToolOutput::failure(std::move(*refused));
  }
  auto resolve_failure = [](std::string why) {
    return ToolOutput::failure("Failed to resolve path: " + why);
  };

  std::error_code ec;
  fs::path workspace = fs::canonical(ctx.workspace, ec);
  if (ec) workspace = ctx.workspace;
  fs::path target = join_to_workspace(ctx, *file_path);
  fs::path joined = drop_dot_components(target);

  // Directories are created only where they stay inside the workspace; the nearest existing
  // ancestor decides, so a new nested directory works and a link out of the workspace does not.
  fs::path parent = joined.parent_path();
  if (!parent.empty() && parent != joined) {
    if (!lies_inside(parent, workspace)) co_return resolve_failure(escape_message(*file_path));
    if (auto made = create_dirs_in_workspace(ctx.workspace, parent); !made) {
      co_return ToolOutput::failure(fmt::format("Failed to create parent directories for {}: {}",
                                                target.string(), made.error().message()));
    }
  }

  auto resolved = resolve_for_write(joined, *file_path, workspace);
  if (!resolved) co_return resolve_failure(std::move(resolved).error());
  fs::path destination = follow_final_links(*resolved);
  if (!path_starts_with(destination, workspace)) {
    co_return resolve_failure(escape_message(*file_path));
  }

  // The old bytes, text or not, are what a failed write puts back.
  std::optional<std::string> before;
  if (fs::exists(*resolved, ec)) {
    auto previous = co_await read_file_bytes(ctx.workspace, destination);
    if (!previous) co_return unexpected(std::move(previous).error());
    if (*previous) before = std::move(**previous);
  }

  auto written = co_await write_file(ctx.workspace, destination, *content,
                                     before ? std::optional<std::string_view>(*before)
                                            : std::nullopt);
  if (!written) co_return unexpected(std::move(written).error());
  if (!*written) {
    co_return ToolOutput::failure(fmt::format("Failed to write file {}: {}", resolved->string(),
                                              written->error().message()));
  }

  json::Value metadata = json::Value::object();
  metadata.insert("after", *content);
  if (before && text::is_valid_utf8(*before)) metadata.insert("before", std::move(*before));
  metadata.insert("file_path", *file_path);
  co_return ToolOutput::ok(fmt::format("Wrote {} bytes ({} lines) to {}", content->size(),
                                       count_lines(*content), resolved->string()))
      .with_metadata(std::move(metadata));
}

}  // namespace ovrin::code
