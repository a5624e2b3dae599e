#include "platform/html/document.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "platform/html/selector.hpp"

namespace ovrin::html {
namespace {

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NestingDepth, CountsOnlyTagsThatNest) {
  struct Case {
    std::string html;
    std::size_t depth;
  };
  const Case cases[] = {
      {"", 0},
      {"plain text", 0},
      {"<div><div></div></div>", 2},
      {"<DIV><Span>x</SPAN></div>", 2},
      {"<div></div><div></div>", 1},
      {"</div></div><div>", 1},  // end tags never go below zero
      {"<br><img src=x><hr><input><meta charset=utf-8>", 0},
      {"<p><p><p><li><li><td><tr><html><body><head>", 0},
      {"<!-- <div><div> --><div>", 1},
      {"<script><div><div></script><div>", 1},
      {"<style>a<b></style><textarea><i><i></textarea><title><b></title>", 0},
      {"<div title='a>b'><div title=\"<div>\">", 2},
      {"<!DOCTYPE html><?xml x?><div>", 1},
      {"a < b <3 <", 0},
      {"<custom-tag><x-y>", 2},
      {"<div/><div/>", 2},  // a self-closing slash does not close a normal element
      // Comments end as the tokenizer ends them.
      {"<!--><div>-->", 1},
      {"<!---><div>-->", 1},
      {"<!-- --!><div>-->", 1},
      {"<!----><div>", 1},
      {"<!-- <!-- --><div>", 1},
      // So does raw text: xmp and its kind, plaintext to the end, and a script's "</script"
      // escaped inside "<!--<script".
      {"<xmp><div></xmp><div>", 1},
      {"<iframe><div><div></iframe><noembed><div></noembed><noframes><div></noframes>", 0},
      {"<plaintext><div><div>", 0},
      {"<script><!--<script></script><div><div>--></script><div>", 1},
      {"<script><!--</script><div>", 1},
      {"<script><!--><div></script><div>", 1},
      // In svg and math the raw-text names are elements: their content nests, as it would in
      // an element, yet none of it ends anything, as it would in raw text.
      {"<svg><title><div><div></title></svg>", 4},
      {"<svg><title><div></div><div></div></title></svg><p>", 4},
      {"<math><style>a</style></math><style><div></style>", 2},
      {"<svg/><title><div></title>", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(nesting_depth(c.html), c.depth) << c.html;
}

TEST(NestingDepth, StopsCountingPastTheLimit) {
  EXPECT_EQ(nesting_depth(repeat("<div>", 5000), 10), 11u);
}

TEST(Parse, RefusesNestingDeeperThanTheLimit) {
  EXPECT_TRUE(parse(repeat("<div>", kMaxNesting)));
  auto deep = parse(repeat("<div>", kMaxNesting + 1));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().message, "HTML nested deeper than 1024 elements");
  // Far deeper input is refused by the scan alone, before any tree is built.
  EXPECT_FALSE(parse(repeat("<div>", 100000)));
  EXPECT_FALSE(parse("<svg><title>" + repeat("<div>", 2000)));
  // Excluded elements never count, however many.
  EXPECT_TRUE(parse(repeat("<p>x", 20000)));
  EXPECT_TRUE(parse(repeat("<div></div>", 20000)));
}

// Attributes counted as the tokenizer splits them, in start, void and end tags alike.
TEST(SourceShape, CountsAttributesOfEachTag) {
  struct Case {
    std::string html;
    std::size_t attributes;
  };
  const Case cases[] = {
      {"<div>x</div>", 0},
      {"<div a b=1 c='x y' d=\"<e f>\">", 4},
      {"<i a/b/c/>", 3},
      {"<p a=\"1\"b='2'c>", 3},
      {"<p a=b\"c d>", 2},  // a quote inside an unquoted value opens nothing
      {"<p a = \"x>y\">", 1},
      {"<p =a>", 1},
      {"<img " + repeat("s ", 7) + "><br>", 7},
      {"</div " + repeat("x ", 5) + ">", 5},
      // Wherever a tag stands: comments however ended, raw text, foreign content, values.
      {"<!-- <p a b c> --><script><p a b c></script><p a>", 3},
      {"<!--><p a b c d>-->", 4},
      {"<!-- --!><p a b>-->", 2},
      {"<svg><title><p a b c></title></svg>", 3},
      {"<math><style><p a b c></style></math>", 3},
      {"<div title=\"<p a b c>\">", 3},
      {"<p a=\"x>y\" b>", 2},
      {"<p a=\"x", 1},
      {"</", 0},
      {"<", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(source_shape(c.html).attributes, c.attributes) << c.html;
}

std::string attributes(std::size_t n, std::size_t first = 0) {
  std::string out;
  for (std::size_t i = first; i < first + n; ++i) out += " a" + std::to_string(i);
  return out;
}

// Tags with distinct attributes, `each` per tag.
std::string tags(std::string_view name, std::size_t count, std::size_t each) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out += "<" + std::string(name) + attributes(each, i * each) + ">";
  }
  return out;
}

// The parser compares each attribute with every earlier one of its tag, and a formatting
// element's with those of each earlier open one of its name: both are bounded before parsing.
TEST(Parse, RefusesTagsWithTooManyAttributes) {
  EXPECT_TRUE(parse("<div" + attributes(kMaxAttributes) + ">x</div>"));
  for (const std::string& html :
       {"<div" + attributes(kMaxAttributes + 1) + ">x</div>",
        "<p>x<img" + attributes(kMaxAttributes + 1) + ">",
        "<div>x</div" + attributes(kMaxAttributes + 1) + ">"}) {
    auto many = parse(html);
    ASSERT_FALSE(many);
    EXPECT_EQ(many.error().message, "HTML tag with more than 256 attributes");
  }
  EXPECT_FALSE(parse("<div" + attributes(150000) + ">x</div>"));
  // Nested formatting elements of many attributes each are refused; closed ones or few
  // attributes each cost nothing.
  auto nested = parse(repeat("<b" + attributes(64) + ">", 100));
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error().message, "HTML formatting elements with too many attributes");
  EXPECT_TRUE(parse(repeat("<b" + attributes(200) + ">x</b>", 100)));
  EXPECT_TRUE(parse(repeat("<font size=2 face=x color=red>", 1000)));
}

// However the text around a tag is read, its attributes are counted: no reading of comments,
// raw text or foreign content can let a tag of many attributes through. The html and body
// start tags merge their attributes into one element, so theirs count together; and the
// formatting start tags in text the scan skips count as open.
TEST(Parse, BoundsAttributesWhateverTheContext) {
  const std::string many = "<div" + attributes(40000) + ">";
  for (const std::string& html :
       {"<!-->" + many + "-->", "<!--->" + many + "-->", "<!-- --!>" + many + "-->",
        "<svg><title>" + many + "</title></svg>", "<math><style>" + many + "</style></math>",
        "<script><!--<script></script>" + many + "--></script>", "<xmp>" + many + "</xmp>",
        "<p title=\"" + many + "\">"}) {
    auto refused = parse(html);
    ASSERT_FALSE(refused) << html.substr(0, 40);
    EXPECT_EQ(refused.error().message, "HTML tag with more than 256 attributes");
  }
  for (const std::string& html :
       {tags("body", 200, 200), tags("html", 200, 200), "<html a>" + tags("BODY", 2, 129),
        "<body" + attributes(256) + "><body b>"}) {
    auto refused = parse(html);
    ASSERT_FALSE(refused) << html.substr(0, 40);
    EXPECT_EQ(refused.error().message,
              "HTML html or body tags with more than 256 attributes in all");
  }
  EXPECT_TRUE(parse("<html lang=en>" + tags("body", 2, 128) + tags("div", 200, 200)));
  // Each row: what stands before and after every one of 100 b tags.
  const std::pair<std::string, std::string> hidden[] = {
      {"", "<xmp></b></xmp>"},
      {"", "<script><!--<script></script></b>--></script>"},
      {"<svg><title>", "</title></svg>"},
      {"<!-->", "-->"},
  };
  for (const auto& [before, after] : hidden) {
    std::string html;  // each b's attributes differ in the last, so none is dropped as a copy
    for (std::size_t i = 0; i < 100; ++i) {
      html += before + "<b" + attributes(64) + " k=" + std::to_string(i) + ">" + after;
    }
    auto refused = parse(html);
    ASSERT_FALSE(refused) << before << after;
    EXPECT_EQ(refused.error().message, "HTML formatting elements with too many attributes");
  }
}

// The standard's recovery reopens every misnested formatting element in each paragraph: a
// 30 KB page of them would build a tree of half a gigabyte. The parse is abandoned at its
// memory limit instead, and an ordinary page of the same size parses.
TEST(Parse, RefusesParsesPastTheMemoryLimit) {
  std::string reopened;
  for (int i = 0; i < 1000; ++i) reopened += "<p><b c=" + std::to_string(i) + ">x</p>";
  reopened += repeat("<p>y</p>", 2000);
  auto bomb = parse(reopened);
  ASSERT_FALSE(bomb);
  EXPECT_EQ(bomb.error().message, "HTML parse needs more than " +
                                      std::to_string(kParseMemoryBase +
                                                     kParseMemoryPerByte * reopened.size()) +
                                      " bytes of memory");
  EXPECT_TRUE(parse(repeat("<p><b>x</b></p>", 2000)));
}

TEST(Parse, BuildsTheStandardTreeAndDecodesAttributes) {
  auto doc = parse("<title>T</title><a href='/x?a=1&amp;b=2' CLASS=\" k  l\">link</a><zz-q>");
  ASSERT_TRUE(doc);
  Node html = doc->root().child(0);
  EXPECT_EQ(html.tag(), "html");
  ASSERT_EQ(html.child_count(), 2u);
  EXPECT_EQ(html.child(0).tag(), "head");
  Node body = html.child(1);
  Node a = body.child(0);
  EXPECT_EQ(a.tag(), "a");
  EXPECT_EQ(a.attribute("href"), "/x?a=1&b=2");
  EXPECT_EQ(a.attribute("class"), " k  l");
  EXPECT_EQ(a.attribute("missing"), std::nullopt);
  EXPECT_TRUE(a.has_class("k"));
  EXPECT_TRUE(a.has_class("l"));
  EXPECT_FALSE(a.has_class("K"));
  EXPECT_FALSE(a.has_class(""));
  EXPECT_EQ(a.parent(), body);
  EXPECT_EQ(body.child(1).tag(), "zz-q");
  EXPECT_TRUE(body.child(1).tag_is("zz-q"));
  EXPECT_EQ(a.child(0).text(), "link");
}

TEST(Parse, NeverFailsOnBrokenMarkup) {
  const char* pages[] = {"", "<", "</>", "<a <b c=\"", "\xff\xfe<div>x", "<table><td><p></tr>",
                         "<svg><title><div>"};
  for (const char* p : pages) {
    auto doc = parse(p);
    ASSERT_TRUE(doc) << p;
    EXPECT_EQ(doc->root().child(0).tag(), "html");
  }
}

}  // namespace
}  // namespace ovrin::html
