/*
 * Checks the line search against plain definitions. LineScanner must report the same line numbers
 * as splitting the text at line feeds and testing each line alone with RE2, over a grid of texts
 * and expressions that exercise CRLF endings, whole-text assertions, empty and unterminated last
 * lines, case folding and required literals. Further cases pin the offsets of returned lines,
 * stepping with line_from and line_before, and the compile error text. They also feed
 * StreamedLineMatch in pieces of several sizes and compare it with matching the whole line at
 * once.
 */
#include "core/tools/builtin/line_search.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <string>
#include <vector>

namespace ovrin::code {
namespace {

// Collects the 0-based number of every line the scanner yields, draining next() until it comes
// back empty; scratch is declared before the scanner, so it outlives it.
std::vector<std::uint64_t> scan(const LineRegex& re, std::string_view text) {
  std::vector<std::uint64_t> out;
  std::string scratch;
  LineScanner s(re, text, scratch);
  while (auto m = s.next()) out.push_back(m->number);
  return out;
}

// The plain definition: split at line feeds (a final one opens no line), drop a carriage
// return before each, and test each line alone with the expression as given.
std::vector<std::uint64_t> reference(const std::string& expr, std::string_view text) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(expr, opts);
  std::vector<std::uint64_t> out;
  std::uint64_t no = 0;
  // The loop stops when no text remains, so a final line feed opens no extra line and "" yields
  // none: for "a\n" it runs once, then text is empty.
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), re)) out.push_back(no);
    ++no;
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return out;
}

// Every expression is run against every text; each must compile, and a disagreement reports the
// expression and the text.
TEST(LineScanner, AgreesWithLineByLineMatching) {
  const std::vector<std::string> texts = {
      "",
      "\n",
      "abc\ndef foo\n\nxyz\n",
      "abc\ndef foo\n\nxyz",
      "foo\r\nbar\r\n\r\nfoo bar\r\n",
      // The only line '$' can match ends in CRLF; no other match comes first.
      "x\nab\r\nyz\n",
      "foo\rbar\nx\r",
      "a\n\n\nb\n\n",
      "line one\nfoo\nfoo\nlast foo",
      "Foo Bar\nfoo bar\nFOO\r\nfooo\nfo\nKelvin \xe2\x84\xaa" "elvin\n\xc5\xbfoo\nsoo\n",
      "std::shared_ptr<T> a;\nstd::unique_ptr<Impl> b;\nstd:: ptr\n",
      // Neighbours of the letters in ASCII must not fold: '@' 'A', 'Z' '[', '`' 'a', 'z' '{'.
      "x@FOO[`{ZA\xc3\x80 bar\n@foo{`[ bar\n`foo@[{ \xc3\xa0za\n",
  };
  // The first group reaches next() with no literal, so candidates come from one buffer search or,
  // after \A, \z, (?-m) or a '$' over CRLF text, from line-by-line testing; the second group, per
  // its comment, has a literal every match holds, which sends next() to the substring search.
  const std::vector<std::string> exprs = {
      "^a.$",    "",        "foo",     "^foo",   "foo$",    "^$",      "^",         "$",
      "o\\s",    "\\s$",    "[^a]+",  "\\Afoo",  "bar\\z",  "(?-m)^foo", "\\bbar\\b",
      "\\Cb",    "a\\nb",   "(?s).+", "(?i)FOO", "x\\r",    "^\\s*$",    "o|^b",
      // Expressions with a literal that every match holds.
      "foo bar", "(?i)foo bar", "fooo?", "fo{2,}", "line one$", "^foo$", "(?i)kelvin",
      "(?i)soo", "foo\\r", "ptr<[A-Z]", "std::(shared|unique)_ptr", "\\bstd::",
      "(?i)BAR\\b", "Foo\\x20Bar", "o\\.?o", "(?i)@foo\\[`\\{za", "(?i)`foo@\\[",
  };
  for (const auto& expr : exprs) {
    auto re = LineRegex::compile(expr);
    ASSERT_TRUE(re) << expr;
    for (const auto& text : texts) {
      EXPECT_EQ(scan(*re, text), reference(expr, text))
          << "expr '" << expr << "' on '" << text << "'";
    }
  }
}

TEST(LineScanner, SpansExcludeLineEndings) {
  auto re = LineRegex::compile("b");
  ASSERT_TRUE(re);
  const std::string text = "a\r\nb\r\nc\nb";
  std::string scratch;
  LineScanner s(*re, text, scratch);
  auto m = s.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->number, 1u);
  EXPECT_EQ(text.substr(m->line.begin, m->line.end - m->line.begin), "b");
  EXPECT_EQ(m->line.next, 6u);
  m = s.next();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->number, 3u);
  EXPECT_EQ(m->line.end, text.size());
  EXPECT_EQ(m->line.next, text.size());
  EXPECT_FALSE(s.next());
}

// Offsets: "one" spans 0 to 3 with '\r' at 3 and '\n' at 4, the empty line starts at 5, "two"
// spans 6 to 9, and "three" spans 10 to 15.
TEST(TextLines, StepBackAndForth) {
  const std::string text = "one\r\n\ntwo\nthree";
  TextLine first = line_from(text, 0);
  EXPECT_EQ(text.substr(first.begin, first.end - first.begin), "one");
  TextLine empty = line_from(text, first.next);
  EXPECT_EQ(empty.begin, empty.end);
  TextLine last = line_from(text, line_from(text, empty.next).next);
  EXPECT_EQ(text.substr(last.begin, last.end - last.begin), "three");
  TextLine two = line_before(text, last);
  EXPECT_EQ(text.substr(two.begin, two.end - two.begin), "two");
  // Stepping back twice from "two" passes the empty line at 5 and reaches "one". line_before finds
  // no earlier line feed in bytes 0 to 4, so begin is 0, and it drops the '\r', so end is 3 rather
  // than 4.
  TextLine back = line_before(text, line_before(text, two));
  EXPECT_EQ(back.begin, 0u);
  EXPECT_EQ(back.end, 3u);
}

TEST(LineRegex, CompileErrorIsTheEnginesText) {
  auto re = LineRegex::compile("a(b");
  ASSERT_FALSE(re);
  // compile checks the expression as given before adding "(?m)", so the message names "a(b"
  // itself.
  EXPECT_EQ(re.error(), "missing ): a(b");
}

TEST(StreamedLineMatch, AgreesWithMatchingTheWholeLine) {
  // Lines many windows long; every expression's matches are shorter than the overlap.
  const std::string fill = "xy z\xc3\xa9 ";  // "xy zé "
  // filler is 84 bytes, twelve 7-byte copies, each holding a two-byte character. With 20-byte
  // windows overlapping by 8, every line spans several windows, and window edges fall inside
  // characters.
  std::string filler;
  for (int i = 0; i < 12; ++i) filler += fill;
  const std::vector<std::string> lines = {
      "foo" + filler,          filler + "foo",           filler + " bar " + filler,
      "bar" + filler + "foo",  filler + "r\r",           filler.substr(0, 37) + "foo" + filler,
      filler.substr(0, 40) + "\xc3\xa9",  "", "foo",
  };
  const std::vector<std::string> exprs = {
      "^foo", "foo$", "\\Afoo", "foo\\z", "(?-m)^foo", "\\bbar\\b", "^x", "\xc3\xa9$",
      "y z",  "r$",   "\\r$",   "r\\r",   "^",        "$",           "z\xc3\xa9 x", "(?i)FOO",
      "q",    "^$",   " bar ",    "\\bxy",  "\\Bfoo",
  };
  for (const std::string& expr : exprs) {
    auto re = LineRegex::compile(expr);
    ASSERT_TRUE(re) << expr;
    RE2 plain(expr);
    for (const std::string& line : lines) {
      for (const bool at_line_feed : {true, false}) {
        std::string_view judged = line;
        // The expected result drops a trailing '\r' only when the line ends at a line feed, which
        // is what finish(at_line_feed) does.
        if (at_line_feed && judged.ends_with('\r')) judged.remove_suffix(1);
        const bool want = RE2::PartialMatch(re2::StringPiece(judged.data(), judged.size()), plain);
        // A 1-byte piece makes one feed per byte; 1000 hands over the whole line in one call. Both
        // must give the same verdict.
        for (const std::size_t piece : {1u, 3u, 7u, 1000u}) {
          StreamedLineMatch m(8, 20);
          m.start(*re);
          for (std::size_t i = 0; i < line.size(); i += piece) {
            m.feed(std::string_view(line).substr(i, piece));
          }
          EXPECT_EQ(m.finish(at_line_feed), want)
              << "/" << expr << "/ on \"" << line << "\" line feed " << at_line_feed
              << " pieces of " << piece;
        }
      }
    }
  }
}

TEST(StreamedLineMatch, ALineNoLongerThanAWindowIsSearchedWhole) {
  // Matches longer than the overlap: found when the line fits one window, however it is fed.
  auto re = LineRegex::compile("a.*b$");
  ASSERT_TRUE(re);
  struct Case {
    std::string line;
    bool want;
  };
  // With a 20-byte window, the first two lines are 20 and 19 bytes, so they stay in one window and
  // are searched whole at finish. The third is 21 bytes, so feed searches a full window and slides
  // it. The 21-byte match is longer than the 8-byte overlap, so it is missed, even though the
  // whole line matches.
  const std::vector<Case> cases = {
      {"a" + std::string(18, 'x') + "b", true},   // exactly one window
      {"a" + std::string(17, 'x') + "b", true},
      {"a" + std::string(19, 'x') + "b", false},  // one byte more: windows, and too long a match
      {"a" + std::string(18, 'x') + "bc", false},
  };
  for (const Case& c : cases) {
    for (const std::size_t piece : {1u, 20u, 1000u}) {
      StreamedLineMatch m(8, 20);
      m.start(*re);
      for (std::size_t i = 0; i < c.line.size(); i += piece) {
        m.feed(std::string_view(c.line).substr(i, piece));
      }
      EXPECT_EQ(m.finish(true), c.want) << c.line << " pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace ovrin::code
