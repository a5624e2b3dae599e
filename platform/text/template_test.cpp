/*
 * Checks that pair order decides whether inserted placeholders get filled, and that replace_all
 * neither rescans its own output nor acts on an empty pattern.
 */
#include "platform/text/template.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::text {
namespace {

TEST(RenderTemplate, PairsApplyInOrder) {
  struct Case {
    std::string tmpl;
    std::vector<TemplatePair> pairs;
    std::string expected;
  };
  // The first two cases differ only in pair order. When description is filled first, its
  // "{step_num}" is filled by the later pair. In "{{a}}" only the inner "{a}" matches, leaving
  // "{x}".
  const std::vector<Case> cases = {
      {"Execute step {step_num}: {description}",
       {{"step_num", "2"}, {"description", "redo {step_num}"}},
       "Execute step 2: redo {step_num}"},
      {"Execute step {step_num}: {description}",
       {{"description", "redo {step_num}"}, {"step_num", "2"}},
       "Execute step 2: redo 2"},
      {"{a}{a} {b} {{a}}", {{"a", "x"}}, "xx {b} {x}"},
      {"Goal: {goal}\r\n", {{"goal", "ship"}}, "Goal: ship\r\n"},
      {"{a}", {{"a", "{a}{a}"}}, "{a}{a}"},
      {"no placeholders", {}, "no placeholders"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(render_template(c.tmpl, c.pairs), c.expected) << c.tmpl;
  }
}

TEST(ReplaceAll, ScansOnPastEachReplacement) {
  std::string s = "aaa";
  // Each of the three a's becomes "aa" once, six in all, because the search resumes past each
  // inserted "aa".
  replace_all(s, "a", "aa");
  EXPECT_EQ(s, "aaaaaa");
  replace_all(s, "", "x");
  EXPECT_EQ(s, "aaaaaa");
}

}  // namespace
}  // namespace ovrin::text
