/*
 * Flattens a parsed document to plain text and derives an extension and a title from a path's
 * final component. to_text trims every piece, drops blank ones and joins the rest with an empty
 * line. path_extension and file_stem_title both go through final_component, which turns "." and
 * ".." into an empty name, and split_name, which cuts at the last dot unless that dot opens the
 * name. Either helper gives nothing when its part is not valid UTF-8.
 */
#include "core/document_parser/document.hpp"

#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

std::string_view block_kind_name(BlockKind kind) {
  switch (kind) {
    case BlockKind::Paragraph: return "paragraph";
    case BlockKind::Heading: return "heading";
    case BlockKind::Table: return "table";
    case BlockKind::Section: return "section";
    case BlockKind::Metadata: return "metadata";
    case BlockKind::Slide: return "slide";
    case BlockKind::EmailHeader: return "email_header";
    case BlockKind::Code: return "code";
    case BlockKind::Raw: return "raw";
  }
  // Reached only for a value outside the listed enumerators, such as one cast from an unlisted
  // byte; it is named like a paragraph.
  return "paragraph";
}

std::string ParsedDocument::to_text() const {
  std::string out;
  // Skipping empty pieces here keeps the "\n\n" separator strictly between kept pieces, so the
  // text never starts or ends with one.
  auto add = [&out](std::string_view piece) {
    if (piece.empty()) return;
    if (!out.empty()) out += "\n\n";
    out += piece;
  };
  if (title) add(text::trim(*title));
  for (const DocumentBlock& block : blocks) {
    std::string piece;
    // A blank label adds no line at all, so a block with label "  " contributes only its content.
    if (block.label && !text::trim(*block.label).empty()) {
      piece += text::trim(*block.label);
      piece += '\n';
    }
    piece += text::trim(block.content);
    // Trimming the assembled piece drops the label's trailing '\n' when the content is blank, so a
    // label-only block yields "lbl" rather than "lbl\n".
    add(text::trim(piece));
  }
  return out;
}

ParsedDocument ParsedDocument::single_text_block(std::string text) {
  ParsedDocument doc;
  doc.blocks.push_back({BlockKind::Raw, std::move(text), std::nullopt, std::nullopt});
  return doc;
}

namespace {

// The final component's (stem, extension) by the dot rule; the extension is absent without one.
std::pair<std::string_view, std::optional<std::string_view>> split_name(std::string_view name) {
  // Examples: "x.tar.gz" gives ("x.tar", "gz"); "a." gives ("a", ""); ".bashrc" has its only dot
  // at 0, so the whole name is the stem and there is no extension.
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {name, std::nullopt};
  return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string final_component(const std::filesystem::path& path) {
  std::string name = path.filename().native();
  // Without this, ".." would split into stem "." and an empty extension.
  if (name == "." || name == "..") return {};
  return name;
}

}  // namespace

std::optional<std::string> path_extension(const std::filesystem::path& path) {
  std::string name = final_component(path);
  auto [stem, ext] = split_name(name);
  // The stem is unused here; an extension that is not UTF-8 counts as none.
  if (!ext || !text::is_valid_utf8(*ext)) return std::nullopt;
  return std::string(*ext);
}

std::vector<std::string_view> text_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  // An empty text never enters the loop, and a final "\n" leaves start equal to the size, so no
  // empty last line is produced.
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // Only a '\r' directly before a '\n' is removed; a last line without '\n' keeps its trailing
    // '\r', and an interior one as in "a\rb" stays.
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

std::optional<std::string> file_stem_title(const std::filesystem::path& path) {
  std::string name = final_component(path);
  // An empty name would otherwise yield an empty stem as the title.
  if (name.empty()) return std::nullopt;
  std::string_view stem = split_name(name).first;
  if (!text::is_valid_utf8(stem)) return std::nullopt;
  return std::string(stem);
}

}  // namespace ovrin::code
