// Walk and glob timings against fd and ripgrep run on the same tree in the same process run:
// each line shows our median, the reference's median and their ratio. The tree is a generated
// git-like tree of 20,000 files unless a directory is given as the first argument.
#include <fcntl.h>
#include <spawn.h>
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
#include "platform/base/uuid.hpp"
#include "platform/fs/glob_files.hpp"
#include "platform/fs/walk.hpp"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Every timed case, ours or a reference tool, gets the same number of runs through the shared
// median helper.
constexpr int kRuns = 9;

double median_ms(const std::function<void()>& fn) { return ovrin::bench::median_ms(fn, kRuns); }

// Runs a reference program with its output sent to /dev/null.
void run_quiet(const std::vector<std::string>& argv) {
  // A null-terminated argv for posix_spawnp. The c_str pointers stay valid because `argv` outlives
  // the spawn.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Only stdout goes to /dev/null, so terminal output is not part of the timing. stderr is left as
  // it is.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  // posix_spawnp searches PATH. A spawn that fails just returns, but missing tools are filtered
  // out earlier by have().
  if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) == 0) {
    int status;
    waitpid(pid, &status, 0);
  }
  posix_spawn_file_actions_destroy(&fa);
}

// Asks the shell's `command -v`. A reference line is timed only when its tool is found.
bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// 20 top directories × 10 modules × 100 files gives 20,000 files. pkg0 is named vendor and is
// excluded by the `/vendor/` rule, and `*.log` files are ignored too.
void make_tree(const stdfs::path& root) {
  static const char* kExt[] = {".rs", ".md", ".txt", ".log", ".json"};
  stdfs::create_directories(root / ".git" / "info");
  std::ofstream(root / ".gitignore") << "*.log\n/vendor/\n";
  int n = 0;
  for (int a = 0; a < 20; ++a) {
    for (int b = 0; b < 10; ++b) {
      stdfs::path dir = root / (a == 0 ? "vendor" : "pkg" + std::to_string(a)) /
                        ("mod" + std::to_string(b));
      stdfs::create_directories(dir);
      // When f % 17 == 0 (f = 0, 17, …, 85) the file is hidden, 6 per directory. The extension
      // rotates with (f + b) % 5, so the mix shifts from module to module.
      for (int f = 0; f < 100; ++f, ++n) {
        std::string name = (f % 17 == 0 ? "." : "") + std::string("file") + std::to_string(f) +
                           kExt[(f + b) % 5];
        std::ofstream(dir / name) << "x\n";
      }
    }
  }
  std::printf("generated %d files under %s\n", n, root.c_str());
}

void line(const char* what, double ours, const char* ref, double theirs) {
  // A reference time of 0 means the tool was missing, and only our time is printed. A ratio below
  // 1 means ours is faster.
  if (theirs <= 0) {
    std::printf("%-34s %8.2f ms\n", what, ours);
  } else {
    std::printf("%-34s %8.2f ms   %-28s %8.2f ms   ratio %.2f\n", what, ours, ref, theirs,
                ours / theirs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  stdfs::path generated;
  std::string root;
  if (argc > 1) {
    root = argv[1];
  } else {
    // The uuid keeps concurrent runs from sharing a tree.
    generated = stdfs::temp_directory_path() / ("ovrin-walk-bench-" + ovrin::uuid_v4());
    make_tree(generated);
    root = generated.string();
  }
  const ovrin::fs::GitUserEnv env;  // no user files: the same for every run

  std::size_t entries = 0;
  // Each call returns a closure holding its own copy of the options. `entries` is reset per run
  // and counts only items holding a value, so walk errors are left out.
  auto walk = [&](ovrin::fs::WalkOptions opts) {
    return [&, opts] {
      entries = 0;
      ovrin::fs::Walker w(root, opts, env);
      while (auto item = w.next()) entries += item->has_value();
    };
  };
  const bool fd = have("fdfind");
  const bool rg = have("rg");
  double ours = median_ms(walk({}));
  // The count printed is from the last timed run.
  std::printf("walk visits %zu entries\n", entries);
  line("walk (ignore files, hidden)", ours, "fdfind -j1 -H .",
       fd ? median_ms([&] { run_quiet({"fdfind", "-j1", "-H", ".", root}); }) : 0);
  // The empty label marks a second reference for the same walk.
  line("", ours, "rg -j1 --files --hidden",
       rg ? median_ms([&] { run_quiet({"rg", "-j1", "--files", "--hidden", root}); }) : 0);

  ovrin::fs::WalkOptions raw;
  // With ignore files off, vendor/ and the .log files are walked too, matching fd's -I.
  raw.use_ignore_files = false;
  ours = median_ms(walk(raw));
  line("walk (no ignore files)", ours, "fdfind -j1 -H -I .",
       fd ? median_ms([&] { run_quiet({"fdfind", "-j1", "-H", "-I", ".", root}); }) : 0);

  ovrin::fs::WalkOptions filtered;
  // `.value()` requires the pattern to compile. With braces on, `{rs,md}` matches either
  // extension.
  filtered.file_name_filter =
      ovrin::fs::GlobPattern::compile("*.{rs,md}", {.braces = true}).value();
  ours = median_ms(walk(filtered));
  line("walk, name filter *.{rs,md}", ours, "rg -j1 --files -g '*.{rs,md}'",
       rg ? median_ms([&] {
         run_quiet({"rg", "-j1", "--files", "--hidden", "-g", "*.{rs,md}", root});
       })
          : 0);

  std::size_t matches = 0;
  ours = median_ms([&] {
    auto r = ovrin::fs::glob(root + "/**/*.rs");
    // A failed glob counts as 0 matches.
    matches = r ? r->size() : 0;
  });
  std::printf("glob yields %zu paths\n", matches);
  line("glob **/*.rs (collected)", ours, "fdfind -j1 -HIL -g '*.rs'",
       fd ? median_ms([&] {
         run_quiet({"fdfind", "-j1", "-H", "-I", "-L", "-g", "*.rs", root});
       })
          : 0);

  // Only a generated tree is removed, never a directory given on the command line.
  if (!generated.empty()) stdfs::remove_all(generated);
  return 0;
}
