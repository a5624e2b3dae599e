/*
 * Table tests for the search path helpers. The relative_below cases are pure text. The glob cases
 * run on a temporary tree holding ws/src, ws/docs, a sibling outside, and a link ws/out that
 * points to outside. For each case the full pattern is built the way a caller would, by joining
 * the base and the pattern and turning backslashes into '/'.
 */
#include "core/tools/builtin/search_paths.hpp"

#include <gtest/gtest.h>

#include <string>

#include "platform/fs/test_tree.hpp"

namespace ovrin::code {
namespace {

// Whole components are compared, so "/ws2" is not below "/ws". Only the leading "." and empty
// parts are dropped, while "src//a.rs" keeps its inner separator.
TEST(RelativeBelow, ComparesWholeComponents) {
  struct Case {
    std::string_view path, base;
    std::optional<std::string_view> want;
  };
  const Case cases[] = {
      {"/ws/src/a.rs", "/ws", "src/a.rs"},
      {"/ws/src/a.rs", "/ws/", "src/a.rs"},
      {"/ws", "/ws", ""},
      {"/ws/", "/ws", ""},
      {"/ws2/a.rs", "/ws", std::nullopt},  // a string prefix is not a parent
      {"/w", "/ws", std::nullopt},
      {"/ws/./src//a.rs", "/ws", "src//a.rs"},
      {"/ws//src/a", "/ws/src", "a"},
      {"/ws/../x", "/ws", "../x"},
      {"ws/a", "/ws", std::nullopt},
      {"ws/a", "ws", "a"},
      {"/ws/a/", "/ws", "a"},
      {"/ws/a/.", "/ws", "a"},
      {"/x/y", "/", "x/y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(relative_below(c.path, c.base), c.want) << c.path << " below " << c.base;
  }
}

TEST(GlobPatternEscapes, LiteralPrefixMustStayInside) {
  fs::testing::TempTree t;
  t.dir("ws/src");
  t.dir("ws/docs");
  t.dir("outside");
  t.link("ws/out", (t / "outside").string());
  const std::filesystem::path ws = t / "ws";
  const std::string w = ws.string();
  struct Case {
    std::string base;
    std::string pattern;
    bool escapes;
  };
  const Case cases[] = {
      {w, "**/*.rs", false},
      {w, "src/*.rs", false},
      {w + "/src", "../docs/*.md", false},
      {w, w + "/docs/*.md", false},
      {w, "/etc/*", true},
      {w, "../*", true},
      {w, "src/../../*", true},
      {w, "*/../../x", true},         // ".." after a wildcard
      {w, "out/*", true},             // through a link to outside
      {w, "missing/../../x/*", true},  // not there, still climbs out
      {w + "/src", "..\\..\\*", true},
      // The base itself is the caller's business: a plain pattern only goes down from it.
      {(t / "outside").string(), "*", false},
      {(t / "outside").string(), "../*", true},
  };
  for (const auto& c : cases) {
    std::string full = (std::filesystem::path(c.base) / c.pattern).string();
    // The full pattern must be '/'-separated, so the backslash pattern is converted here. The
    // model's own text is passed unchanged.
    for (char& ch : full) {
      if (ch == '\\') ch = '/';
    }
    EXPECT_EQ(glob_pattern_escapes(ws, c.base, c.pattern, full), c.escapes)
        << c.pattern << " from " << c.base;
  }
}

}  // namespace
}  // namespace ovrin::code
