// UTF-8 at the byte level: validation, lossy decoding (U+FFFD for each maximal invalid
// subsequence), code point iteration, encoding, and cutting text on character boundaries.
// Pure functions over caller-owned buffers; safe to call from any thread.
#pragma once

#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace ovrin::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 from arbitrary bytes; each maximal subpart of an ill-formed sequence becomes one
// U+FFFD. Valid input comes back unchanged.
std::string decode_utf8_lossy(std::string_view bytes);
// The same in place; no allocation when `bytes` is already valid.
void repair_utf8(std::string& bytes);

// One decoded character at the front of `s`. For an ill-formed sequence `cp` is U+FFFD, `valid`
// is false and `len` spans the maximal subpart (at least 1). `s` must not be empty.
struct Utf8Char {
  char32_t cp;
  std::size_t len;
  bool valid;
};
Utf8Char decode_utf8_char(std::string_view s);

// The character that ends `s` (same rules as decode_utf8_char, walking backwards over at most
// three continuation bytes). `s` must not be empty.
Utf8Char decode_last_utf8_char(std::string_view s);

// The length of `bytes` without the incomplete character at its very end, if any: a lead byte
// and fewer continuation bytes than it announces, which the next piece of a stream may
// complete. Everything before that point decodes the same whatever follows.
std::size_t complete_utf8_prefix(std::string_view bytes);

// Validates UTF-8 fed in arbitrary pieces: a sequence cut by a piece boundary waits for the
// rest of its bytes in the next piece. One per stream; not thread-safe.
class Utf8PieceChecker {
 public:
  // False once the bytes so far cannot be UTF-8.
  bool feed(std::string_view piece);
  // True when the stream may end here (no sequence left incomplete).
  bool finish() const { return npending_ == 0; }

 private:
  char pending_[4] = {};
  std::size_t npending_ = 0;
};

void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(char32_t cp);

// Number of characters (code points; each ill-formed subpart counts as one).
std::size_t char_count(std::string_view s);

// True when `pos` is 0, s.size(), or the index of a byte that is not a continuation byte.
bool is_char_boundary(std::string_view s, std::size_t pos);

// The longest prefix of `s` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view truncate_to_bytes(std::string_view s, std::size_t max_bytes);

// The first `max_chars` characters of `s` (all of it when shorter).
std::string_view truncate_to_chars(std::string_view s, std::size_t max_chars);

// Forward range over the code points of a text: `for (char32_t c : CodePoints(s))`.
// Ill-formed subsequences yield U+FFFD, as decode_utf8_lossy would.
class CodePoints {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = char32_t;
    using difference_type = std::ptrdiff_t;
    using pointer = const char32_t*;
    using reference = char32_t;

    Iterator() = default;
    Iterator(std::string_view rest) : rest_(rest) { load(); }  // NOLINT: implicit by design

    char32_t operator*() const { return cur_.cp; }
    // Byte offset of the current character from the end of the text, used by offset().
    std::size_t remaining() const { return rest_.size(); }
    std::size_t length() const { return cur_.len; }
    Iterator& operator++() {
      rest_.remove_prefix(cur_.len);
      load();
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator& o) const { return rest_.size() == o.rest_.size(); }

   private:
    void load() { cur_ = rest_.empty() ? Utf8Char{0, 0, true} : decode_utf8_char(rest_); }
    std::string_view rest_;
    Utf8Char cur_{0, 0, true};
  };

  explicit CodePoints(std::string_view s) : s_(s) {}
  Iterator begin() const { return Iterator(s_); }
  Iterator end() const { return Iterator(s_.substr(s_.size())); }
  // Byte offset of `it` within the text.
  std::size_t offset(const Iterator& it) const { return s_.size() - it.remaining(); }

 private:
  std::string_view s_;
};

std::u32string to_code_points(std::string_view s);
std::string from_code_points(std::u32string_view cps);

}  // namespace ovrin::text
