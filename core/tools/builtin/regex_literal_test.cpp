#include "core/tools/builtin/regex_literal.hpp"

#include <gtest/gtest.h>

namespace ovrin::code {
namespace {

TEST(RequiredLiteral, LongestRunEveryMatchHolds) {
  struct Case {
    std::string_view expr;
    std::optional<std::string_view> text;  // nothing: no literal can be named
    bool fold = false;
  };
  const Case cases[] = {
      {"fn main", "fn main"},
      {"PTHREAD_MUTEX_ROBUST", "PTHREAD_MUTEX_ROBUST"},
      {"\\bstd::(shared_|unique_)ptr<[A-Z]\\w*Impl>", "std::"},
      {"ab(cdefgh)ij", std::nullopt},  // runs "ab" and "ij" are too short; the group is skipped
      {"abcd*", "abc"},                // the starred character may be absent
      {"abcd?e", "abc"},
      {"abcd{0,3}e", "abc"},
      {"abcd{2}e", "abc"},
      {"abcd+efgh", "abcd"},           // both runs hold; of equal ones the first is kept
      {"abcde+fg", "abcde"},
      {"ab{x}cdef", "x}cdef"},         // not a repetition: the brace is a literal, and ends a run
      {"foo|barbaz", std::nullopt},
      {"(foo|bar)bazz", "bazz"},       // an alternation inside a group is skipped with it
      {"[|(]abcdef", "abcdef"},
      {"[]a]xyz", "xyz"},
      {"[[:alpha:]]+xyz", "xyz"},
      {"a\\.b\\*c", "a.b*c"},
      {"a\\.?bcd", "bcd"},
      {"\\p{Greek}xyz", "xyz"},        // the property name is not text
      {"\\pLxyz", "xyz"},
      {"\\x{41}xyz", "xyz"},
      {"\\x41xyz", "xyz"},
      {"\\0123xyz", "xyz"},
      {"\\Qa.b\\E", std::nullopt},
      {"^foo$", "foo"},
      {"caf\xc3\xa9s", "caf\xc3\xa9s"},
      {"caf\xc3\xa9?s", "caf"},        // the quantifier takes the whole character
      {"(?i)Foo Bar", "foo bar", true},
      {"(?i)TASKS", std::nullopt, true},  // 'k' and 's' fold beyond ASCII
      {"(?i)Delta\xce\x94x", "delta", true},
      {"x(?i:abc)defg", "defg", true},   // any flag group may fold: compare folded
      {"ab", std::nullopt},
  };
  for (const auto& c : cases) {
    auto lit = required_literal(c.expr, 3);
    ASSERT_EQ(lit.has_value(), c.text.has_value()) << c.expr;
    if (!lit) continue;
    EXPECT_EQ(lit->text, *c.text) << c.expr;
    EXPECT_EQ(lit->ascii_fold, c.fold) << c.expr;
  }
}

}  // namespace
}  // namespace ovrin::code
