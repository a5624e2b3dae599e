#include "core/tools/builtin/grep.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/tools/builtin/file_common.hpp"
#include "core/tools/builtin/line_search.hpp"
#include "core/tools/builtin/search_paths.hpp"
#include "core/tools/schema.hpp"
#include "platform/fs/walk.hpp"
#include "platform/proc/unique_fd.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

struct Search {
  std::string out;
  std::int32_t matches = 0;
  std::int32_t files = 0;
  bool truncated = false;
};

// What one file gave: its output is kept apart until the whole file has been read, since a
// file that is not UTF-8 is skipped whole.
struct FileMatches {
  std::string out;
  std::int32_t matches = 0;
  bool stopped = false;  // the output limit was reached in this file
};

// A line held cut short, by where it begins in what is held, and whether the whole line
// matched.
struct CutLine {
  std::size_t begin;
  bool matched;
};

// Reusable buffers of one call.
struct Buffers {
  std::string chunk;
  std::string held;
  std::string folded;
  std::vector<TextLine> before;
  std::vector<CutLine> cut;
  StreamedLineMatch whole{GrepTool::kLineOverlapBytes, GrepTool::kLineWindowBytes};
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

// The matching lines of one stretch of what is held, `text` from `from` (the start of line
// `from_line`) on, in the held text's offsets: the scanner's, except that a line held cut
// short is judged by the whole line.
class StretchMatches {
 public:
  StretchMatches(LineScanner& scanner, std::string_view text, std::size_t from,
                 std::uint64_t from_line, std::span<const CutLine> cut)
      : scanner_(scanner), text_(text), from_(from), from_line_(from_line), known_begin_(from),
        known_number_(from_line), cut_(cut) {}

  std::optional<LineScanner::Match> next() {
    for (;;) {
      if (!fetched_) {
        pending_ = scanner_.next();
        if (pending_) {
          pending_->line.begin += from_;
          pending_->line.end += from_;
          pending_->line.next += from_;
          pending_->number += from_line_;
        }
        fetched_ = true;
      }
      if (cut_.empty() || (pending_ && pending_->line.begin < cut_.front().begin)) {
        fetched_ = !pending_;
        return take(pending_);
      }
      const CutLine c = cut_.front();
      cut_ = cut_.subspan(1);
      // The scanner judged only the part held.
      if (pending_ && pending_->line.begin == c.begin) fetched_ = false;
      if (!c.matched) continue;
      const std::uint64_t number =
          known_number_ + static_cast<std::uint64_t>(std::count(
                              text_.begin() + known_begin_, text_.begin() + c.begin, '\n'));
      return take(LineScanner::Match{line_from(text_, c.begin), number});
    }
  }

 private:
  std::optional<LineScanner::Match> take(std::optional<LineScanner::Match> m) {
    if (m) {
      known_begin_ = m->line.begin;
      known_number_ = m->number;
    }
    return m;
  }

  LineScanner& scanner_;
  std::string_view text_;
  std::size_t from_;
  std::uint64_t from_line_;
  std::size_t known_begin_;     // a line whose number is known
  std::uint64_t known_number_;  // and that number
  std::span<const CutLine> cut_;
  std::optional<LineScanner::Match> pending_;
  bool fetched_ = false;
};

// Writes the matches of one stretch into `out`: `text` is what is held of the file (whole
// lines). Stops before a match on line `limit` or later (to be written with the next
// stretch) or once `full` says the output is full (then `stopped` is set).
template <typename Full>
void write_matches(FileMatches& f, StretchMatches& matches, std::string_view text,
                   std::uint64_t limit, std::string_view display, std::uint64_t context,
                   std::vector<TextLine>& before, const Full& full) {
  while (const std::optional<LineScanner::Match> m = matches.next()) {
    const std::uint64_t number = m->number;
    if (number >= limit) return;
    if (full()) {
      f.stopped = true;
      return;
    }
    ++f.matches;
    before.clear();
    for (TextLine l = m->line; before.size() < context && l.begin > 0;) {
      l = line_before(text, l);
      before.push_back(l);
    }
    for (std::size_t k = before.size(); k-- > 0;) {
      append_line(f.out, ' ', display, number - k, slice(text, before[k]));
    }
    append_line(f.out, '>', display, number + 1, slice(text, m->line));
    TextLine l = m->line;
    for (std::uint64_t k = 1; k <= context && l.next < text.size(); ++k) {
      l = line_from(text, l.next);
      append_line(f.out, ' ', display, number + 1 + k, slice(text, l));
    }
    if (context > 0) f.out.append("--\n");
  }
}

// The start of the line `count` lines before the line that starts at `at` (not before 0),
// and how many lines back that is.
std::pair<std::size_t, std::uint64_t> lines_back(std::string_view text, std::size_t at,
                                                 std::uint64_t count) {
  std::uint64_t went = 0;
  for (; went < count && at > 0; ++went) {
    const std::size_t nl = at >= 2 ? text.rfind('\n', at - 2) : std::string_view::npos;
    at = nl == std::string_view::npos ? 0 : nl + 1;
  }
  return {at, went};
}

// Appends `piece` to `held`, keeping at most kMaxLineBytes of each line (cut on a character
// boundary); `cutting` carries an overlong line across pieces, which `b.whole` judges whole
// as it streams past, its verdict going into `b.cut` when the line ends.
void hold(Buffers& b, const LineRegex& regex, std::size_t& line_start, bool& cutting,
          std::string_view piece) {
  std::string& held = b.held;
  while (!piece.empty()) {
    const std::size_t nl = piece.find('\n');
    std::string_view seg = piece.substr(0, nl);
    if (cutting) {
      b.whole.feed(seg);
    } else if (const std::size_t have = held.size() - line_start;
               have + seg.size() > GrepTool::kMaxLineBytes) {
      const std::size_t room = GrepTool::kMaxLineBytes - have;
      held.append(seg.substr(0, room));
      const std::string_view line = std::string_view(held).substr(line_start);
      b.whole.start(regex);
      b.whole.feed(line);
      b.whole.feed(seg.substr(room));
      // Cut on a character boundary of the whole kept line.
      held.resize(line_start + text::truncate_to_bytes(line, GrepTool::kMaxLineBytes).size());
      cutting = true;
    } else {
      held.append(seg);
    }
    if (nl == std::string_view::npos) return;
    if (cutting) b.cut.push_back({line_start, b.whole.finish(true)});
    held.push_back('\n');
    line_start = held.size();
    cutting = false;
    piece.remove_prefix(nl + 1);
  }
}

// Searches the open file `fd` in reads of `read_bytes`, holding only the lines still needed
// (the current stretch, `context` lines on either side of it, one overlong line cut short),
// so memory stays bounded whatever the file's size. False when the output limit stopped the
// whole search.
bool search_file(Search& s, Buffers& b, int fd, const LineRegex& regex, std::string_view display,
                 std::uint64_t context, std::size_t read_bytes) {
  FileMatches f;
  text::Utf8PieceChecker utf8;
  std::string& held = b.held;
  held.clear();
  b.cut.clear();
  std::size_t line_start = 0;  // where the last, unfinished line of `held` begins
  bool cutting = false;
  std::size_t from = 0;  // the next scan starts here: the start of line `from_line`
  std::uint64_t from_line = 0;
  // A file read whole at the first read is checked only when it matched, as most do not.
  bool lazy = false;
  std::size_t lazy_len = 0;
  auto full = [&] { return s.out.size() + f.out.size() > GrepTool::kOutputLimit; };
  if (b.chunk.size() < read_bytes) b.chunk.resize(read_bytes);
  for (bool first = true, eof = false; !eof; first = false) {
    const ssize_t n = ::read(fd, b.chunk.data(), read_bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // unreadable: skipped like a file that cannot be opened
    }
    const std::string_view piece(b.chunk.data(), static_cast<std::size_t>(n));
    // A short read ends the file.
    eof = piece.size() < read_bytes;
    if (first && eof) {
      lazy = true;
      lazy_len = piece.size();
    } else if (!utf8.feed(piece)) {
      return true;
    }
    if (f.stopped) continue;  // the rest is read only to know whether it is UTF-8
    hold(b, regex, line_start, cutting, piece);
    if (eof && cutting) {  // a last line without a line feed
      b.cut.push_back({line_start, b.whole.finish(false)});
      cutting = false;
    }
    const std::size_t end = eof ? held.size() : line_start;
    if (end <= from && !eof) continue;
    const std::string_view text(held.data(), end);
    std::uint64_t lines = from_line + static_cast<std::uint64_t>(
                                          std::count(text.begin() + from, text.end(), '\n'));
    if (eof && end > line_start) ++lines;  // a last line without a line feed
    // Matches whose following context is not read yet wait for the next stretch, unless
    // holding them back would hold too much.
    std::uint64_t limit = std::numeric_limits<std::uint64_t>::max();
    if (!eof) {
      limit = held.size() > GrepTool::kMaxHeldBytes ? lines
              : lines > context                     ? std::max(lines - context, from_line)
                                                    : from_line;
    }
    LineScanner scanner(regex, text.substr(from), b.folded);
    StretchMatches matches(scanner, text, from, from_line, b.cut);
    write_matches(f, matches, text, limit, display, context, b.before, full);
    if (f.stopped || eof) continue;
    const std::size_t next_from = lines_back(text, end, lines - limit).first;
    std::size_t keep = lines_back(text, next_from, context).first;
    if (held.size() - keep > GrepTool::kMaxHeldBytes) keep = next_from;
    held.erase(0, keep);
    // Cut lines before the next stretch are judged and written.
    const auto judged = std::find_if(b.cut.begin(), b.cut.end(),
                                     [&](const CutLine& c) { return c.begin >= next_from; });
    b.cut.erase(b.cut.begin(), judged);
    for (CutLine& c : b.cut) c.begin -= keep;
    line_start -= keep;
    from = next_from - keep;
    from_line = limit;
  }
  if (f.matches == 0 && !f.stopped) return true;
  const bool valid = lazy ? text::is_valid_utf8(std::string_view(b.chunk.data(), lazy_len))
                          : utf8.finish();
  if (!valid) return true;
  ++s.files;
  s.matches += f.matches;
  s.out.append(f.out);
  return !f.stopped;
}

ToolOutput grep(const json::Value& args, const ToolContext& ctx, const fs::GitUserEnv& env,
                std::size_t read_bytes_) {
  if (auto refused = nul_path_refusal("grep", args, ctx.workspace)) {
    return ToolOutput::failure(std::move(*refused));
  }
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

  // Inside the workspace the root must really be there, whatever was swapped in since the
  // path was checked; below it the walker follows no links.
  const std::optional<WorkspaceSpot> spot = workspace_spot(ctx.workspace, root, true);
  if (spot) options.confine_to = spot->workspace.string();

  Search s;
  Buffers b;
  std::string display;
  fs::Walker walker(root, std::move(options), env);
  while (auto item = walker.next()) {
    if (!*item) continue;
    const fs::WalkEntry& e = **item;
    if (e.kind != fs::FileKind::kFile) continue;
    constexpr int kFlags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
    proc::UniqueFd fd;
    if (e.depth == 0) {
      auto opened = open_in_workspace(ctx.workspace, root, kFlags);
      if (!opened) continue;
      fd = std::move(*opened);
    } else {
      // Listed as a file: a link swapped in since is not followed.
      fd = proc::UniqueFd(::openat(e.dir_fd, e.at_name, kFlags | O_CLOEXEC | O_NOFOLLOW));
    }
    struct stat st;
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string_view rest = e.path.substr(std::min(root_len, e.path.size()));
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    display.assign(display_root);
    if (!display.empty() && !rest.empty()) display.push_back('/');
    display.append(rest);
    text::repair_utf8(display);
    if (!search_file(s, b, fd.get(), *regex, display, context, read_bytes_)) {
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
  co_return grep(args, ctx, fs::GitUserEnv::from_process(), read_bytes_);
}

}  // namespace ovrin::code
