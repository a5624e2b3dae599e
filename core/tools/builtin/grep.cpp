#include "core/tools/builtin/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/tools/builtin/line_search.hpp"
#include "core/tools/builtin/search_paths.hpp"
#include "core/tools/schema.hpp"
#include "platform/fs/walk.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

// Reads the whole file into `buf` (grown, never shrunk) with, for most files, a single read.
// Returns the length, or nothing when the file cannot be read.
std::optional<std::size_t> read_file(int dir_fd, const char* name, std::string& buf) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte more than the size: a short read then means the end, with no second call.
  const std::size_t want = static_cast<std::size_t>(st.st_size) + 1;
  if (buf.size() < want) buf.resize(std::max(want, buf.size() * 2));
  std::size_t len = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + len, buf.size() - len);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    len += static_cast<std::size_t>(n);
    if (len < want) break;
    if (len == buf.size()) buf.resize(buf.size() * 2);  // the file grew meanwhile
  }
  ::close(fd);
  return len;
}

struct Search {
  std::string out;
  std::int32_t matches = 0;
  std::int32_t files = 0;
  bool truncated = false;
};

void append_line(std::string& out, char marker, std::string_view path, std::uint64_t number,
                 std::string_view text) {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
  out.push_back(marker);
  out.append(path);
  out.push_back(':');
  out.append(digits, end);
  out.append(": ");
  out.append(text);
  out.push_back('\n');
}

std::string_view slice(std::string_view text, const TextLine& l) {
  return text.substr(l.begin, l.end - l.begin);
}

// Writes every match of one file, starting with `m`; false when the output limit stopped the
// search.
bool write_matches(Search& s, LineScanner& scanner, LineScanner::Match m, std::string_view text,
                   std::string_view display, std::uint64_t context,
                   std::vector<TextLine>& before) {
  for (;;) {
    if (s.out.size() > GrepTool::kOutputLimit) return false;
    ++s.matches;
    before.clear();
    for (TextLine l = m.line; before.size() < context && l.begin > 0;) {
      l = line_before(text, l);
      before.push_back(l);
    }
    for (std::size_t k = before.size(); k-- > 0;) {
      append_line(s.out, ' ', display, m.number - k, slice(text, before[k]));
    }
    append_line(s.out, '>', display, m.number + 1, slice(text, m.line));
    TextLine l = m.line;
    for (std::uint64_t k = 1; k <= context && l.next < text.size(); ++k) {
      l = line_from(text, l.next);
      append_line(s.out, ' ', display, m.number + 1 + k, slice(text, l));
    }
    if (context > 0) s.out.append("--\n");
    auto next = scanner.next();
    if (!next) return true;
    m = *next;
  }
}

const std::string* string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.get(key);
  return v ? v->get_string() : nullptr;
}

ToolOutput grep(const json::Value& args, const ToolContext& ctx, const fs::GitUserEnv& env) {
  const std::string* pattern = string_arg(args, "pattern");
  if (pattern == nullptr) return ToolOutput::failure("pattern parameter is required");
  const json::Value* ci = args.get("-i");
  const bool fold = ci != nullptr && ci->is_bool() && ci->as_bool();
  auto regex = LineRegex::compile(fold ? "(?i)" + *pattern : *pattern);
  if (!regex) {
    return ToolOutput::failure(
        fmt::format("Invalid regex pattern '{}': {}", *pattern, regex.error()));
  }

  const std::string workspace = ctx.workspace.string();
  std::string root = workspace;
  if (const std::string* path = string_arg(args, "path")) {
    root = std::filesystem::path(*path).is_absolute() ? *path : (ctx.workspace / *path).string();
  }
  fs::WalkOptions options;
  if (const std::string* glob = string_arg(args, "glob")) {
    // A glob that does not compile filters nothing.
    if (auto compiled = fs::GlobPattern::compile(*glob, {.braces = true})) {
      options.file_name_filter = std::move(*compiled);
    }
  }
  std::uint64_t context = 0;
  if (const json::Value* c = args.get("context")) context = c->get_u64().value_or(0);

  // Every entry path is the root's text followed by names, so the display form of the root is
  // worked out once: relative to the workspace below it, else the whole path.
  const std::optional<std::string_view> root_below = relative_below(root, workspace);
  std::string display_root(root_below ? *root_below : std::string_view(root));
  const std::size_t root_len = root.size();

  Search s;
  std::string buf;
  std::string folded;
  std::string display;
  std::vector<TextLine> before;
  fs::Walker walker(root, std::move(options), env);
  while (auto item = walker.next()) {
    if (!*item) continue;
    const fs::WalkEntry& e = **item;
    if (e.kind != fs::FileKind::kFile) continue;
    const auto len = read_file(e.dir_fd, e.at_name, buf);
    if (!len) continue;
    const std::string_view text(buf.data(), *len);
    LineScanner scanner(*regex, text, folded);
    auto first = scanner.next();
    if (!first || !text::is_valid_utf8(text)) continue;
    ++s.files;
    std::string_view rest = e.path.substr(std::min(root_len, e.path.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    display.assign(display_root);
    if (!display.empty() && !rest.empty()) display.push_back('/');
    display.append(rest);
    text::repair_utf8(display);
    if (!write_matches(s, scanner, *first, text, display, context, before)) {
      s.truncated = true;
      break;
    }
  }

  if (s.truncated) {
    s.out.append("\n... (output truncated)\n");
    return ToolOutput::ok(fmt::format("{}Found {} matches in {} files (output truncated)", s.out,
                                      s.matches, s.files));
  }
  if (s.matches == 0) return ToolOutput::ok("No matches found for pattern: " + *pattern);
  s.out.append(fmt::format("\n{} match(es) in {} file(s)", s.matches, s.files));
  return ToolOutput::ok(std::move(s.out));
}

}  // namespace

std::string GrepTool::name() const { return "grep"; }

std::string GrepTool::description() const {
  return "Search for a pattern in files using ripgrep. Returns matching lines with file paths "
         "and line numbers.";
}

json::Value GrepTool::parameters() const {
  return tool_schema(
      {
          {"pattern", schema_property("string",
                                      "Required. Regular expression pattern to search for. "
                                      "Always provide this exact field name: 'pattern'.")},
          {"path", schema_property("string",
                                   "Optional. Directory or file to search in. Default: "
                                   "workspace root.")},
          {"glob", schema_property("string",
                                   "Optional. Glob pattern to filter files, for example '*.rs' "
                                   "or '*.{ts,tsx}'.")},
          {"context", schema_property("integer",
                                      "Optional. Number of context lines to show before and "
                                      "after matches.")},
          {"-i", schema_property("boolean", "Optional. Case insensitive search.")},
      },
      {"pattern"},
      {json::Value::object({{"pattern", "TODO"}}),
       json::Value::object({{"pattern", "fn main"}, {"path", "src"}, {"glob", "*.rs"},
                            {"context", 2}})});
}

rt::Task<Result<ToolOutput, GeneralError>> GrepTool::execute(const json::Value& args,
                                                            const ToolContext& ctx) const {
  co_return grep(args, ctx, fs::GitUserEnv::from_process());
}

}  // namespace ovrin::code
