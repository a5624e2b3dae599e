/*
 * Provides Unicode-aware classification, case mapping and trimming over UTF-8 text. ASCII input
 * takes hand-written fast paths; other characters are looked up through ICU properties and general
 * categories. Case mapping goes through a per-thread root-locale UCaseMap, with invalid UTF-8
 * first replaced through decode_utf8_lossy. Trimming and splitting decode one character at a time
 * and treat any invalid sequence as non-whitespace, so it stops a trim and stays inside a word.
 */
#include "platform/text/unicode.hpp"

#include <unicode/ucasemap.h>
#include <unicode/uchar.h>

#include <memory>

#include "platform/text/utf8.hpp"

namespace ovrin::text {
namespace {

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

struct CaseMapCloser {
  void operator()(UCaseMap* m) const { ucasemap_close(m); }
};

// Root locale: "" selects it explicitly, whereas a null locale would follow the process default
// and turn "I" into a dotless i under a Turkish locale.
UCaseMap* root_case_map() {
  // Each thread opens its own case map on first use, and CaseMapCloser closes it when the thread
  // exits.
  thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
    UErrorCode err = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, CaseMapCloser> m(ucasemap_open("", 0, &err));
    return m;
  }();
  return map.get();
}

using Utf8CaseFn = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string map_case(std::string_view in, Utf8CaseFn fn) {
  std::string src;
  if (!is_valid_utf8(in)) {
    src = decode_utf8_lossy(in);
    in = src;
  }
  // The first guess allows 1.5 times the input plus 8 bytes, so a 4-byte input gets 14. On
  // U_BUFFER_OVERFLOW_ERROR, ICU reports the needed length in n, and the second attempt resizes to
  // exactly that.
  std::string out(in.size() + in.size() / 2 + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode err = U_ZERO_ERROR;
    int32_t n = fn(root_case_map(), out.data(), static_cast<int32_t>(out.size()), in.data(),
                   static_cast<int32_t>(in.size()), &err);
    if (err == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    // On any other ICU failure the input, already lossily repaired if it was invalid, is returned
    // unchanged.
    if (U_FAILURE(err)) return std::string(in);
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  // Reached only when the second attempt overflows as well.
  return std::string(in);
}

}  // namespace

bool is_whitespace(char32_t c) {
  // ASCII whitespace here is the space plus 0x09 through 0x0D: tab, LF, VT, FF and CR.
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE);
}

bool is_alphabetic(char32_t c) {
  // OR-ing 0x20 folds an uppercase letter onto its lowercase form, 'A' (0x41) to 'a' (0x61).
  // Neighbours such as '@' (0x40) become '`' (0x60) and fall outside the range.
  if (c < 0x80) return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC);
}

bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  // Letter numbers and other numbers count as well as decimal digits, unlike the ASCII path, which
  // accepts only 0-9.
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
      return true;
    default:
      return false;
  }
}

bool is_alphanumeric(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

bool is_uppercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE);
}

bool is_lowercase(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_LOWERCASE);
}

// Only ASCII letters are folded; every other byte, including each byte of a multi-byte character,
// must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string to_ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  if (is_ascii(s)) return to_ascii_lower(s);
  return map_case(s, &ucasemap_utf8ToLower);
}

std::string to_upper(std::string_view s) {
  if (is_ascii(s)) {
    std::string out(s);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
    }
    return out;
  }
  return map_case(s, &ucasemap_utf8ToUpper);
}

std::string_view trim_start(std::string_view s) {
  while (!s.empty()) {
    Utf8Char c = decode_utf8_char(s);
    // Stops at the first invalid sequence or non-whitespace character; the result is a subview of
    // s.
    if (!c.valid || !is_whitespace(c.cp)) break;
    s.remove_prefix(c.len);
  }
  return s;
}

std::string_view trim_end(std::string_view s) {
  while (!s.empty()) {
    // Decodes backwards from the end of s, so each whitespace character is removed whole.
    Utf8Char c = decode_last_utf8_char(s);
    if (!c.valid || !is_whitespace(c.cp)) break;
    s.remove_suffix(c.len);
  }
  return s;
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

std::vector<std::string_view> split_whitespace(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < s.size()) {
    Utf8Char c = decode_utf8_char(s.substr(i));
    // Runs of whitespace end a word but yield no empty pieces, and leading or trailing whitespace
    // adds none. For example, " a  b " gives "a" and "b".
    bool ws = c.valid && is_whitespace(c.cp);
    if (ws && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!ws && start == std::string_view::npos) {
      start = i;
    }
    i += c.len;
  }
  // Flushes a word that runs to the end of s.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::optional<std::pair<std::string_view, std::string_view>> split_at_first_whitespace(
    std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    Utf8Char c = decode_utf8_char(s.substr(i));
    // Only that one whitespace character is dropped, so "cmd  arg" gives "cmd" and " arg". Text
    // without whitespace gives nullopt.
    if (c.valid && is_whitespace(c.cp)) return std::pair{s.substr(0, i), s.substr(i + c.len)};
    i += c.len;
  }
  return std::nullopt;
}

}  // namespace ovrin::text
