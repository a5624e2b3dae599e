// Line-oriented regular-expression search over a whole text buffer: LineRegex tests each line
// on its own (without its line feed and a carriage return before it), but finds candidate
// lines over the whole buffer instead of with one engine call per line: with a substring
// search for a literal that every match holds, else with one regex search of the buffer.
// LineRegex is immutable and may be shared between threads; a LineScanner belongs to one caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/builtin/regex_literal.hpp"
#include "platform/base/result.hpp"

namespace re2 {
class RE2;
}

namespace ovrin::code {

// One line of a text, as byte offsets: [begin, end) is its text, `next` where the following
// line starts (text.size() when there is none; a final line feed opens no further line).
struct TextLine {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t next = 0;
};

// The line that starts at `begin` (< text.size()).
TextLine line_from(std::string_view text, std::size_t begin);
// The line before `line` (whose begin must be > 0).
TextLine line_before(std::string_view text, const TextLine& line);

class LineRegex {
 public:
  // The expression with the engine's default syntax (Perl-like, inline flags, UTF-8). The
  // error is the engine's own text.
  static Result<LineRegex, std::string> compile(std::string_view expr);

  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;
  ~LineRegex();

  // Whether the expression finds a match anywhere in `line` (a line's text on its own).
  bool matches_line(std::string_view line) const;
  // Whether a match lies within [from, to) of `text`, the bytes around that range deciding the
  // assertions (^, $, \b, \A, \z) as they would in the whole of `text`. `text` holds no line feed.
  bool matches_within(std::string_view text, std::size_t from, std::size_t to) const;

 private:
  friend class LineScanner;
  LineRegex() = default;

  std::unique_ptr<re2::RE2> re_;
  // Every matching line holds it.
  std::optional<RequiredLiteral> literal_;
  // Assertions on the whole text (\A, \z, multi-line mode switched off) read the buffer
  // differently from a single line: such expressions test line by line.
  bool line_by_line_ = false;
  // '$' before "\r\n" ends a line but not a buffer line: CRLF texts test line by line.
  bool crlf_sensitive_ = false;
};

// Judges one line too long to hold whole, fed in pieces as it streams past: a line of up to
// `window` bytes is searched whole; a longer one in windows of `window` bytes that overlap by
// `overlap`, so a match no longer than `overlap` bytes is found wherever it lies. Holds no more
// than one window. A window's edges are judged by the bytes around them, as in the whole line.
// Reusable, one line after another.
class StreamedLineMatch {
 public:
  StreamedLineMatch(std::size_t overlap, std::size_t window);

  void start(const LineRegex& regex);
  void feed(std::string_view bytes);
  // The line ended, at a line feed when `at_line_feed` (a carriage return before it is then
  // not the line's); whether it matched.
  bool finish(bool at_line_feed);

 private:
  void search(bool last, bool at_line_feed);

  const LineRegex* regex_ = nullptr;
  std::size_t overlap_;
  std::size_t window_size_;
  std::string window_;
  std::size_t from_ = 0;  // where the unsearched part begins; bytes before it are context
  bool matched_ = false;
};

// The matching lines of one text, in order. The text and the regex must outlive the scanner.
class LineScanner {
 public:
  struct Match {
    TextLine line;
    std::uint64_t number;  // 0-based line index
  };

  // `scratch` is reused for a case-folded copy of the text when the literal needs one.
  LineScanner(const LineRegex& regex, std::string_view text, std::string& scratch);

  std::optional<Match> next();

 private:
  std::optional<Match> next_by_literal();
  // The candidate line that holds byte `at` (>= pos_); moves past it.
  std::optional<Match> take_line_at(std::size_t at);

  const LineRegex& regex_;
  std::string_view text_;
  std::string_view haystack_;  // text_, or its folded copy
  std::size_t pos_ = 0;          // start of the next line to consider
  std::uint64_t line_no_ = 0;    // index of the line that starts at pos_
  bool line_by_line_;
  bool crlf_checked_ = false;
};

}  // namespace ovrin::code
