#include "core/default_parser/text_blocks.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <cstring>

#include "platform/fs/read_file.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// Where the run of white space or of other characters starting at `i` ends; ASCII is decided
// without decoding, since nearly all text is ASCII.
size_t run_end(std::string_view s, size_t i, bool space) {
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    size_t len = 1;
    bool ws;
    if (b < 0x80) {
      ws = b == ' ' || (b >= 0x09 && b <= 0x0D);
    } else {
      text::Utf8Char c = text::decode_utf8_char(s.substr(i));
      ws = c.valid && text::is_whitespace(c.cp);
      len = c.len;
    }
    if (ws != space) break;
    i += len;
  }
  return i;
}

// Whether `s` is ASCII words separated by single spaces, which normalises to itself. Most
// paragraphs of office documents are, so it is checked eight bytes at a time: no byte with the
// high bit, none below a space, no space after a space.
bool is_plain_words(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return false;
  constexpr uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  constexpr uint64_t kLow = 0x7F7F7F7F7F7F7F7F;
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    uint64_t last_space = 0;  // the high bit of the previous word's last byte being a space
    for (; i + 8 <= s.size(); i += 8) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if ((w & kHigh) != 0 || (~(w + (0x80 - 0x20) * kOnes) & kHigh) != 0) return false;
      const uint64_t x = w ^ (0x20 * kOnes);
      const uint64_t spaces = ~(((x & kLow) + kLow) | x | kLow);
      if ((spaces & ((spaces << 8) | last_space)) != 0) return false;
      last_space = spaces >> 56;
    }
  }
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c > ' ' && c < 0x80) continue;
    // The first byte is no space, so a space has one before it.
    if (c != ' ' || s[i - 1] == ' ') return false;
  }
  return true;
}

}  // namespace

std::string normalize_text(std::string_view text) {
  if (is_plain_words(text)) return std::string(text);
  std::string out;
  out.reserve(text.size());
  bool blank_between = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.size() - start
                                                                             : nl - start);
    bool words = false;
    for (size_t i = run_end(line, 0, true); i < line.size();) {
      size_t end = run_end(line, i, false);
      if (words) {
        out += ' ';
      } else {
        if (!out.empty()) out += blank_between ? "\n\n" : "\n";
        blank_between = false;
        words = true;
      }
      out.append(line.substr(i, end - i));
      i = run_end(line, end, true);
    }
    if (!words && !out.empty()) blank_between = true;
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

bool looks_like_heading(std::string_view paragraph) {
  // Its lines as text_lines gives them, without building the list: at most two, the first one
  // not blank.
  size_t nl = paragraph.find('\n');
  std::string_view first_line = paragraph.substr(0, nl);
  if (nl != std::string_view::npos) {
    if (first_line.ends_with('\r')) first_line.remove_suffix(1);
    size_t second = paragraph.find('\n', nl + 1);
    if (second != std::string_view::npos && second + 1 < paragraph.size()) return false;
  }
  std::string_view first = text::trim(first_line);
  if (first.empty()) return false;
  if (first.starts_with('#')) return true;
  // A character takes one to four bytes, so only lengths in between need counting.
  if (first.size() > 4 * 80 || (first.size() > 80 && text::char_count(first) > 80)) return false;
  char last = first.back();
  return last != '.' && last != '!' && last != '?' && last != ':' && last != ';';
}

std::vector<DocumentBlock> text_to_blocks(std::string_view text, BlockKind default_kind) {
  std::string normal = normalize_text(text);
  std::vector<DocumentBlock> blocks;
  std::string_view rest = normal;
  while (true) {
    size_t cut = rest.find("\n\n");
    std::string_view piece = text::trim(rest.substr(0, cut));
    if (!piece.empty()) {
      BlockKind kind = looks_like_heading(piece) ? BlockKind::Heading : default_kind;
      blocks.push_back({kind, std::string(piece), std::nullopt, std::nullopt});
    }
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return blocks;
}

bool has_text(const std::vector<DocumentBlock>& blocks) {
  for (const DocumentBlock& b : blocks) {
    if (!text::trim(b.content).empty()) return true;
  }
  return false;
}

ParserError no_extractable_text(const std::filesystem::path& path) {
  return ParserError(fmt::format("no extractable text found in {}", display_path(path)));
}

Result<std::string, ParserError> read_document_text(
    const std::filesystem::path& path, std::string (*context)(const std::filesystem::path&)) {
  Result<std::string, std::string> text = fs::read_utf8_file(path);
  if (!text) return unexpected(ParserError(context(path), GeneralError(std::move(text).error())));
  return std::move(*text);
}

Result<ParsedDocument, ParserError> finish_document(const std::filesystem::path& path,
                                                    std::vector<DocumentBlock> blocks) {
  if (!has_text(blocks)) return unexpected(no_extractable_text(path));
  return ParsedDocument{std::move(blocks), file_stem_title(path)};
}

Result<ParsedDocument, ParserError> text_document(const std::filesystem::path& path,
                                                  std::string_view text) {
  std::optional<std::string> title = file_stem_title(path);
  std::string source = title ? *title : display_path(path);
  std::vector<DocumentBlock> blocks = text_to_blocks(text, BlockKind::Paragraph);
  for (size_t i = 0; i < blocks.size(); ++i) {
    blocks[i].location = BlockLocation{source, std::nullopt, i + 1};
  }
  return finish_document(path, std::move(blocks));
}

}  // namespace ovrin::code
