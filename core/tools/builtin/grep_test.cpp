/*
 * Tests of GrepTool, run on a temporary tree whose "ws" directory is the workspace. The fixture
 * points HOME and XDG_CONFIG_HOME into the tree for the length of each test and restores them
 * afterwards. Each test writes files with file(), runs one call through grep(), which blocks until
 * the task completes, and compares the output text. sorted_lines() and summary() split that text
 * at its last blank line, for walks whose file order is not fixed. The later tests use sparse
 * files and getrusage to check that very long lines and files are searched without being held
 * whole.
 */
#include "core/tools/builtin/grep.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/fs/test_tree.hpp"
#include "platform/json/writer.hpp"
#include "platform/runtime/spawn.hpp"

namespace ovrin::code {
namespace {

// A workspace in a temporary tree, with HOME and XDG_CONFIG_HOME pointing into the tree so that
// the machine's own git ignore files play no part.
class GrepTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.dir("home");
    t_.dir("ws");
    for (const char* var : {"HOME", "XDG_CONFIG_HOME"}) {
      const char* old = ::getenv(var);
      // An unset variable is saved as nullopt, so TearDown unsets it again rather than setting it
      // to an empty string.
      saved_.emplace_back(var, old ? std::optional<std::string>(old) : std::nullopt);
    }
    ::setenv("HOME", (t_ / "home").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (t_ / "home" / ".config").c_str(), 1);
    // The context is rooted at "ws", which is why the expected display paths below are relative to
    // it.
    ctx_ = ToolContext::create((t_ / "ws").string());
  }
  // setenv's last argument 1 overwrites the values SetUp put in place.
  void TearDown() override {
    for (const auto& [var, old] : saved_) {
      if (old) {
        ::setenv(var.c_str(), old->c_str(), 1);
      } else {
        ::unsetenv(var.c_str());
      }
    }
  }

  void file(std::string_view rel, std::string_view content) const {
    t_.file("ws/" + std::string(rel), content);
  }

  // Both layers of the result must hold a value. Otherwise the test records a failure and gets
  // back a failure output reading "<error>", so the comparisons that follow fail instead of
  // dereferencing an empty result.
  ToolOutput grep(json::Value args, const GrepTool& tool = GrepTool()) const {
    auto r = rt::block_on(tool.execute(args, ctx_));
    EXPECT_TRUE(r && *r) << "grep completed with an error";
    return r && *r ? **r : ToolOutput::failure("<error>");
  }

  // The output lines, sorted, without the summary: for trees whose walk order is not fixed.
  static std::vector<std::string> sorted_lines(const std::string& content) {
    std::vector<std::string> lines;
    // rfind finds the first line feed of the blank line before the summary, so the listing keeps
    // no trailing line feed. If there is no blank line, as in "No matches found…", substr(0, npos)
    // keeps the whole text as one line. Example: ">b\n>a\n\n2 match(es)…" gives {">a", ">b"}.
    std::string_view rest = std::string_view(content).substr(0, content.rfind("\n\n"));
    while (!rest.empty()) {
      std::size_t nl = rest.find('\n');
      lines.emplace_back(rest.substr(0, nl));
      // A last piece without a line feed ends the loop after being taken as a line.
      rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
  }

  // Expects a blank line in the text; called only on outputs that have a summary.
  static std::string summary(const std::string& content) {
    return content.substr(content.rfind("\n\n") + 2);
  }

  fs::testing::TempTree t_;
  ToolContext ctx_;
  // Each variable name paired with its value before SetUp, or nullopt if it was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(GrepTool, DescribesItself) {
  GrepTool tool;
  EXPECT_EQ(tool.name(), "grep");
  EXPECT_EQ(tool.description(),
            "Search for a pattern in files using ripgrep. Returns matching lines with file paths "
            "and line numbers.");
  // Compared as serialized text, so key order matters; the expected keys appear in alphabetical
  // order at every level.
  EXPECT_EQ(
      json::to_string(tool.parameters()),
      R"({"additionalProperties":false,"examples":[{"pattern":"TODO"},{"context":2,"glob":"*.rs",)"
      R"("path":"src","pattern":"fn main"}],"properties":{"-i":{"description":"Optional. Case )"
      R"(insensitive search.","type":"boolean"},"context":{"description":"Optional. Number of )"
      R"(context lines to show before and after matches.","type":"integer"},"glob":{)"
      R"("description":"Optional. Glob pattern to filter files, for example '*.rs' or )"
      R"('*.{ts,tsx}'.","type":"string"},"path":{"description":"Optional. Directory or file to )"
      R"(search in. Default: workspace root.","type":"string"},"pattern":{"description":)"
      R"("Required. Regular expression pattern to search for. Always provide this exact field )"
      R"(name: 'pattern'.","type":"string"}},"required":["pattern"],"type":"object"})");
}

// Fixes the output format. A match line starts with '>' and a context line with a space, then
// "path:line: text". Each context window is followed by "--", and a blank line comes before the
// summary. Failures set success to false and carry a message.
TEST_F(GrepTest, OutputModesOnOneFile) {
  file("a.txt", "alpha\nfoo one\nFOO two\nbeta\nfoo three\r\nend");
  struct Case {
    const char* name;
    json::Value args;
    bool success;
    std::string content;
  };
  const Case cases[] = {
      {"plain", json::Value::object({{"pattern", "foo"}}), true,
       ">a.txt:2: foo one\n>a.txt:5: foo three\n\n2 match(es) in 1 file(s)"},
      {"case folded", json::Value::object({{"pattern", "foo"}, {"-i", true}}), true,
       ">a.txt:2: foo one\n>a.txt:3: FOO two\n>a.txt:5: foo three\n\n3 match(es) in 1 file(s)"},
      {"-i as a string stays case-sensitive",
       json::Value::object({{"pattern", "FOO"}, {"-i", "true"}}), true,
       ">a.txt:3: FOO two\n\n1 match(es) in 1 file(s)"},
      {"windows are not merged", json::Value::object({{"pattern", "(?i)foo"}, {"context", 1}}),
       true,
       " a.txt:1: alpha\n>a.txt:2: foo one\n a.txt:3: FOO two\n--\n"
       " a.txt:2: foo one\n>a.txt:3: FOO two\n a.txt:4: beta\n--\n"
       " a.txt:4: beta\n>a.txt:5: foo three\n a.txt:6: end\n--\n"
       "\n3 match(es) in 1 file(s)"},
      {"context clipped at both ends", json::Value::object({{"pattern", "alpha|end"}, {"context", 9}}),
       true,
       ">a.txt:1: alpha\n a.txt:2: foo one\n a.txt:3: FOO two\n a.txt:4: beta\n"
       " a.txt:5: foo three\n a.txt:6: end\n--\n"
       " a.txt:1: alpha\n a.txt:2: foo one\n a.txt:3: FOO two\n a.txt:4: beta\n"
       " a.txt:5: foo three\n>a.txt:6: end\n--\n"
       "\n2 match(es) in 1 file(s)"},
      {"negative context is none", json::Value::object({{"pattern", "beta"}, {"context", -1}}),
       true, ">a.txt:4: beta\n\n1 match(es) in 1 file(s)"},
      {"fractional context is none", json::Value::object({{"pattern", "beta"}, {"context", 2.0}}),
       true, ">a.txt:4: beta\n\n1 match(es) in 1 file(s)"},
      {"line ends without the carriage return", json::Value::object({{"pattern", "three$"}}),
       true, ">a.txt:5: foo three\n\n1 match(es) in 1 file(s)"},
      {"empty pattern matches every line", json::Value::object({{"pattern", ""}}), true,
       ">a.txt:1: alpha\n>a.txt:2: foo one\n>a.txt:3: FOO two\n>a.txt:4: beta\n"
       ">a.txt:5: foo three\n>a.txt:6: end\n\n6 match(es) in 1 file(s)"},
      {"nothing found", json::Value::object({{"pattern", "gamma"}}), true,
       "No matches found for pattern: gamma"},
      {"missing pattern", json::Value::object({{"path", "."}}), false,
       "pattern parameter is required"},
      {"pattern not a string", json::Value::object({{"pattern", 3}}), false,
       "pattern parameter is required"},
      {"invalid expression", json::Value::object({{"pattern", "a(b"}}), false,
       "Invalid regex pattern 'a(b': missing ): a(b"},
      {"invalid expression with -i", json::Value::object({{"pattern", "[z-a]"}, {"-i", true}}),
       false, "Invalid regex pattern '[z-a]': invalid character class range: z-a"},
  };
  for (const auto& c : cases) {
    ToolOutput out = grep(c.args);
    EXPECT_EQ(out.success, c.success) << c.name;
    EXPECT_EQ(out.content, c.content) << c.name;
    // Metadata is never set, whatever the outcome.
    EXPECT_FALSE(out.metadata.has_value()) << c.name;
  }
}

TEST_F(GrepTest, GlobFiltersFileNamesOnly) {
  file("a.rs", "hit\n");
  file("src/b.rs", "hit\n");
  file("src/c.ts", "hit\n");
  file("web/d.tsx", "hit\n");
  file("notes.md", "hit\n");
  struct Case {
    std::string glob;
    std::vector<std::string> lines;
  };
  // Kept in sorted order because sorted_lines() sorts what it returns.
  const std::vector<std::string> all = {">a.rs:1: hit", ">notes.md:1: hit", ">src/b.rs:1: hit",
                                        ">src/c.ts:1: hit", ">web/d.tsx:1: hit"};
  const Case cases[] = {
      {"*.rs", {">a.rs:1: hit", ">src/b.rs:1: hit"}},
      {"*.{ts,tsx}", {">src/c.ts:1: hit", ">web/d.tsx:1: hit"}},
      {"**/*.md", {">notes.md:1: hit"}},
      {"*.RS", {}},          // case-sensitive
      {"src/*.rs", {}},      // a directory part never matches a file name
      {"*.{rs", all},        // does not compile: no filter
      {"[", all},
  };
  for (const auto& c : cases) {
    ToolOutput out = grep(json::Value::object({{"pattern", "hit"}, {"glob", c.glob}}));
    EXPECT_TRUE(out.success);
    // An empty expectation stands for the no-match message rather than an empty listing.
    if (c.lines.empty()) {
      EXPECT_EQ(out.content, "No matches found for pattern: hit") << c.glob;
    } else {
      EXPECT_EQ(sorted_lines(out.content), c.lines) << c.glob;
    }
  }
}

TEST_F(GrepTest, PathMayNameOneFileOrAMissingPlace) {
  file("src/lib.rs", "x\nneedle\n");
  file("src/other.rs", "needle\n");
  // When path names a file, the glob is not applied: "*.md" would otherwise exclude lib.rs.
  ToolOutput one = grep(json::Value::object(
      {{"pattern", "needle"}, {"path", "src/lib.rs"}, {"glob", "*.md"}}));
  EXPECT_EQ(one.content, ">src/lib.rs:2: needle\n\n1 match(es) in 1 file(s)");
  // The leading "./" and the trailing slash do not show in the display paths.
  ToolOutput dotted = grep(json::Value::object({{"pattern", "needle"}, {"path", "./src/"}}));
  EXPECT_EQ(sorted_lines(dotted.content),
            (std::vector<std::string>{">src/lib.rs:2: needle", ">src/other.rs:1: needle"}));
  EXPECT_EQ(summary(dotted.content), "2 match(es) in 2 file(s)");
  // An absolute path below the workspace is still displayed relative to it.
  ToolOutput absolute = grep(json::Value::object(
      {{"pattern", "needle"}, {"path", (ctx_.workspace / "src" / "other.rs").string()}}));
  EXPECT_EQ(absolute.content, ">src/other.rs:1: needle\n\n1 match(es) in 1 file(s)");
  // A path that does not exist counts as a search with no matches, not as a failure.
  ToolOutput missing = grep(json::Value::object({{"pattern", "needle"}, {"path", "nope"}}));
  EXPECT_TRUE(missing.success);
  EXPECT_EQ(missing.content, "No matches found for pattern: needle");
}

TEST_F(GrepTest, DisplayPathsAreRelativeOnlyBelowTheWorkspace) {
  // "ws2" begins with the text "ws" but is not below it.
  t_.file("ws2/f.txt", "needle\n");
  const std::string outside = (t_ / "ws2").string();
  ToolOutput out = grep(json::Value::object({{"pattern", "needle"}, {"path", outside}}));
  // Outside the workspace, the display path stays absolute.
  EXPECT_EQ(out.content, ">" + outside + "/f.txt:1: needle\n\n1 match(es) in 1 file(s)");
}

TEST_F(GrepTest, SkipsFilesThatAreNotUtf8AndSearchesHiddenOnes) {
  file("bin.dat", std::string("needle\n\xff\xfe\x00needle\n", 16));
  file(".hidden/h.txt", "needle\n");
  // Valid multibyte UTF-8 is kept and shown as it is.
  file("text.txt", "caf\xc3\xa9 needle\n");
  ToolOutput out = grep(json::Value::object({{"pattern", "needle"}}));
  EXPECT_EQ(sorted_lines(out.content),
            (std::vector<std::string>{">.hidden/h.txt:1: needle", ">text.txt:1: caf\xc3\xa9 needle"}));
  EXPECT_EQ(summary(out.content), "2 match(es) in 2 file(s)");
}

TEST_F(GrepTest, HonoursIgnoreFilesOfTheRepository) {
  // The .git directory makes "ws" a repository. The next test shows that this is what lets
  // .gitignore apply.
  t_.dir("ws/.git/info");
  file(".gitignore", "build/\n*.log\n");
  file(".git/info/exclude", "secret.txt\n");
  file("src/.ignore", "gen.rs\n");
  file("build/out.txt", "needle\n");
  file("run.log", "needle\n");
  file("secret.txt", "needle\n");
  file("src/gen.rs", "needle\n");
  file("src/main.rs", "needle\n");
  file("global.txt", "needle\n");
  // The global git ignore file, found through the XDG_CONFIG_HOME that SetUp set.
  t_.file("home/.config/git/ignore", "global.txt\n");
  // Five ignore sources each remove one file: a directory rule, a glob rule, the repository
  // exclude file, a .ignore file in a subdirectory and the global file. Only src/main.rs is left.
  ToolOutput out = grep(json::Value::object({{"pattern", "needle"}}));
  EXPECT_EQ(out.content, ">src/main.rs:1: needle\n\n1 match(es) in 1 file(s)");
  // An ignored file stays ignored when the glob names it.
  ToolOutput globbed = grep(json::Value::object({{"pattern", "needle"}, {"glob", "*.log"}}));
  EXPECT_EQ(globbed.content, "No matches found for pattern: needle");
}

TEST_F(GrepTest, GitignoreOutsideARepositoryIsNotApplied) {
  // Without a .git directory, this rule has no effect.
  file(".gitignore", "*.log\n");
  file("run.log", "needle\n");
  ToolOutput out = grep(json::Value::object({{"pattern", "needle"}}));
  EXPECT_EQ(out.content, ">run.log:1: needle\n\n1 match(es) in 1 file(s)");
}

TEST_F(GrepTest, StopsOnceTheOutputPassesTheLimit) {
  std::string big;
  // 20000 lines of "needle i" give far more than kOutputLimit bytes of output, so truncation must
  // happen.
  for (int i = 0; i < 20000; ++i) big += "needle " + std::to_string(i) + "\n";
  file("big.txt", big);
  ToolOutput out = grep(json::Value::object({{"pattern", "needle"}}));
  EXPECT_TRUE(out.success);
  // A truncated output ends with this marker and a "Found N matches in M files" line instead of
  // the usual summary.
  const std::string tail = "\n... (output truncated)\n";
  const std::size_t cut = out.content.find(tail);
  ASSERT_NE(cut, std::string::npos);
  const std::string listing = out.content.substr(0, cut);
  // With no context, each listing line is one match, so counting line feeds counts the matches
  // written.
  const std::size_t lines = static_cast<std::size_t>(std::count(listing.begin(), listing.end(), '\n'));
  EXPECT_EQ(out.content.substr(cut + tail.size()),
            "Found " + std::to_string(lines) + " matches in 1 files (output truncated)");
  // The limit is checked before each window: passed by the last one, not before it.
  const std::size_t last = listing.rfind('\n', listing.size() - 2) + 1;
  EXPECT_GT(listing.size(), GrepTool::kOutputLimit);
  EXPECT_LE(last, GrepTool::kOutputLimit);
  // Line numbers start at 1 and the text counter at 0, so line N shows "needle N-1".
  EXPECT_EQ(listing.substr(last), ">big.txt:" + std::to_string(lines) + ": needle " +
                                      std::to_string(lines - 1) + "\n");
}

TEST_F(GrepTest, ReadingInSmallPiecesGivesTheSameOutput) {
  // Lines of every length around the read sizes below, matches at both ends, CRLF, a last
  // line without a line feed, and a file whose invalid byte comes after its matches.
  std::string lines;
  // Line lengths run from 0 to 22 and cycle the letters. Every 7th line holds a match and every
  // 11th ends in CRLF, so line ends and matches fall across every read size.
  for (int i = 0; i < 300; ++i) {
    lines += std::string(static_cast<std::size_t>(i % 23), 'a' + i % 26);
    lines += i % 7 == 0 ? " needle" : "";
    lines += i % 11 == 0 ? "\r\n" : "\n";
  }
  file("a.txt", "needle first\n" + lines + "needle last, no line feed");
  file("b.txt", "needle\n\n\nneedle\nneedle\n");
  file("c.txt", "needle here\n" + std::string(200, 'x') + "\n\xff\n");
  // The two-byte letters get split across reads of 1, 2 and 7 bytes, and "(?i)É" must match "é" by
  // case folding.
  file("d.txt", "é needle ü\n" + std::string(50, ' ') + "é needle\n");
  struct Case {
    const char* file;
    const char* pattern;
    int context;
  };
  const Case cases[] = {
      {"a.txt", "needle", 0}, {"a.txt", "needle", 1}, {"a.txt", "needle", 3},
      {"a.txt", "^a+$", 2},   {"a.txt", "", 0},       {"a.txt", "last", 5},
      {"b.txt", "needle", 1}, {"b.txt", "^$", 2},     {"c.txt", "needle", 0},
      {"d.txt", "needle", 1}, {"d.txt", "(?i)É", 0},
  };
  for (const Case& c : cases) {
    json::Value args = json::Value::object(
        {{"pattern", c.pattern}, {"path", c.file}, {"context", c.context}});
    const ToolOutput whole = grep(args);
    // Each read size must give output identical to the default read size, success flag included.
    for (std::size_t read_bytes : {1u, 2u, 7u, 64u, 333u}) {
      const ToolOutput pieces = grep(args, GrepTool(read_bytes));
      EXPECT_EQ(pieces.content, whole.content)
          << c.file << " /" << c.pattern << "/ context " << c.context << " reads of "
          << read_bytes;
      EXPECT_EQ(pieces.success, whole.success);
    }
  }
  EXPECT_EQ(grep(json::Value::object({{"pattern", "needle"}, {"path", "c.txt"}})).content,
            "No matches found for pattern: needle");
}

TEST_F(GrepTest, HugeSparseFileIsSearchedInBoundedMemory) {
  // 4 GiB, nearly all of it one line of NUL bytes between two short lines.
  const std::uint64_t size = std::uint64_t{4} << 30;
  const std::string path = (t_ / "ws/huge.bin").string();
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  const std::string head = "head needle\n";
  const std::string tail = "\ntail needle\n";
  ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size())),
            static_cast<ssize_t>(tail.size()));
  ::close(fd);

  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  ToolOutput out = grep(json::Value::object({{"pattern", "needle"}}));
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  EXPECT_EQ(out.content, ">huge.bin:1: head needle\n>huge.bin:3: tail needle\n\n"
                         "2 match(es) in 1 file(s)");
  // Peak resident size grows by a few reads at most, nowhere near the file's size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "KiB";
}

TEST_F(GrepTest, OverlongLineIsSearchedAndShownByItsFirstBytes) {
  std::string line(GrepTool::kMaxLineBytes + 100, 'x');
  line.replace(10, 6, "needle");
  // replace() puts 6 bytes into the place of 5, so the line grows by one. "hidden" lies past the
  // first kMaxLineBytes bytes and is matched, but not shown.
  line.replace(GrepTool::kMaxLineBytes + 50, 5, "hidden");
  file("long.txt", line + "\nafter needle\n");
  ToolOutput out = grep(json::Value::object({{"pattern", "needle|hidden"}}));
  // The one line passes the output limit, so the second match is not written.
  const std::string shown = ">long.txt:1: " + line.substr(0, GrepTool::kMaxLineBytes) +
                            "\n\n... (output truncated)\n"
                            "Found 1 matches in 1 files (output truncated)";
  // Compared by size and ends: a megabyte of text is no failure message.
  EXPECT_EQ(out.content.size(), shown.size());
  // EXPECT_TRUE on the comparison keeps a failure from printing the megabyte of text.
  EXPECT_TRUE(out.content == shown);
}

TEST_F(GrepTest, FindsAMatchAnywhereInALongLineInBoundedMemory) {
  // Sparse files: one line of NUL bytes holding "needle" far in, then a short line.
  const std::string head = "head ";
  const std::string needle = "needle";
  // The offsets place "needle" past the shown part, across the end of the first window (64 MiB − 3
  // to + 3), past the overlap size, and far into a 512 MiB line.
  for (const std::uint64_t at : {std::uint64_t{GrepTool::kMaxLineBytes} + 10,
                                 std::uint64_t{GrepTool::kLineWindowBytes} - 3,
                                 (std::uint64_t{16} << 20) + 10, std::uint64_t{512} << 20}) {
    const std::string path = (t_ / "ws/long.txt").string();
    // O_TRUNC empties the file on each pass, so earlier holes and writes do not carry over.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string rest = "\nnext\n";
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::pwrite(fd, needle.data(), needle.size(), static_cast<off_t>(at)), 6);
    ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(at + 100)),
              static_cast<ssize_t>(rest.size()));
    ::close(fd);

    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    ToolOutput out = grep(json::Value::object({{"pattern", "needle"}, {"context", 1}}));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    // Every offset lies past kMaxLineBytes, so the shown line is "head " and then NUL bytes up to
    // that length. The match is reported, yet the word is not shown.
    std::string line = head + std::string(GrepTool::kMaxLineBytes - head.size(), '\0');
    const std::string shown = ">long.txt:1: " + line + "\n long.txt:2: next\n--\n\n"
                              "1 match(es) in 1 file(s)";
    // Compared by size and ends: a megabyte of text is no failure message.
    EXPECT_EQ(out.content.size(), shown.size()) << at;
    EXPECT_TRUE(out.content == shown) << at;
    // Nowhere near the line's length is held: one window at most.
    EXPECT_LT(after.ru_maxrss - before.ru_maxrss, (GrepTool::kLineWindowBytes + (16 << 20)) / 1024)
        << "KiB, at " << at;
  }
}

TEST_F(GrepTest, LongMatchesInLongLinesAreFound) {
  // Sparse files: "START" and "FINISH" with NUL bytes between them, in one line of `length`.
  const std::uint64_t window = GrepTool::kLineWindowBytes;
  struct Case {
    std::uint64_t start;
    std::uint64_t finish;
    std::uint64_t length;
  };
  // 1: a match of about 6 MB inside a line shorter than one window. 2: a line exactly one window
  // long, matched from first byte to last. 3: a 96 MiB line whose match of about 10 MiB starts
  // past the first window. With a 16 MiB overlap, the second window starts at 48 MiB and covers
  // the match.
  const std::vector<Case> cases = {
      {0, 5 + 6'000'000, 5 + 6'000'000 + 6},
      {0, window - 6, window},  // the whole line one window, the match all of it
      {window + 100, window + (10 << 20), window * 3 / 2},  // beyond: within the overlap
  };
  const std::string path = (t_ / "ws/long.txt").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    const std::string start = "START";
    const std::string finish = "FINISH";
    const std::string rest = "\nnext\n";
    ASSERT_EQ(::pwrite(fd, start.data(), start.size(), static_cast<off_t>(c.start)), 5);
    ASSERT_EQ(::pwrite(fd, finish.data(), finish.size(), static_cast<off_t>(c.finish)), 6);
    ASSERT_EQ(::pwrite(fd, rest.data(), rest.size(), static_cast<off_t>(c.length)),
              static_cast<ssize_t>(rest.size()));
    ::close(fd);
    // Only the ends of the output are checked: the match line's prefix and the summary.
    ToolOutput out = grep(json::Value::object({{"pattern", "START.*FINISH"}}));
    EXPECT_TRUE(out.content.starts_with(">long.txt:1: ")) << out.content.substr(0, 100);
    EXPECT_TRUE(out.content.ends_with("\n\n1 match(es) in 1 file(s)"))
        << out.content.substr(out.content.size() - std::min<std::size_t>(out.content.size(), 100));
  }
}

TEST_F(GrepTest, ALineHeldCutShortIsJudgedWhole) {
  // Both long lines are held as the same megabyte of 'x': the first ends in "yy", so "x$"
  // must not match it; the second matches by what lies past the part held.
  const std::string cut(GrepTool::kMaxLineBytes, 'x');
  file("mixed.txt", "a needle\n" + cut + "yy\n" + cut + "yy needle\nend x");
  const json::Value args = json::Value::object({{"pattern", "needle|x$"}});
  const std::string want = ">mixed.txt:1: a needle\n>mixed.txt:3: " + cut +
                           "\n\n... (output truncated)\nFound 2 matches in 1 files (output truncated)";
  // Reads of 7 and 4096 bytes split the long lines in many places; the default size reads them in
  // one piece.
  for (std::size_t read_bytes : {std::size_t{7}, std::size_t{4096}, GrepTool::kReadBytes}) {
    const ToolOutput out = grep(args, GrepTool(read_bytes));
    EXPECT_EQ(out.content.size(), want.size()) << read_bytes;
    EXPECT_TRUE(out.content == want) << read_bytes;
  }
}

}  // namespace
}  // namespace ovrin::code
