/*
 * Tests glob and glob_each against a temporary tree that SetUp builds fresh for each test. The
 * cases are a table of patterns compared as sets of tree-relative paths, then a trailing "**",
 * relative patterns, followed links and loops, a confined walk, a bad pattern, an early stop,
 * brace overlap and an unreadable directory. The run helper turns any yielded error or repeated
 * path into a failure, so every table row also checks that each path comes exactly once.
 */
#include "platform/fs/glob_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

#include "platform/fs/test_tree.hpp"

namespace ovrin::fs {
namespace {

using Paths = std::set<std::string>;

class GlobFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.file("a.rs");
    // ".hidden" shows up under "*" because wildcards match a leading dot.
    t_.file(".hidden");
    t_.file("README.md");
    t_.file("x.ts");
    // glob() compiles with braces off, so the row "*.{ts,tsx}" matches this literal name and not
    // "x.ts".
    t_.file("x.{ts,tsx}");
    t_.file("src/main.rs");
    t_.file("src/lib.rs");
    t_.file("src/notes.txt");
    t_.file("src/util/mod.rs");
    t_.file("docs/guide.md");
    t_.dir("empty");
  }

  // Matches of `pattern` below the tree, relative to it; errors fail the test.
  Paths run(const std::string& pattern) const {
    auto items = glob(t_.str() + "/" + pattern);
    EXPECT_TRUE(items.has_value()) << pattern;
    Paths out;
    if (!items) return out;
    const std::string prefix = t_.str() + "/";
    for (const auto& item : *items) {
      if (!item) {
        ADD_FAILURE() << pattern << ": " << item.error().message_with_path();
        continue;
      }
      // Strips the tree prefix so that rows can be written relatively. A false insert means a path
      // was yielded twice.
      EXPECT_TRUE(out.insert(item->rfind(prefix, 0) == 0 ? item->substr(prefix.size()) : *item)
                      .second)
          << "yielded twice: " << *item;
    }
    return out;
  }

  testing::TempTree t_;
};

TEST_F(GlobFilesTest, PatternTable) {
  const struct {
    const char* pattern;
    Paths expected;
  } cases[] = {
      {"**/*.rs", {"a.rs", "src/main.rs", "src/lib.rs", "src/util/mod.rs"}},
      {"src/*", {"src/main.rs", "src/lib.rs", "src/notes.txt", "src/util"}},
      {"*", {"a.rs", ".hidden", "README.md", "x.ts", "x.{ts,tsx}", "src", "docs", "empty"}},
      {"*.{ts,tsx}", {"x.{ts,tsx}"}},
      {"src/**", {"src", "src/util"}},
      {"*/", {"src", "docs", "empty"}},
      {"src/*/mod.rs", {"src/util/mod.rs"}},
      {"src/main.rs", {"src/main.rs"}},
      {"src/", {"src"}},
      {"a.rs/", {}},
      {"src/missing.rs", {}},
      {"nope/**/*.rs", {}},
      {"**/[lm]*.rs", {"src/main.rs", "src/lib.rs", "src/util/mod.rs"}},
      {"?????.md", {}},
      {"*/????e.md", {"docs/guide.md"}},
      {"**/util/../*.txt", {"src/util/../notes.txt"}},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pattern), c.expected) << c.pattern;
}

TEST_F(GlobFilesTest, TrailingRecursiveYieldsTheBaseAndEveryDirectoryBelow) {
  // The whole pattern "**" yields the tree root itself plus each directory below it, and no files.
  auto items = glob(t_.str() + "/**");
  ASSERT_TRUE(items.has_value());
  Paths got;
  for (const auto& i : *items) got.insert(i.value());
  EXPECT_EQ(got, (Paths{t_.str(), t_.str() + "/src", t_.str() + "/src/util",
                        t_.str() + "/docs", t_.str() + "/empty"}));
}

TEST_F(GlobFilesTest, RelativePatternGivesRelativePathsWithoutDotPrefix) {
  // The working directory is process-wide, so it is restored before any ASSERT can return early.
  const auto old = std::filesystem::current_path();
  std::filesystem::current_path(t_.root());
  auto items = glob("*.md");
  auto nested = glob("src/*.rs");
  std::filesystem::current_path(old);
  ASSERT_TRUE(items.has_value());
  ASSERT_EQ(items->size(), 1u);
  EXPECT_EQ(items->front().value(), "README.md");
  ASSERT_TRUE(nested.has_value());
  Paths got;
  for (const auto& i : *nested) got.insert(i.value());
  EXPECT_EQ(got, (Paths{"src/main.rs", "src/lib.rs"}));
}

TEST_F(GlobFilesTest, FollowsLinkedDirectoriesButNotIntoLoops) {
  t_.link("docs/util-link", "../src/util");
  t_.link("src/util/back", "../..");  // points at the tree root: a loop
  t_.link("dangling.rs", "nowhere");
  // src/util/back leads to the root, which is already an ancestor in the "**" walk, so it is not
  // entered again. Without that check the walk would not end. docs/util-link is a new directory
  // and is followed.
  EXPECT_EQ(run("**/mod.rs"), (Paths{"src/util/mod.rs", "docs/util-link/mod.rs"}));
  // Outside "**" a link to a directory above is simply followed.
  EXPECT_EQ(run("src/util/back/*.md"), (Paths{"src/util/back/README.md"}));
  // The dangling link is still a name that matches.
  EXPECT_EQ(run("*.rs"), (Paths{"a.rs", "dangling.rs"}));
}

TEST_F(GlobFilesTest, ConfinedWalkNeverEntersALinkedDirectoryOutside) {
  testing::TempTree outside;
  outside.file("passwd", "secret");
  t_.link("src/out", outside.str());
  t_.link("src/back", "../docs");  // a link that stays inside is followed
  // confine_to must be absolute and canonical. The patterns also start from this string, so
  // substr(root.size() + 1) strips it exactly.
  const std::string root = std::filesystem::canonical(t_.root()).string();
  struct Case {
    std::string pattern;
    Paths expected;
  };
  const Case cases[] = {
      {"src/**/*.md", {"src/back/guide.md"}},
      {"src/*", {"src/main.rs", "src/lib.rs", "src/notes.txt", "src/util", "src/out",
                 "src/back"}},
      {"src/*/*", {"src/util/mod.rs", "src/back/guide.md"}},
      {"src/out/*", {}},
      {"src/../src/out/passwd", {}},
  };
  for (const Case& c : cases) {
    auto compiled = GlobPattern::compile(root + "/" + c.pattern);
    ASSERT_TRUE(compiled.has_value()) << c.pattern;
    Paths got;
    glob_each(*compiled, [&](const Result<std::string_view, IoError>& item) {
      EXPECT_TRUE(item.has_value()) << c.pattern;
      if (item) got.insert(std::string(item->substr(root.size() + 1)));
      return true;
    }, root);
    EXPECT_EQ(got, c.expected) << c.pattern;
  }
  // Unconfined, the same link is followed.
  EXPECT_EQ(run("src/out/*"), Paths({"src/out/passwd"}));
}

TEST_F(GlobFilesTest, InvalidPatternIsAnError) {
  auto r = glob(t_.str() + "/src/[");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, GlobErrorKind::kUnclosedSet);
  // The '[' sits after "/src/", which is five bytes past the tree path.
  EXPECT_EQ(r.error().pos, t_.str().size() + 5);
}

TEST_F(GlobFilesTest, VisitorCanStopEarly) {
  auto g = GlobPattern::compile(t_.str() + "/**/*");
  ASSERT_TRUE(g.has_value());
  int seen = 0;
  glob_each(*g, [&](const Result<std::string_view, IoError>&) { return ++seen < 3; });
  EXPECT_EQ(seen, 3);
}

TEST_F(GlobFilesTest, BraceAlternativesYieldEachPathOnce) {
  // "main.rs" matches both alternatives. The multiset would hold it twice if the shared seen set
  // did not drop the second yield. "notes.txt" matches neither alternative.
  auto g = GlobPattern::compile(t_.str() + "/src/{*.rs,main.*}", GlobOptions{.braces = true});
  ASSERT_TRUE(g.has_value());
  std::multiset<std::string> got;
  glob_each(*g, [&](const Result<std::string_view, IoError>& i) {
    got.insert(std::string(i.value()));
    return true;
  });
  EXPECT_EQ(got, (std::multiset<std::string>{t_.str() + "/src/main.rs", t_.str() + "/src/lib.rs"}));
}

TEST_F(GlobFilesTest, UnreadableDirectoryIsReportedAndTheWalkGoesOn) {
  t_.file("locked/inner.rs");
  // Mode 0 makes "locked" unreadable for a non-root user.
  ASSERT_EQ(::chmod((t_ / "locked").c_str(), 0), 0);
  // Root reads every directory whatever its mode, so the glob runs as an unprivileged child.
  const std::string pattern = t_.str() + "/**/*.rs";
  std::string out = testing::run_unprivileged([&] {
    std::string text;
    auto items = glob(pattern);
    if (!items) return std::string("compile error");
    for (const auto& i : *items) {
      text += i ? "ok " + std::string(*i) : "error " + i.error().message_with_path();
      text += "\n";
    }
    return text;
  });
  const std::string root = t_.str();
  // The error carries the path of the directory that could not be read.
  EXPECT_NE(out.find("error " + root + "/locked: Permission denied (os error 13)\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("ok " + root + "/src/util/mod.rs\n"), std::string::npos) << out;
  // "inner.rs" never appears, because its directory was never listed, while other matches still
  // come through.
  EXPECT_EQ(out.find("inner.rs"), std::string::npos) << out;
}

}  // namespace
}  // namespace ovrin::fs
