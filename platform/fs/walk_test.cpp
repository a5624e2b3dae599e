/*
 * Tests Walker against trees built in a TempTree. Most tests compare the set of visited paths,
 * made relative to the tree, with an expected set. The fixture points HOME and XDG_CONFIG_HOME
 * into the tree, so only rule files written by the tests take part. One test runs the walk in a
 * forked child without root rights, so that a directory's mode bits apply.
 */
#include "platform/fs/walk.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"

namespace ovrin::fs {
namespace {

using Paths = std::set<std::string>;

class WalkTest : public ::testing::Test {
 protected:
  // HOME and XDG_CONFIG_HOME point into the tree, never at this machine's own files.
  GitUserEnv env() const { return {t_.str() + "/home", xdg_}; }

  // Every entry below `root`, relative to the tree ("" for the tree itself).
  Paths walk_rel(const std::string& root, WalkOptions options = {}) const {
    // A set, so the system's listing order does not matter. Error items are recorded as test
    // failures and skipped.
    Paths out;
    Walker w(root, std::move(options), env());
    const std::string prefix = t_.str() + "/";
    while (auto item = w.next()) {
      if (!*item) {
        ADD_FAILURE() << item->error().message_with_path();
        continue;
      }
      std::string p((*item)->path);
      out.insert(p == t_.str() ? "" : p.rfind(prefix, 0) == 0 ? p.substr(prefix.size()) : p);
    }
    return out;
  }
  Paths walk_rel(WalkOptions options = {}) const {
    return walk_rel(t_.str() + "/repo", std::move(options));
  }

  testing::TempTree t_;
  // Empty unless a test sets it before walking.
  std::string xdg_;
};

// Expected exclusions: a.log and other.tmp by .gitignore, secret.txt by .ignore despite
// "!secret.txt", x.excluded by info/exclude, y.global by the XDG file, and the top-level build.
// out/ is not entered, so "!out/keep" cannot bring its file back.
TEST_F(WalkTest, HonoursEveryIgnoreSourceWithItsPrecedence) {
  t_.dir("repo/.git/objects");
  t_.file("repo/.git/HEAD");
  t_.file("repo/.git/info/exclude", "*.excluded\n");
  xdg_ = t_.str() + "/xdg";
  t_.file("xdg/git/ignore", "*.global\n");
  t_.file("repo/.gitignore",
          "*.log\n!keep.log\n/build/\nsub/generated.txt\n*.tmp\n!secret.txt\nout/\n!out/keep\n");
  t_.file("repo/.ignore", "secret*\n!wanted.tmp\n");
  for (const char* f :
       {"a.log", "keep.log", "main.rs", ".hidden", "x.excluded", "y.global", "secret.txt",
        "wanted.tmp", "other.tmp", "build/out.o", "out/keep", "sub/generated.txt", "sub/b.log",
        "sub/c.log", "sub/build/x.o", "deep/sub/generated.txt"}) {
    t_.file(std::string("repo/") + f);
  }
  t_.file("repo/sub/.gitignore", "!b.log\n");
  EXPECT_EQ(walk_rel(), (Paths{
                            "repo",
                            "repo/.gitignore",
                            "repo/.ignore",
                            "repo/.hidden",        // hidden entries are visited
                            "repo/keep.log",       // re-included by a later rule
                            "repo/main.rs",
                            "repo/wanted.tmp",     // .ignore re-includes over .gitignore
                            "repo/sub",
                            "repo/sub/.gitignore",
                            "repo/sub/b.log",      // the deeper file decides
                            "repo/sub/build",      // "/build/" is anchored to the top
                            "repo/sub/build/x.o",
                            "repo/deep",
                            "repo/deep/sub",
                            "repo/deep/sub/generated.txt",  // "sub/generated.txt" is anchored
                        }));
}

TEST_F(WalkTest, GitRulesApplyOnlyInsideARepository) {
  t_.file("plain/.gitignore", "*.log\n");
  t_.file("plain/.ignore", "*.tmp\n");
  t_.file("plain/a.log");
  t_.file("plain/a.tmp");
  xdg_ = t_.str() + "/xdg";
  t_.file("xdg/git/ignore", "*.txt\n");
  t_.file("plain/a.txt");
  // A repository further down gets its own rules; the outer .gitignore still means nothing.
  t_.dir("plain/inner/.git");
  t_.file("plain/inner/.gitignore", "*.o\n");
  t_.file("plain/inner/x.o");
  t_.file("plain/inner/x.log");
  t_.file("plain/inner/x.txt");
  EXPECT_EQ(walk_rel(t_.str() + "/plain"),
            (Paths{"plain", "plain/.gitignore", "plain/.ignore", "plain/a.log", "plain/a.txt",
                   "plain/inner", "plain/inner/.gitignore", "plain/inner/x.log"}));
}

TEST_F(WalkTest, RulesOfParentDirectoriesApplyAndTheRootIsAlwaysVisited) {
  t_.dir("repo/.git");
  t_.file("repo/.gitignore", "/sub/top.txt\nsub/deeper/\nignored-root/\n");
  t_.file(".ignore", "*.bak\n");  // above the repository: .ignore files count anywhere
  t_.file("repo/sub/top.txt");
  t_.file("repo/sub/kept.txt");
  t_.file("repo/sub/x.bak");
  t_.file("repo/sub/deeper/y.txt");
  t_.file("repo/ignored-root/z.txt");
  // Rules from repo/.gitignore and from the .ignore above the repository remove top.txt, deeper
  // and x.bak.
  EXPECT_EQ(walk_rel(t_.str() + "/repo/sub"), (Paths{"repo/sub", "repo/sub/kept.txt"}));
  // The root matches "ignored-root/" yet is visited, and the test expects its file to be visited
  // as well.
  EXPECT_EQ(walk_rel(t_.str() + "/repo/ignored-root"),
            (Paths{"repo/ignored-root", "repo/ignored-root/z.txt"}));
}

// The test expects the excludesFile named in HOME's .gitconfig, with "~" taken as that home, to
// act as the global file.
TEST_F(WalkTest, GlobalExcludesFileFromHomeGitconfig) {
  t_.dir("repo/.git");
  t_.file("home/.gitconfig", "[core]\n\texcludesFile = ~/my-excludes\n");
  t_.file("home/my-excludes", "*.swp\n");
  t_.file("repo/a.swp");
  t_.file("repo/a.rs");
  EXPECT_EQ(walk_rel(), (Paths{"repo", "repo/a.rs"}));
}

// Both links are reported as symlinks and not entered, so the loop to "." does not recurse.
TEST_F(WalkTest, DoesNotFollowLinks) {
  t_.file("repo/real/inside.txt");
  t_.link("repo/link", "real");
  t_.link("repo/loop", ".");
  std::map<std::string, FileKind> kinds;
  Walker w(t_.str() + "/repo", {}, env());
  while (auto item = w.next()) {
    ASSERT_TRUE(item->has_value());
    kinds[std::string((*item)->path.substr(t_.str().size()))] = (*item)->kind;
  }
  EXPECT_EQ(kinds, (std::map<std::string, FileKind>{{"/repo", FileKind::kDir},
                                                    {"/repo/real", FileKind::kDir},
                                                    {"/repo/real/inside.txt", FileKind::kFile},
                                                    {"/repo/link", FileKind::kSymlink},
                                                    {"/repo/loop", FileKind::kSymlink}}));
}

TEST_F(WalkTest, ConfinedRootMustReallyLieInside) {
  t_.file("repo/real/inside.txt");
  t_.file("elsewhere/secret.txt");
  t_.link("repo/in", "real");
  t_.link("repo/out", "../elsewhere");
  const std::string repo = std::filesystem::canonical(t_ / "repo").string();
  // "in" resolves inside the canonical repo and is walked. "out" resolves outside it, so only its
  // own entry is returned, followed by EXDEV.
  for (const char* root : {"/repo/in", "/repo/out"}) {
    WalkOptions options;
    options.confine_to = repo;
    Walker w(t_.str() + root, std::move(options), env());
    std::vector<std::string> seen;
    std::optional<IoError> error;
    while (auto item = w.next()) {
      if (*item) {
        seen.emplace_back((*item)->name);
      } else {
        error = item->error();
      }
    }
    if (std::string_view(root) == "/repo/in") {
      EXPECT_EQ(seen, (std::vector<std::string>{"in", "inside.txt"}));
      EXPECT_FALSE(error);
    } else {
      EXPECT_EQ(seen, (std::vector<std::string>{"out"}));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code, EXDEV);
    }
  }
}

TEST_F(WalkTest, OptionsDepthSortFilterAndNoIgnoreFiles) {
  t_.dir("repo/.git");
  t_.file("repo/.gitignore", "*.log\n");
  for (const char* f : {"b.rs", "a.md", "c.log", "d/e.rs", "d/f.txt", "d/g/h.rs"}) {
    t_.file(std::string("repo/") + f);
  }
  WalkOptions shallow;
  shallow.max_depth = 1;
  // d is listed but not entered, .git is hidden, and c.log is ignored.
  EXPECT_EQ(walk_rel(shallow),
            (Paths{"repo", "repo/.gitignore", "repo/b.rs", "repo/a.md", "repo/d"}));
  WalkOptions none;
  none.max_depth = 0;
  EXPECT_EQ(walk_rel(none), (Paths{"repo"}));

  // The filter tests names of files only; directories are still entered.
  WalkOptions filtered;
  // Names are filtered after ignore rules, so .gitignore and d/f.txt go while every directory
  // stays.
  filtered.file_name_filter = GlobPattern::compile("*.{rs,md}", {.braces = true}).value();
  EXPECT_EQ(walk_rel(filtered), (Paths{"repo", "repo/b.rs", "repo/a.md", "repo/d", "repo/d/e.rs",
                                       "repo/d/g", "repo/d/g/h.rs"}));

  WalkOptions raw;
  raw.use_ignore_files = false;
  raw.max_depth = 1;
  // Without ignore files, .git and c.log appear; the depth limit keeps .git closed.
  EXPECT_EQ(walk_rel(raw), (Paths{"repo", "repo/.git", "repo/.gitignore", "repo/b.rs",
                                  "repo/a.md", "repo/c.log", "repo/d"}));

  WalkOptions sorted;
  sorted.sort_by_name = true;
  std::vector<std::string> order;
  Walker w(t_.str() + "/repo", sorted, env());
  while (auto item = w.next()) {
    // The offset 5 also drops "/repo" after the tree's prefix.
    order.emplace_back((*item)->path.substr(t_.str().size() + 5));
  }
  // Byte order puts ".gitignore" first ('.' sorts before letters), and each directory's contents
  // come right after it.
  EXPECT_EQ(order, (std::vector<std::string>{"", "/.gitignore", "/a.md", "/b.rs", "/d", "/d/e.rs",
                                             "/d/f.txt", "/d/g", "/d/g/h.rs"}));
}

TEST_F(WalkTest, EntryOpensRelativeToItsDirectory) {
  t_.file("repo/sub/data.txt", "hello");
  Walker w(t_.str() + "/repo", {}, env());
  int opened = 0;
  while (auto item = w.next()) {
    const WalkEntry& e = **item;
    if (e.kind != FileKind::kFile) continue;
    EXPECT_EQ(e.name, "data.txt");
    EXPECT_EQ(e.depth, 2u);
    // dir_fd and at_name are valid until the next call of next(), so opening inside the loop
    // works.
    int fd = ::openat(e.dir_fd, e.at_name, O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The buffer is zero-filled and only 5 bytes are read, so it stays terminated for
    // EXPECT_STREQ.
    char buf[8] = {};
    EXPECT_EQ(::read(fd, buf, sizeof buf), 5);
    ::close(fd);
    EXPECT_STREQ(buf, "hello");
    ++opened;
  }
  EXPECT_EQ(opened, 1);
}

TEST_F(WalkTest, RootThatIsAFileOrMissing) {
  t_.file("repo/only.txt");
  Walker file(t_.str() + "/repo/only.txt", {}, env());
  auto first = file.next();
  ASSERT_TRUE(first && first->has_value());
  EXPECT_EQ((*first)->kind, FileKind::kFile);
  EXPECT_EQ((*first)->name, "only.txt");
  EXPECT_EQ((*first)->depth, 0u);
  // A root that is a file is never made pending, so the walk ends after it.
  EXPECT_FALSE(file.next());

  Walker missing(t_.str() + "/nope", {}, env());
  auto err = missing.next();
  ASSERT_TRUE(err && !err->has_value());
  // stat fails on the first call, and since nothing is pending, the following call ends the walk.
  EXPECT_EQ(err->error(), IoError::from_code(ENOENT, t_.str() + "/nope"));
  EXPECT_FALSE(missing.next());
}

TEST_F(WalkTest, UnreadableDirectoryIsReportedAndSkipped) {
  t_.file("repo/locked/hidden.txt");
  t_.file("repo/open/seen.txt");
  // TempTree's destructor restores mode 0755 on directories so that the tree can still be removed.
  ASSERT_EQ(::chmod((t_ / "repo/locked").c_str(), 0), 0);
  // Root reads every directory whatever its mode, so the walk runs as an unprivileged child.
  const std::string root = t_.str() + "/repo";
  const GitUserEnv e = env();
  std::string out = testing::run_unprivileged([&] {
    std::string text;
    Walker w(root, {}, e);
    while (auto item = w.next()) {
      text += *item ? "ok " + std::string((*item)->path)
                    : "error " + item->error().message_with_path();
      text += "\n";
    }
    return text;
  });
  // The error item must come right after the locked directory's own entry, and the walk must then
  // go on.
  EXPECT_NE(out.find("ok " + root + "/locked\nerror " + root +
                     "/locked: Permission denied (os error 13)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok " + root + "/open/seen.txt\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("hidden.txt"), std::string::npos) << out;
}

}  // namespace
}  // namespace ovrin::fs
