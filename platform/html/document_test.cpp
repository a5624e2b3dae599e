#include "platform/html/document.hpp"

#include <gtest/gtest.h>

#include <string>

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
      {"<!-- <p a b c> --><script><p a b c></script><p a>", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(source_shape(c.html).attributes, c.attributes) << c.html;
}

std::string attributes(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += " a" + std::to_string(i);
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
