/*
 * Compiles glob or ignore-file text into a Program and matches paths against it. compile_program
 * splits the text at '/' into Segments, each a run of tokens (merged literals, '?', '*', bracket
 * sets). finish_shape classifies each Segment, so the common shapes match with one comparison.
 * Segment::matches dispatches on that shape and falls back to match_generic, which backtracks only
 * to the last star. match_components uses the same backtracking one level up, with "**" segments
 * taking whole path components. Bytes below 0x80 are taken as characters directly; others are
 * decoded as UTF-8.
 */
#include "platform/fs/glob_program.hpp"

#include <cstring>

#include "platform/text/utf8.hpp"

namespace ovrin::fs::detail {
namespace {

// Marks "no star seen yet" in both backtracking loops.
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// The character at s[i] (i < s.size()); ASCII without a call.
inline text::Utf8Char char_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return {c, 1, true};
  return text::decode_utf8_char(s.substr(i));
}

inline std::size_t char_len(std::string_view s, std::size_t i) {
  return static_cast<unsigned char>(s[i]) < 0x80 ? 1 : text::decode_utf8_char(s.substr(i)).len;
}

void add_literal(Segment& seg, std::string_view bytes) {
  // Adjacent literal bytes merge into one token. For "ab", the token is a=0, b=2 over text "ab",
  // so literal tokens always cover text in order.
  if (!seg.tokens.empty() && seg.tokens.back().kind == TokenKind::kLiteral) {
    seg.tokens.back().b += static_cast<std::uint32_t>(bytes.size());
  } else {
    seg.tokens.push_back({TokenKind::kLiteral, static_cast<std::uint32_t>(seg.text.size()),
                          static_cast<std::uint32_t>(bytes.size())});
  }
  seg.text.append(bytes);
}

void add_star(Segment& seg) {
  if (!seg.tokens.empty() && seg.tokens.back().kind == TokenKind::kStar) return;
  seg.tokens.push_back({TokenKind::kStar});
}

void finish_shape(Segment& seg) {
  const auto& t = seg.tokens;
  auto is = [&](std::size_t i, TokenKind k) { return t[i].kind == k; };
  // "main.rs" is kExact, "*" is kAny, "*.rs" is kSuffix with text ".rs", and "lib*" is kPrefix.
  // Anything with '?', a set or two stars, such as "[lm]*.rs", is kGeneric.
  if (t.size() == 1 && is(0, TokenKind::kLiteral)) {
    seg.shape = SegmentShape::kExact;
  } else if (t.size() == 1 && is(0, TokenKind::kStar)) {
    seg.shape = SegmentShape::kAny;
  } else if (t.size() == 2 && is(0, TokenKind::kStar) && is(1, TokenKind::kLiteral)) {
    seg.shape = SegmentShape::kSuffix;
  } else if (t.size() == 2 && is(0, TokenKind::kLiteral) && is(1, TokenKind::kStar)) {
    seg.shape = SegmentShape::kPrefix;
  } else {
    seg.shape = SegmentShape::kGeneric;
  }
}

// One member character of a bracket expression at text[j]; advances j.
char32_t read_set_char(std::string_view text, std::size_t& j, bool escapes) {
  // In ignore syntax a backslash makes the next character a member, so "[\]]" holds ']'.
  if (escapes && text[j] == '\\' && j + 1 < text.size()) ++j;
  auto c = char_at(text, j);
  j += c.len;
  return c.cp;
}

// text[i] is '['. Returns the index just past the closing ']'.
Result<std::size_t, GlobError> parse_set(std::string_view text, std::size_t i, bool git,
                                         CharSet& out) {
  const std::size_t n = text.size();
  std::size_t j = i + 1;
  // '!' negates in both syntaxes; '^' negates only in ignore syntax.
  if (j < n && (text[j] == '!' || (git && text[j] == '^'))) {
    out.negated = true;
    ++j;
  }
  // So "[]a]" holds ']' and 'a', rather than being an empty set.
  bool first = true;  // a ']' right after the opening is a member
  for (;;) {
    if (j >= n) return unexpected(GlobError{GlobErrorKind::kUnclosedSet, i});
    if (text[j] == ']' && !first) return j + 1;
    first = false;
    const std::size_t lo_pos = j;
    char32_t lo = read_set_char(text, j, git);
    // A '-' just before ']' is a member: "[a-]" adds 'a' and then '-'.
    if (j + 1 < n && text[j] == '-' && text[j + 1] != ']') {
      ++j;
      char32_t hi = read_set_char(text, j, git);
      // The error points at the start of the range, so "[z-a]" reports position 1.
      if (hi < lo) return unexpected(GlobError{GlobErrorKind::kInvalidRange, lo_pos});
      out.add(lo, hi);
    } else {
      out.add(lo, lo);
    }
  }
}

bool match_generic(const Segment& seg, std::string_view s) {
  const auto& t = seg.tokens;
  const std::size_t n = t.size();
  std::size_t ti = 0, si = 0;
  // star_ti is the last star token seen; star_si is where its match currently ends.
  std::size_t star_ti = kNone, star_si = 0;
  while (si < s.size()) {
    if (ti < n) {
      const Token& tok = t[ti];
      switch (tok.kind) {
        case TokenKind::kStar:
          star_ti = ti++;
          star_si = si;
          continue;
        case TokenKind::kLiteral:
          if (s.size() - si >= tok.b &&
              std::memcmp(s.data() + si, seg.text.data() + tok.a, tok.b) == 0) {
            si += tok.b;
            ++ti;
            continue;
          }
          break;
        case TokenKind::kAnyChar:
          // '?' consumes a whole UTF-8 character, not one byte.
          si += char_len(s, si);
          ++ti;
          continue;
        case TokenKind::kSet: {
          auto c = char_at(s, si);
          if (seg.sets[tok.a].contains(c.cp)) {
            si += c.len;
            ++ti;
            continue;
          }
          break;
        }
      }
    }
    // Mismatch: let the last star take one more character and retry from there. Every
    // other token matches at most one way, so this never misses a match.
    if (star_ti == kNone) return false;
    // Example: tokens "*", "b" against "abb". The star first takes nothing and 'a' fails, so the
    // star takes "a". "b" then matches at 1 but the text is not done, so the star takes "ab" and
    // "b" matches at 2.
    star_si += char_len(s, star_si);
    si = star_si;
    ti = star_ti + 1;
  }
  while (ti < n && t[ti].kind == TokenKind::kStar) ++ti;
  return ti == n;
}

inline std::size_t skip_slashes(std::string_view p, std::size_t i) {
  while (i < p.size() && p[i] == '/') ++i;
  return i;
}

inline std::size_t component_end(std::string_view p, std::size_t i) {
  const void* hit = std::memchr(p.data() + i, '/', p.size() - i);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - p.data()) : p.size();
}

}  // namespace

void CharSet::add(char32_t lo, char32_t hi) {
  // ASCII members go into two 64-bit words: 'a' (97) is bit 33 of ascii[1]. A range crossing 0x80
  // is split, with its upper part from 0x80 stored in ranges.
  for (char32_t c = lo; c <= hi && c < 0x80; ++c) ascii[c >> 6] |= std::uint64_t{1} << (c & 63);
  if (hi >= 0x80) ranges.emplace_back(lo < 0x80 ? char32_t{0x80} : lo, hi);
}

bool CharSet::contains(char32_t c) const {
  bool in = false;
  if (c < 0x80) {
    in = (ascii[c >> 6] >> (c & 63)) & 1;
  } else {
    for (const auto& [lo, hi] : ranges) {
      if (c >= lo && c <= hi) {
        in = true;
        break;
      }
    }
  }
  // Negation flips the result, so "[!a]" contains every other character, non-ASCII included.
  return in != negated;
}

bool Segment::matches(std::string_view c) const {
  switch (shape) {
    case SegmentShape::kExact:
      return c == text;
    case SegmentShape::kAny:
    case SegmentShape::kRecursive:
      return true;
    case SegmentShape::kSuffix:
      return c.size() >= text.size() &&
             std::memcmp(c.data() + c.size() - text.size(), text.data(), text.size()) == 0;
    case SegmentShape::kPrefix:
      return c.size() >= text.size() && std::memcmp(c.data(), text.data(), text.size()) == 0;
    case SegmentShape::kGeneric:
      return match_generic(*this, c);
  }
  return false;
}

bool match_components(const std::vector<Segment>& segs, std::string_view path) {
  const std::size_t n = segs.size();
  std::size_t si = 0;
  // Leading slashes are skipped here; whether the path is absolute is checked by matches_path.
  std::size_t pos = skip_slashes(path, 0);
  std::size_t star_seg = kNone, star_pos = 0;
  while (pos < path.size()) {
    const std::size_t end = component_end(path, pos);
    if (si < n) {
      if (segs[si].shape == SegmentShape::kRecursive) {
        // "**" first matches zero components; the backtrack below extends it.
        star_seg = si++;
        star_pos = pos;
        continue;
      }
      if (segs[si].matches(path.substr(pos, end - pos))) {
        ++si;
        pos = skip_slashes(path, end);
        continue;
      }
    }
    // Same scheme as within a component: "**" swallows one more whole component.
    if (star_seg == kNone) return false;
    star_pos = skip_slashes(path, component_end(path, star_pos));
    pos = star_pos;
    si = star_seg + 1;
  }
  while (si < n && segs[si].shape == SegmentShape::kRecursive) ++si;
  return si == n;
}

bool Program::matches_path(std::string_view path) const {
  const bool path_absolute = !path.empty() && path[0] == '/';
  if (path_absolute != absolute) return false;
  return match_components(segments, path);
}

Result<Program, GlobError> compile_program(std::string_view text, Syntax syntax) {
  const bool git = syntax == Syntax::kGitignore;
  const std::size_t n = text.size();
  Program p;
  p.absolute = n > 0 && text[0] == '/';
  // The empty component after a trailing '/' produces no segment, so this flag is the only trace
  // of it.
  p.dir_only = n > 0 && text[n - 1] == '/';
  Segment cur;
  // Components with no tokens are dropped, so "a//b" and leading or trailing slashes give no empty
  // segment.
  auto finish = [&] {
    if (cur.tokens.empty()) return;
    finish_shape(cur);
    p.segments.push_back(std::move(cur));
    cur = Segment{};
  };
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == '/') {
      finish();
      ++i;
    } else if (c == '*') {
      std::size_t j = i;
      while (j < n && text[j] == '*') ++j;
      const bool whole = cur.tokens.empty() && (i == 0 || text[i - 1] == '/') &&
                         (j == n || text[j] == '/');
      if (j - i == 2 && whole) {
        // "**/**" is the same as "**"; keeping one avoids redundant backtracking.
        if (p.segments.empty() || p.segments.back().shape != SegmentShape::kRecursive) {
          Segment rec;
          rec.shape = SegmentShape::kRecursive;
          p.segments.push_back(std::move(rec));
        }
      } else if (j - i >= 2 && !git) {
        return unexpected(GlobError{GlobErrorKind::kInvalidRecursive, i});
      } else {
        add_star(cur);
      }
      i = j;
    } else if (c == '?') {
      cur.tokens.push_back({TokenKind::kAnyChar});
      ++i;
    } else if (c == '[') {
      CharSet set;
      auto end = parse_set(text, i, git, set);
      if (!end) return unexpected(end.error());
      // The token's a indexes this segment's sets.
      cur.tokens.push_back({TokenKind::kSet, static_cast<std::uint32_t>(cur.sets.size())});
      cur.sets.push_back(std::move(set));
      i = *end;
    } else if (c == '\\' && git) {
      if (i + 1 == n) return unexpected(GlobError{GlobErrorKind::kTrailingEscape, i});
      add_literal(cur, text.substr(i + 1, 1));
      i += 2;
    } else {
      // All other bytes, braces included, are literal and merge through add_literal.
      add_literal(cur, text.substr(i, 1));
      ++i;
    }
  }
  finish();
  // In ignore files "dir/**" means everything inside dir, not dir itself: "**/*".
  if (git && !p.segments.empty() && p.segments.back().shape == SegmentShape::kRecursive) {
    Segment any;
    any.shape = SegmentShape::kAny;
    any.tokens.push_back({TokenKind::kStar});
    p.segments.push_back(std::move(any));
  }
  return p;
}

}  // namespace ovrin::fs::detail
