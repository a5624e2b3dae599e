/*
 * Implements the "ls" tool. execute resolves the path argument against the workspace and checks
 * that it names an existing directory. It then runs list_entries on the blocking pool, which opens
 * the directory through open_in_workspace and stats each entry without following links. render
 * sorts the entries and formats them as a text table. A missing path, a non-directory and a read
 * failure become failed tool outputs; only a failure of the pool itself becomes an error result.
 */
#include "core/tools/builtin/ls.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/schema.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

// sort_key is the name lower-cased by text::to_lower and compared byte by byte; kind views a
// string literal, which lives for the whole program.
struct Entry {
  std::string name;
  std::string_view kind;  // "dir", "file", "link" or "unknown"
  std::uint64_t size = 0;
  std::string sort_key;
};

// The entries of `dir`, each described without following links. A failure partway through
// ends the list there.
Result<std::vector<Entry>, IoError> list_entries(const fs::path& workspace, const fs::path& dir) {
  auto opened = open_in_workspace(workspace, dir, O_RDONLY | O_DIRECTORY);
  if (!opened) return unexpected(opened.error());
  DIR* d = ::fdopendir(opened->get());
  if (d == nullptr) return unexpected(IoError::last());
  // The descriptor is released only after fdopendir succeeds, because from then on the DIR stream
  // owns it and closedir closes it.
  opened->release();
  std::vector<Entry> entries;
  int fd = ::dirfd(d);
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view raw(e->d_name);
    if (raw == "." || raw == "..") continue;
    Entry entry;
    // A name that is not valid UTF-8 is decoded lossily for display only; fstatat still gets the
    // raw d_name, so the stat finds the real entry.
    entry.name = text::decode_utf8_lossy(raw);
    struct stat st {};
    // Without following links, a symlink reports its own size, not its target's. An entry that
    // vanished or cannot be stat'd is listed as "unknown" with size 0.
    if (::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.kind = "unknown";
    } else {
      // Links are tested first; anything that is neither a link nor a directory, devices and
      // sockets included, counts as "file".
      entry.kind = S_ISLNK(st.st_mode) ? "link" : S_ISDIR(st.st_mode) ? "dir" : "file";
      entry.size = static_cast<std::uint64_t>(st.st_size);
    }
    entry.sort_key = text::to_lower(entry.name);
    entries.push_back(std::move(entry));
  }
  ::closedir(d);
  return entries;
}

// Binary units with one decimal: 1536 gives "1.5KB", and 1048575 gives "1024.0KB", because it is
// still below kMb and only the display rounds up.
std::string size_text(std::uint64_t n) {
  constexpr std::uint64_t kKb = 1024, kMb = kKb * 1024, kGb = kMb * 1024;
  auto d = static_cast<double>(n);
  if (n < kKb) return fmt::format("{}B", n);
  if (n < kMb) return fmt::format("{:.1f}KB", d / static_cast<double>(kKb));
  if (n < kGb) return fmt::format("{:.1f}MB", d / static_cast<double>(kMb));
  return fmt::format("{:.1f}GB", d / static_cast<double>(kGb));
}

std::string render(const std::string& shown, std::vector<Entry> entries) {
  // Directories come first, then entries by lower-cased key. A link to a directory sorts with the
  // files, and names equal after lowering keep readdir order.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    bool a_dir = a.kind == "dir", b_dir = b.kind == "dir";
    if (a_dir != b_dir) return a_dir;
    return a.sort_key < b.sort_key;
  });
  std::string out = fmt::format("Directory: {}\n\n", shown);
  if (entries.empty()) {
    out += "(empty directory)\n";
    return out;
  }
  auto sink = std::back_inserter(out);
  for (const Entry& e : entries) {
    // Kind is left-aligned in 6 columns and size right-aligned in 8, then two spaces and the name,
    // e.g. "file      2.0KB  A.md"; directories get a trailing "/".
    fmt::format_to(sink, "{:<6} {:>8}  {}{}\n", e.kind, size_text(e.size), e.name,
                   e.kind == "dir" ? "/" : "");
  }
  fmt::format_to(sink, "\n{} entries\n", entries.size());
  return out;
}

}  // namespace

std::string LsTool::name() const { return "ls"; }

std::string LsTool::description() const {
  return "List contents of a directory with file types and sizes.";
}

json::Value LsTool::parameters() const {
  return tool_schema(
      {{"path",
        schema_property("string", "Optional. Directory path to list. Default: workspace root.")}},
      {}, {json::Value::object(), json::Value::object({{"path", "src"}})});
}

rt::Task<Result<ToolOutput, GeneralError>> LsTool::execute(const json::Value& args,
                                                          const ToolContext& ctx) const {
  if (auto refused = nul_path_refusal(name(), args, ctx.workspace)) {
    co_return ToolOutput::failure(std::move(*refused));
  }
  const std::string* given = string_arg(args, "path");
  // A missing "path", or one that string_arg does not return as a string, joins ".", so the shown
  // path ends in "/.".
  fs::path dir = join_to_workspace(ctx, given != nullptr ? std::string_view(*given) : ".");
  std::string shown = text::decode_utf8_lossy(dir.native());

  std::error_code ec;
  // fs::status follows links, so a link to a directory passes this check. An error and a
  // non-existent status both read as "Directory not found".
  fs::file_status st = fs::status(dir, ec);
  if (ec || !fs::exists(st)) co_return ToolOutput::failure("Directory not found: " + shown);
  if (!fs::is_directory(st)) co_return ToolOutput::failure("Not a directory: " + shown);

  // One stat per entry: the whole listing goes to the blocking pool.
  auto job = [workspace = ctx.workspace, dir] { return list_entries(workspace, dir); };
  auto listed = co_await rt::spawn_blocking(std::move(job));
  // Two layers: the outer failure is the pool's own and goes back as an error; the inner one is
  // the listing's I/O error, returned as a failed output that carries its message.
  if (!listed) co_return unexpected(file_io_pool_error(listed.error()));
  if (!*listed) {
    co_return ToolOutput::failure(
        fmt::format("Failed to read directory {}: {}", shown, listed->error().message()));
  }
  co_return ToolOutput::ok(render(shown, std::move(**listed)));
}

}  // namespace ovrin::code
