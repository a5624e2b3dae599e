#include "platform/fs/ignore.hpp"

#include <gtest/gtest.h>

namespace ovrin::fs {
namespace {

constexpr auto kNone = IgnoreMatch::kNone;
constexpr auto kIgnore = IgnoreMatch::kIgnore;
constexpr auto kKeep = IgnoreMatch::kWhitelist;

struct Case {
  const char* rules;
  const char* path;
  bool is_dir;
  IgnoreMatch expected;
};

TEST(IgnoreMatcherTest, RuleTable) {
  const Case cases[] = {
      // a name without '/' matches at any depth
      {"*.log", "a.log", false, kIgnore},
      {"*.log", "deep/er/a.log", false, kIgnore},
      {"*.log", "a.log.txt", false, kNone},
      {"target", "x/target", true, kIgnore},
      // comments, blank lines and escapes
      {"# *.log\n\n   \n", "# *.log", false, kNone},
      {"\\#x", "#x", false, kIgnore},
      {"\\!x", "!x", false, kIgnore},
      {"\\!x", "x", false, kNone},
      // trailing spaces go unless escaped; leading ones stay
      {"foo   ", "foo", false, kIgnore},
      {"foo\\ ", "foo ", false, kIgnore},
      {"foo\\ ", "foo", false, kNone},
      {" foo", "foo", false, kNone},
      {"*.o\r\n", "a.o", false, kIgnore},
      // negation: the last matching rule wins
      {"*.log\n!keep.log", "keep.log", false, kKeep},
      {"*.log\n!keep.log", "a.log", false, kIgnore},
      {"!keep.log\n*.log", "keep.log", false, kIgnore},
      // a leading or inner '/' anchors to the ignore file's directory
      {"/build", "build", true, kIgnore},
      {"/build", "src/build", true, kNone},
      {"doc/frotz", "doc/frotz", false, kIgnore},
      {"doc/frotz", "a/doc/frotz", false, kNone},
      {"foo/*", "foo/x", false, kIgnore},
      {"foo/*", "foo/x/y", false, kNone},
      // a trailing '/' matches directories only
      {"build/", "build", true, kIgnore},
      {"build/", "build", false, kNone},
      {"build/", "a/build", true, kIgnore},
      {"!build/", "build", false, kNone},
      // "**/" leading, "/**" trailing, "/**/" inside
      {"**/foo", "foo", false, kIgnore},
      {"**/foo", "a/b/foo", false, kIgnore},
      {"**/foo/bar", "x/foo/bar", false, kIgnore},
      {"abc/**", "abc/x", false, kIgnore},
      {"abc/**", "abc/x/y", false, kIgnore},
      {"abc/**", "abc", true, kNone},
      {"a/**/b", "a/b", false, kIgnore},
      {"a/**/b", "a/x/y/b", false, kIgnore},
      {"a/**/b", "a/x/y/c", false, kNone},
      {"**", "any/thing", false, kIgnore},
      // other runs of '*' act as one
      {"a**b", "axyb", false, kIgnore},
      {"a**b", "ax/yb", false, kNone},
      // sets, '^' as negation too, and escapes inside them
      {"[ab].txt", "b.txt", false, kIgnore},
      {"[^ab].txt", "c.txt", false, kIgnore},
      {"[!ab].txt", "a.txt", false, kNone},
      {"[\\]]", "]", false, kIgnore},
      // broken lines are dropped, the others still work
      {"[oops\nx", "x", false, kIgnore},
      {"[oops\nx", "[oops", false, kNone},
      {"x\\", "x", false, kNone},
      {"/", "a", false, kNone},
      {"!", "!", false, kNone},
  };
  for (const auto& c : cases) {
    IgnoreMatcher m = IgnoreMatcher::parse(c.rules);
    EXPECT_EQ(m.match(c.path, c.is_dir), c.expected)
        << "rules \"" << c.rules << "\" path " << c.path << (c.is_dir ? "/" : "");
  }
}

TEST(IgnoreMatcherTest, CountsOnlyUsableRules) {
  EXPECT_EQ(IgnoreMatcher::parse("# c\n\n*.o\n!x\n[bad\n/\n").size(), 2u);
  EXPECT_TRUE(IgnoreMatcher::parse("# only a comment\n").empty());
}

}  // namespace
}  // namespace ovrin::fs
