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
