// The grep and glob tools against ripgrep and fd, single-threaded, on the same tree in the same
// run: a copy of /usr/include (or the directory given as the first argument) inside a git
// workspace whose .gitignore leaves part of it out. Each line shows our median, the
// reference's median and their ratio; the references write to a file, not /dev/null, so that
// none of them stops at the first match.
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench/median.hpp"
#include "core/tools/builtin/glob_tool.hpp"
#include "core/tools/builtin/grep.hpp"
#include "platform/base/uuid.hpp"
#include "platform/runtime/spawn.hpp"

// The process environment, passed to each spawned reference so it sees the HOME and
// XDG_CONFIG_HOME set in main.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;
using ovrin::code::ToolContext;
using ovrin::code::ToolOutput;
using ovrin::json::Value;

constexpr int kRuns = 7;

// Every timed case uses the shared helper: one untimed warm-up call, then kRuns timed calls,
// returning the median.
double median_ms(const std::function<void()>& fn) { return ovrin::bench::median_ms(fn, kRuns); }

// Runs a reference program with its output sent to `out` (truncated first).
void run_to(const std::vector<std::string>& argv, const std::string& out) {
  // A null-terminated array of pointers into argv's strings, which must outlive the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output goes to `out`, truncated each time, so afterwards the file holds only the last
  // run's output for count_lines. Standard error is discarded.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // If the spawn fails, nothing is waited on and the call returns at once.
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

bool have(const char* tool) {
  // `command -v` succeeds only when the shell finds the program on PATH.
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

std::size_t count_files(const stdfs::path& root) {
  std::size_t n = 0;
  // Counts regular files only. is_regular_file follows symlinks, so a link to a regular file
  // counts as well.
  for (const auto& e : stdfs::recursive_directory_iterator(root)) n += e.is_regular_file();
  return n;
}

std::size_t count_lines(const std::string& file) {
  std::ifstream in(file);
  // Counts newline characters, so a final line without a trailing newline is not counted.
  return static_cast<std::size_t>(
      std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

ToolOutput call(const ovrin::code::Tool& tool, const Value& args, const ToolContext& ctx) {
  auto r = ovrin::rt::block_on(tool.execute(args, ctx));
  // A runtime failure and a tool error both become a failure output reading "<error>", which then
  // shows as the printed summary.
  if (!r || !*r) return ToolOutput::failure("<error>");
  return std::move(**r);
}

// The last line of a tool's output: its summary.
std::string summary(const std::string& content) {
  std::size_t nl = content.rfind('\n');
  // For example, "a\nFound 3" gives "Found 3", and text without a newline is returned whole.
  // Content ending in a newline gives an empty string.
  return nl == std::string::npos ? content : content.substr(nl + 1);
}

void line(const std::string& what, double ours, const char* ref, double theirs) {
  // A reference time of 0 is what main records when rg or fdfind is not on PATH.
  if (theirs <= 0) {
    std::printf("%-40s %9.2f ms   (%s not installed)\n", what.c_str(), ours, ref);
  } else {
    // "ok" when ours is at most 1.5 times theirs; for example, 12 ms against 8 ms is exactly 1.5
    // and passes.
    std::printf("%-40s %9.2f ms   %-10s %9.2f ms   ratio %.2f  %s\n", what.c_str(), ours, ref,
                theirs, ours / theirs, ours <= 1.5 * theirs ? "ok" : "OVER 1.5x");
  }
}

}  // namespace

int main(int argc, char** argv) {
  const stdfs::path source = argc > 1 ? stdfs::path(argv[1]) : stdfs::path("/usr/include");
  const stdfs::path top = stdfs::temp_directory_path() / ("ovrin-search-bench-" + ovrin::uuid_v4());
  const stdfs::path ws = top / "ws";
  const stdfs::path home = top / "home";
  const std::string out_file = (top / "reference.out").string();
  // An empty .git directory makes ws look like a git repository, which rg requires before it
  // applies .gitignore.
  stdfs::create_directories(ws / ".git");
  stdfs::create_directories(home);
  // copy_symlinks copies links as links instead of copying their targets.
  stdfs::copy(source, ws / "include",
              stdfs::copy_options::recursive | stdfs::copy_options::copy_symlinks);
  // Excludes the top-level include/node directory and every .ipp file anywhere.
  std::ofstream(ws / ".gitignore") << "/include/node/\n*.ipp\n";
  // No user ignore files for anyone: the children inherit these.
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  ::unsetenv("RIPGREP_CONFIG_PATH");
  std::printf("tree: %zu files copied from %s into %s\n", count_files(ws / "include"),
              source.c_str(), ws.c_str());

  const ToolContext ctx = ToolContext::create(ws.string());
  const ovrin::code::GrepTool grep;
  const ovrin::code::GlobTool glob;
  const bool rg = have("rg");
  // fd is looked up under the name fdfind.
  const bool fd = have("fdfind");

  struct GrepCase {
    const char* label;
    std::string pattern;
    bool fold;
  };
  // The cases cover: a literal with no match, a literal with matches, a regex containing a
  // literal, a regex with no literal part, and a case-folded literal.
  const GrepCase greps[] = {
      {"grep literal, no match", "ovrin_no_such_symbol", false},
      {"grep literal, some matches", "PTHREAD_MUTEX_ROBUST", false},
      {"grep regex", "\\bstd::(shared_|unique_)ptr<[A-Z]\\w*Impl>", false},
      {"grep regex, no literal", "[a-z]+[0-9]{3}[A-Z]{4}", false},
      {"grep -i literal", "nonexistent_in_headers_xyz", true},
  };
  for (const auto& c : greps) {
    Value args = Value::object({{"pattern", c.pattern}});
    if (c.fold) args.insert("-i", true);
    std::string result;
    double ours = median_ms([&] { result = summary(call(grep, args, ctx).content); });
    // -j1 keeps rg to one thread, --hidden searches dotfiles, and -n adds line numbers. -e keeps a
    // pattern from being read as an option.
    std::vector<std::string> ref = {"rg", "-j1", "--hidden", "-n"};
    if (c.fold) ref.push_back("-i");
    ref.insert(ref.end(), {"-e", c.pattern, ws.string()});
    double theirs = rg ? median_ms([&] { run_to(ref, out_file); }) : 0;
    std::printf("%s /%s/: ours \"%s\", rg %zu lines\n", c.label, c.pattern.c_str(),
                result.c_str(), rg ? count_lines(out_file) : 0);
    line(c.label, ours, "rg -j1", theirs);
  }

  struct GlobCase {
    const char* label;
    std::string pattern;
    std::vector<std::string> fd_args;
    stdfs::path fd_root;
  };
  const GlobCase globs[] = {
      {"glob **/*.h", "**/*.h", {"-g", "*.h"}, ws},
      {"glob include/boost/**/*.hpp", "include/boost/**/*.hpp", {"-g", "*.hpp"},
       ws / "include" / "boost"},
      {"glob **/*", "**/*", {"."}, ws},
  };
  for (const auto& c : globs) {
    Value args = Value::object({{"pattern", c.pattern}});
    std::string result;
    double ours = median_ms([&] { result = summary(call(glob, args, ctx).content); });
    // -H includes hidden entries, -I reads no ignore files, and -L follows symlinks.
    std::vector<std::string> ref = {"fdfind", "-j1", "-H", "-I", "-L"};
    ref.insert(ref.end(), c.fd_args.begin(), c.fd_args.end());
    ref.push_back(c.fd_root.string());
    double theirs = fd ? median_ms([&] { run_to(ref, out_file); }) : 0;
    std::printf("%s: ours \"%s\", fd %zu lines\n", c.label, result.c_str(),
                fd ? count_lines(out_file) : 0);
    line(c.label, ours, "fdfind -j1", theirs);
  }

  std::error_code ec;
  // Removes the whole temporary tree, including the reference output file. The error_code keeps a
  // failed removal from throwing.
  stdfs::remove_all(top, ec);
  return 0;
}
