/*
 * Tests selector compilation faults with their exact messages and offsets, matching over a fixed
 * page, what a search scope includes, and element_text. Matches are compared as lists of id
 * attributes in document order.
 */
#include "platform/html/selector.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ovrin::html {
namespace {

// Elements without an id show up as "?", so an unexpected match still appears in the comparison.
std::vector<std::string> ids(const std::vector<Node>& nodes) {
  std::vector<std::string> out;
  for (Node n : nodes) out.emplace_back(n.attribute("id").value_or("?"));
  return out;
}

TEST(Selector, CompileFaults) {
  struct Case {
    const char* text;
    const char* fault;
  };
  // Offsets count bytes from the start of the selector text.
  const Case cases[] = {
      {"", "unexpected end of selector at offset 0"},
      {"a,", "unexpected end of selector at offset 2"},
      {"a > b", "unexpected '>' at offset 2"},
      {"a.", "unexpected end of selector at offset 2"},
      {"#id", "unexpected '#' at offset 0"},
      {"a[href]", "unexpected ']' at offset 6"},
      {"a[href=\"x]", "unterminated string at offset 7"},
      {"a[href~=x]", "unexpected '~' at offset 6"},
      {"a:hover", "unexpected ':' at offset 1"},
  };
  for (const Case& c : cases) {
    auto s = Selector::compile(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error(), c.fault) << c.text;
  }
}

// The page uses an upper-case A and HREF to exercise name case folding. data-type="webx" separates
// exact equality from prefix tests. The href of a1 starts with "//", so a1 is left out of the
// "http" prefix cases.
constexpr const char* kPage = R"(
<div id=outer class="result x">
  <h2 id=h class="result__title"><a id=a1 href="//duck/l/?uddg=1">one</a></h2>
  <div id=inner class=snippet data-type="web">
    <A id=a2 HREF="https://b">two</A>
    <span id=s1 class="content">c</span>
  </div>
  <p id=p1 class="snippet-description">d</p>
</div>
<div id=other data-type="webx"><a id=a3 href="http://c">three</a></div>
)";

TEST(Selector, MatchesTheSubset) {
  auto doc = parse(kPage);
  ASSERT_TRUE(doc);
  struct Case {
    const char* selector;
    std::vector<std::string> ids;
  };
  // ".result" matches only the outer div, even though the h2's class begins with "result", so
  // class tests compare whole class names.
  const Case cases[] = {
      {"a", {"a1", "a2", "a3"}},
      {"A", {"a1", "a2", "a3"}},
      {".result", {"outer"}},
      {"div.result.x", {"outer"}},
      {".result.y", {}},
      {".result__title a", {"a1"}},
      {"div a", {"a1", "a2", "a3"}},
      {".result div a", {"a2"}},
      {R"(div.snippet[data-type="web"])", {"inner"}},
      {"[data-type='web']", {"inner"}},
      {"[data-type=web]", {"inner"}},
      {R"(a[href^="http"])", {"a2", "a3"}},
      {R"(a[HREF^="https"])", {"a2"}},
      {R"(a[href^=""])", {}},
      // A list matches in document order, whichever alternative fits.
      {".snippet-description, .snippet .content", {"s1", "p1"}},
      {"  p ,  h2  ", {"h", "p1"}},
  };
  for (const Case& c : cases) {
    auto s = Selector::compile(c.selector);
    ASSERT_TRUE(s) << c.selector << ": " << s.error();
    EXPECT_EQ(ids(s->select_all(doc->root())), c.ids) << c.selector;
  }
}

TEST(Selector, SearchesBelowTheScopeWithAncestorsAnywhere) {
  auto doc = parse(kPage);
  ASSERT_TRUE(doc);
  Node outer = Selector::compile(".result")->select_first(doc->root());
  ASSERT_TRUE(outer);
  // The scope itself is never a match.
  EXPECT_FALSE(Selector::compile("div")->select_first(outer).attribute("id") == "outer");
  Node h = Selector::compile("h2")->select_first(outer);
  // ".result" lies above the scope and still satisfies the descendant combinator.
  EXPECT_EQ(Selector::compile(".result a")->select_first(h).attribute("id"), "a1");
  // The span lies outside the h2, so the search below it yields a null node.
  EXPECT_FALSE(Selector::compile("span")->select_first(h));
}

TEST(ElementText, JoinsEveryTextNodeAndTrimsTheEnds) {
  struct Case {
    const char* html;
    const char* text;
  };
  // The non-breaking and ideographic spaces are trimmed as White_Space while inner line breaks
  // stay. The comment adds nothing to the text, and the entity arrives decoded from parse.
  const Case cases[] = {
      {"<a> <b>Foo</b> bar </a>", "Foo bar"},
      {"<a>Hello<br>\n  World</a>", "Hello\n  World"},
      {"<a>\u00a0x\u3000</a>", "x"},
      {"<a>a<!-- c -->b<i>c</i>&amp;</a>", "abc&"},
      {"<a></a>", ""},
  };
  for (const Case& c : cases) {
    auto doc = parse(c.html);
    ASSERT_TRUE(doc);
    Node a = Selector::compile("a")->select_first(doc->root());
    EXPECT_EQ(element_text(a), c.text) << c.html;
  }
}

}  // namespace
}  // namespace ovrin::html
