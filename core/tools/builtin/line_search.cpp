#include "core/tools/builtin/line_search.hpp"

#include <re2/re2.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace ovrin::code {
namespace {

std::size_t find_byte(std::string_view text, std::size_t from, char c) {
  const void* hit = std::memchr(text.data() + from, c, text.size() - from);
  return hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
             : text.size();
}

// An inline flag group that switches multi-line mode off, e.g. "(?-m)" or "(?s-m:".
bool switches_flags_off(std::string_view expr) {
  for (std::size_t i = expr.find("(?"); i != std::string_view::npos; i = expr.find("(?", i + 2)) {
    for (std::size_t k = i + 2; k < expr.size() && expr[k] != ')' && expr[k] != ':'; ++k) {
      if (expr[k] == '-') return true;
    }
  }
  return false;
}

// ASCII upper-case letters to lower case, eight bytes at a time; other bytes unchanged.
void ascii_lower(std::string_view in, char* out) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::size_t i = 0;
  for (; i + 8 <= in.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, in.data() + i, 8);
    const std::uint64_t low7 = x & ~kHigh;
    const std::uint64_t from_a = low7 + kOnes * (0x80 - 'A');      // high bit: >= 'A'
    const std::uint64_t past_z = low7 + kOnes * (0x80 - 'Z' - 1);  // high bit: > 'Z'
    const std::uint64_t upper = (from_a ^ past_z) & ~x & kHigh;
    x |= upper >> 2;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < in.size(); ++i) {
    const char c = in[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c | 0x20) : c;
  }
}

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

TextLine line_from(std::string_view text, std::size_t begin) {
  const std::size_t nl = find_byte(text, begin, '\n');
  TextLine l{begin, nl, nl == text.size() ? nl : nl + 1};
  if (nl < text.size() && nl > begin && text[nl - 1] == '\r') --l.end;
  return l;
}

TextLine line_before(std::string_view text, const TextLine& line) {
  const std::size_t nl = line.begin - 1;  // the line feed that ends the line before
  std::size_t begin = 0;
  if (nl > 0) {
    const void* hit = ::memrchr(text.data(), '\n', nl);
    if (hit) begin = static_cast<std::size_t>(static_cast<const char*>(hit) - text.data()) + 1;
  }
  TextLine l{begin, nl, line.begin};
  if (nl > begin && text[nl - 1] == '\r') --l.end;
  return l;
}

Result<LineRegex, std::string> LineRegex::compile(std::string_view expr) {
  RE2::Options opts;
  opts.set_log_errors(false);
  {
    RE2 plain(re2::StringPiece(expr.data(), expr.size()), opts);
    if (!plain.ok()) return unexpected(plain.error());
  }
  // On the buffer: '^' and '$' at line feeds, and no match may run across one.
  opts.set_never_nl(true);
  std::string buffer_expr = "(?m)";
  buffer_expr.append(expr);
  LineRegex r;
  r.re_ = std::make_unique<RE2>(buffer_expr, opts);
  if (!r.re_->ok()) return unexpected(r.re_->error());
  r.line_by_line_ = expr.find("\\A") != std::string_view::npos ||
                    expr.find("\\z") != std::string_view::npos || switches_flags_off(expr);
  r.crlf_sensitive_ = expr.find('$') != std::string_view::npos;
  // Shorter literals are too common to pay for the lines they propose.
  r.literal_ = required_literal(expr, 3);
  return r;
}

LineRegex::LineRegex(LineRegex&&) noexcept = default;
LineRegex& LineRegex::operator=(LineRegex&&) noexcept = default;
LineRegex::~LineRegex() = default;

bool LineRegex::matches_line(std::string_view line) const {
  return RE2::PartialMatch(re2::StringPiece(line.data(), line.size()), *re_);
}

bool LineRegex::matches_within(std::string_view text, std::size_t from, std::size_t to) const {
  return re_->Match(re2::StringPiece(text.data(), text.size()), from, to, RE2::UNANCHORED, nullptr,
                    0);
}

LineScanner::LineScanner(const LineRegex& regex, std::string_view text, std::string& scratch)
    : regex_(regex), text_(text), haystack_(text), line_by_line_(regex.line_by_line_) {
  if (regex_.literal_ && regex_.literal_->ascii_fold) {
    scratch.resize(text.size());
    ascii_lower(text, scratch.data());
    haystack_ = std::string_view(scratch.data(), text.size());
  }
}

std::optional<LineScanner::Match> LineScanner::take_line_at(std::size_t at) {
  std::size_t begin = pos_;
  if (at > pos_) {
    const void* hit = ::memrchr(text_.data() + pos_, '\n', at - pos_);
    if (hit) begin = static_cast<std::size_t>(static_cast<const char*>(hit) - text_.data()) + 1;
  }
  line_no_ += static_cast<std::uint64_t>(
      std::count(text_.data() + pos_, text_.data() + begin, '\n'));
  const TextLine l = line_from(text_, begin);
  const std::uint64_t no = line_no_++;
  pos_ = l.next;
  // Candidates only propose: the line on its own decides.
  if (regex_.matches_line(text_.substr(l.begin, l.end - l.begin))) return Match{l, no};
  return std::nullopt;
}

std::optional<LineScanner::Match> LineScanner::next_by_literal() {
  const std::string& lit = regex_.literal_->text;
  while (pos_ < text_.size()) {
    const void* hit =
        ::memmem(haystack_.data() + pos_, haystack_.size() - pos_, lit.data(), lit.size());
    if (!hit) break;
    const auto at = static_cast<std::size_t>(static_cast<const char*>(hit) - haystack_.data());
    if (auto m = take_line_at(at)) return m;
  }
  pos_ = text_.size();
  return std::nullopt;
}

std::optional<LineScanner::Match> LineScanner::next() {
  // A matching line holds the literal whatever the line endings, so it needs no fallback.
  if (regex_.literal_) return next_by_literal();
  // Decided before the first search: a CRLF line the buffer search cannot match would
  // otherwise be missed when no other line matches first.
  if (!crlf_checked_) {
    crlf_checked_ = true;
    if (regex_.crlf_sensitive_ && text_.find("\r\n", pos_) != std::string_view::npos) {
      line_by_line_ = true;
    }
  }
  const re2::StringPiece text(text_.data(), text_.size());
  while (pos_ < text_.size()) {
    if (line_by_line_) {
      const TextLine l = line_from(text_, pos_);
      const std::uint64_t no = line_no_++;
      pos_ = l.next;
      if (regex_.matches_line(text_.substr(l.begin, l.end - l.begin))) return Match{l, no};
      continue;
    }
    re2::StringPiece m;
    if (!regex_.re_->Match(text, pos_, text_.size(), RE2::UNANCHORED, &m, 1)) {
      pos_ = text_.size();
      return std::nullopt;
    }
    const std::size_t start = static_cast<std::size_t>(m.data() - text_.data());
    // A match at the very end after a final line feed lies on no line.
    if (start == text_.size() && text_.back() == '\n') break;
    if (auto found = take_line_at(start)) return found;
  }
  pos_ = text_.size();
  return std::nullopt;
}

StreamedLineMatch::StreamedLineMatch(std::size_t overlap, std::size_t window)
    : overlap_(overlap), window_size_(window) {}

void StreamedLineMatch::start(const LineRegex& regex) {
  regex_ = &regex;
  window_.clear();
  from_ = 0;
  matched_ = false;
}

void StreamedLineMatch::feed(std::string_view bytes) {
  while (!matched_ && !bytes.empty()) {
    // A full window is searched only once more of the line comes, so a line no longer than a
    // window is searched whole at its end.
    if (window_.size() == window_size_) {
      search(false, false);
      continue;
    }
    const std::size_t take = std::min(bytes.size(), window_size_ - window_.size());
    // One window's room at once, so growing leaves no copies behind; pages untouched cost
    // nothing.
    if (window_.capacity() < window_size_) window_.reserve(window_size_);
    window_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
  }
}

bool StreamedLineMatch::finish(bool at_line_feed) {
  if (!matched_) search(true, at_line_feed);
  return matched_;
}

void StreamedLineMatch::search(bool last, bool at_line_feed) {
  std::string_view text = window_;
  if (last && at_line_feed && !text.empty() && text.back() == '\r') text.remove_suffix(1);
  // Short of the line's end, the search stops before a character the next window begins
  // with, which is left as context for '$' and '\b'.
  std::size_t to = text.size();
  if (!last) {
    to = text.size() - 1;
    while (to > from_ && continuation_byte(text[to])) --to;
  }
  if ((last || to > from_) && regex_->matches_within(text, from_, to)) matched_ = true;
  if (last || matched_) return;
  // The next window repeats the last `overlap_` bytes searched, from a character's start,
  // with one byte before them as context for '^' and '\b'.
  std::size_t next = to > from_ + overlap_ ? to - overlap_ : from_;
  while (next < to && continuation_byte(text[next])) ++next;
  const std::size_t context = next > 0 ? 1 : 0;
  window_.erase(0, next - context);
  from_ = context;
}

}  // namespace ovrin::code
