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
