/*
 * Finds a run of literal bytes that every match of a regular expression must contain, by reading
 * the expression's text from left to right. Plain characters and escaped punctuation feed a Runs
 * collector, which keeps the current run and the longest run so far. Groups, bracket classes,
 * escapes with operands, anchors and the dot end the current run and are skipped whole by
 * skip_group, skip_class or inline code. A quantifier that allows zero occurrences removes the
 * character before it from the run, while '+' keeps that character but ends the run. When may_fold
 * finds a possible case-insensitive flag, runs are lower-cased and broken at non-ASCII characters
 * and at 'k' and 's'.
 */
#include "core/tools/builtin/regex_literal.hpp"

namespace ovrin::code {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alnum(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Reads the length from a character's first byte; a continuation byte would also give 2. This is
// only meaningful at the start of a character of valid UTF-8.
std::size_t utf8_len(char lead) {
  const auto b = static_cast<unsigned char>(lead);
  if (b < 0x80) return 1;
  if (b >= 0xF0) return 4;
  if (b >= 0xE0) return 3;
  return 2;
}

// Any inline flag group that may switch case folding on, e.g. "(?i)", "(?mi:", "(?-i)".
bool may_fold(std::string_view e) {
  // Any 'i' between "(?" and the next ')' or ':' counts, so "(?-i)" and a group name holding 'i'
  // also turn folding on. That only makes the result more cautious.
  for (std::size_t i = e.find("(?"); i != std::string_view::npos; i = e.find("(?", i + 2)) {
    for (std::size_t k = i + 2; k < e.size() && e[k] != ')' && e[k] != ':'; ++k) {
      if (e[k] == 'i') return true;
    }
  }
  return false;
}

// Past the bracket expression that opens at `i`.
std::size_t skip_class(std::string_view e, std::size_t i) {
  // Both "[^]" and "[]" may open with a ']' that is a member, so that ']' is stepped over before
  // looking for the closing one.
  std::size_t k = i + 1;
  if (k < e.size() && e[k] == '^') ++k;
  if (k < e.size() && e[k] == ']') ++k;  // a leading ']' is a member
  while (k < e.size()) {
    if (e[k] == '\\') {
      // An escaped character, "\]" included, is skipped with its backslash so it cannot close the
      // class.
      k += 2;
    } else if (e[k] == '[' && k + 1 < e.size() && e[k + 1] == ':') {
      // "[:alpha:]" is skipped to its ":]", so its own ']' does not end the outer class.
      const std::size_t end = e.find(":]", k + 2);
      k = end == std::string_view::npos ? e.size() : end + 2;
    } else if (e[k] == ']') {
      return k + 1;
    } else {
      ++k;
    }
  }
  return e.size();
}

// Past the group that opens at `i`.
std::size_t skip_group(std::string_view e, std::size_t i) {
  // The '(' at i raises depth to 1, and the ')' that brings depth back to 0 ends the group.
  // Brackets are skipped as classes, so the '(' in "[(]" is not counted.
  std::size_t depth = 0;
  std::size_t k = i;
  while (k < e.size()) {
    const char c = e[k];
    if (c == '\\') {
      k += 2;
    } else if (c == '[') {
      k = skip_class(e, k);
    } else if (c == '(') {
      ++depth;
      ++k;
    } else if (c == ')') {
      ++k;
      if (--depth == 0) return k;
    } else {
      ++k;
    }
  }
  return e.size();
}

// The length of a repetition "{n}", "{n,}" or "{n,m}" at `i`, or 0 when the brace is a literal.
std::size_t repetition_length(std::string_view e, std::size_t i) {
  // For "{2,5}" this returns 5. For "{x}" or "{,3}", which have no leading digit, it returns 0.
  std::size_t k = i + 1;
  const std::size_t digits = k;
  while (k < e.size() && is_digit(e[k])) ++k;
  if (k == digits) return 0;
  if (k < e.size() && e[k] == ',') {
    ++k;
    while (k < e.size() && is_digit(e[k])) ++k;
  }
  return k < e.size() && e[k] == '}' ? k + 1 - i : 0;
}

// In end(), only a strictly longer run replaces best_, so of two equal runs the earlier one wins.
class Runs {
 public:
  explicit Runs(bool fold) : fold_(fold) {}

  void add(std::string_view ch) {
    if (fold_) {
      const char c = ch[0];
      // In fold mode, a multi-byte character, 'k' or 's' ends the run instead of joining it. The
      // remaining bytes are stored lower-cased.
      if (ch.size() > 1 || c == 'k' || c == 'K' || c == 's' || c == 'S') {
        end();
        return;
      }
      last_ = run_.size();
      run_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c);
      return;
    }
    last_ = run_.size();
    run_.append(ch);
  }
  // The character just added may occur zero times.
  void drop_last() {
    // The part of the run before an optional character is still required. "abcd*" keeps "abc".
    // When add has just ended the run, last_ is npos and there is nothing to drop.
    if (last_ != std::string::npos) run_.resize(last_);
    end();
  }
  void end() {
    // The strict comparison keeps the first of runs that are equally long.
    if (run_.size() > best_.size()) best_ = run_;
    run_.clear();
    last_ = std::string::npos;
  }
  const std::string& best() const { return best_; }

 private:
  bool fold_;
  std::string run_;
  std::string best_;
  std::size_t last_ = std::string::npos;  // where the last character of run_ starts
};

}  // namespace

std::optional<RequiredLiteral> required_literal(std::string_view e, std::size_t min_length) {
  // Inside \Q...\E every character is literal, which this scan cannot follow, so no literal is
  // given.
  if (e.find("\\Q") != std::string_view::npos) return std::nullopt;
  const bool fold = may_fold(e);
  Runs runs(fold);
  std::size_t i = 0;
  while (i < e.size()) {
    const char c = e[i];
    switch (c) {
      case '|':  // groups are skipped whole, so this one is at the top level
        return std::nullopt;
      case '*':
      case '?':
        // A lazy "*?" does no harm: the second drop finds last_ already cleared.
        runs.drop_last();
        ++i;
        break;
      case '+':
        // The character stays, but repeats may follow it. "abcd+efgh" therefore yields two runs,
        // "abcd" and "efgh".
        runs.end();
        ++i;
        break;
      case '{':
        // Even a fixed count such as "{2}" drops the character, so "abcd{2}e" gives only "abc".
        if (std::size_t n = repetition_length(e, i)) {
          runs.drop_last();
          i += n;
        } else {
          // The brace is not added, and the text after it starts a new run: "ab{x}cdef" gives
          // "x}cdef".
          runs.end();
          ++i;
        }
        break;
      case '(':
        runs.end();
        i = skip_group(e, i);
        break;
      case '[':
        runs.end();
        i = skip_class(e, i);
        break;
      case '.':
      case '^':
      case '$':
      case ')':
        runs.end();
        ++i;
        break;
      case '\\': {
        if (i + 1 >= e.size()) return std::nullopt;
        const char n = e[i + 1];
        // Any escaped ASCII character that is not a letter or digit stands for itself and
        // continues the run. "a\\.b\\*c" gives "a.b*c".
        if (static_cast<unsigned char>(n) < 0x80 && !is_alnum(n)) {
          runs.add(e.substr(i + 1, 1));  // escaped punctuation stands for itself
          i += 2;
          break;
        }
        // Every other escape ends the run. i then moves past the escape's operand: a braced name
        // or code up to '}', two hex digits after a bare \x, one character after a bare \p or \P,
        // a run of digits such as "0123" in "\\0123", or the remaining bytes of an escaped
        // non-ASCII character.
        runs.end();
        i += 2;
        if (n == 'p' || n == 'P' || n == 'x') {
          if (i < e.size() && e[i] == '{') {
            const std::size_t close = e.find('}', i);
            i = close == std::string_view::npos ? e.size() : close + 1;
          } else if (n == 'x') {
            i += 2;
          } else if (i < e.size()) {
            i += utf8_len(e[i]);
          }
        } else if (is_digit(n)) {
          while (i < e.size() && is_digit(e[i])) ++i;
        } else if (static_cast<unsigned char>(n) >= 0x80) {
          // n is the character's first byte, which i has already passed, so only its remaining
          // bytes are skipped.
          i += utf8_len(n) - 1;
        }
        break;
      }
      default: {
        const std::size_t len = utf8_len(c);
        runs.add(e.substr(i, len));
        i += len;
        break;
      }
    }
  }
  // Closes the last run so it is compared with the best one.
  runs.end();
  if (runs.best().size() < min_length) return std::nullopt;
  // The fold flag is reported even when the literal holds no letters.
  return RequiredLiteral{runs.best(), fold};
}

}  // namespace ovrin::code
