#include "core/default_parser/office.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/default_parser/html_text.hpp"
#include "core/default_parser/text_blocks.hpp"
#include "core/default_parser/xml_reader.hpp"
#include "core/default_parser/xml_text.hpp"
#include "core/default_parser/zip_reader.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

Result<ZipArchive, ParserError> open_zip(const std::filesystem::path& path,
                                         ExtractLimits limits) {
  return ZipArchive::open(path, limits.member_bytes, limits.document_bytes());
}

// The trimmed texts of the "t" elements below `element`, concatenated.
std::string run_text(pugi::xml_node element) {
  XmlNodeWalk walk(element);
  std::string out;
  while (std::optional<std::string> t = next_t_element_text(walk)) out += *t;
  return out;
}

// The first element named `local` at or below `root`, in document order.
pugi::xml_node first_named(pugi::xml_node root, std::string_view local) {
  pugi::xml_node found;
  walk_xml(
      root,
      [&](pugi::xml_node n) {
        if (!found && n.type() == pugi::node_element && xml_local_name(n) == local) found = n;
      },
      [](pugi::xml_node) {});
  return found;
}

pugi::xml_attribute attribute_by_local(pugi::xml_node n, std::string_view local) {
  for (pugi::xml_attribute a : n.attributes()) {
    std::string_view name(a.name());
    size_t colon = name.rfind(':');
    if ((colon == std::string_view::npos ? name : name.substr(colon + 1)) == local) return a;
  }
  return {};
}

// xml_to_text of a member, split into blocks.
Result<std::vector<DocumentBlock>, ParserError> xml_text_blocks(std::string_view xml,
                                                                BlockKind kind) {
  Result<std::string, ParserError> text = xml_to_text(xml);
  if (!text) return unexpected(std::move(text).error());
  return text_to_blocks(*text, kind);
}

// The elements named `local` below `root` with the range of the texts `piece` gives below each,
// turned into blocks by `make` (content, range, index; nothing to skip); when there are none, the
// member's text split into paragraphs. Built contents count against `max_bytes`.
template <class Piece, class Make>
Result<std::vector<DocumentBlock>, ParserError> element_blocks(
    const pugi::xml_document& doc, std::string_view xml, std::initializer_list<std::string_view> locals,
    Piece piece, std::string_view separator, uint64_t max_bytes, Make make) {
  auto want = [&](pugi::xml_node n) {
    std::string_view local = xml_local_name(n);
    return std::find(locals.begin(), locals.end(), local) != locals.end();
  };
  std::vector<std::string> pieces;
  std::vector<XmlRange> ranges = gather_ranges(doc, want, piece, pieces);
  std::vector<DocumentBlock> blocks;
  uint64_t used = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    Result<std::string, ParserError> joined = join_range(pieces, ranges[i], separator, used, max_bytes);
    if (!joined) return unexpected(std::move(joined).error());
    std::string content = normalize_text(*joined);
    if (content.empty()) continue;
    if (std::optional<DocumentBlock> b = make(std::move(content), ranges[i], i)) {
      blocks.push_back(std::move(*b));
    }
  }
  if (!blocks.empty()) return blocks;
  return xml_text_blocks(xml, BlockKind::Paragraph);
}

// The trimmed direct text of a "t" element (a text run of office documents).
std::optional<std::string> t_text(pugi::xml_node n) {
  if (n.type() != pugi::node_element || xml_local_name(n) != "t") return std::nullopt;
  pugi::xml_node first = n.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) {
    return std::nullopt;
  }
  std::string_view t = text::trim(first.value());
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Adds the member's blocks numbered from 1, labelled and located by the member name, and keeps
// one document's text within its limit.
class Blocks {
 public:
  explicit Blocks(ExtractLimits limits) : max_(limits.document_bytes()) {}

  Result<void, ParserError> add(DocumentBlock block) {
    bytes_ += block.content.size();
    if (bytes_ > max_) return unexpected(text_too_large(max_));
    blocks_.push_back(std::move(block));
    return {};
  }
  std::vector<DocumentBlock> take() { return std::move(blocks_); }

 private:
  uint64_t max_;
  uint64_t bytes_ = 0;
  std::vector<DocumentBlock> blocks_;
};

bool starts(std::string_view s, std::string_view p) { return s.starts_with(p); }


Result<void, ParserError> add_numbered(Blocks& out, std::vector<DocumentBlock> member_blocks,
                                       const std::string& member, bool later_labels_numbered) {
  for (size_t i = 0; i < member_blocks.size(); ++i) {
    DocumentBlock& b = member_blocks[i];
    uint64_t ordinal = i + 1;
    b.label = (later_labels_numbered && ordinal > 1) ? fmt::format("{}: block {}", member, ordinal)
                                                     : member;
    b.location = BlockLocation{member, std::nullopt, ordinal};
    OVRIN_TRY(out.add(std::move(b)));
  }
  return {};
}

}  // namespace

Result<ParsedDocument, ParserError> extract_docx(const std::filesystem::path& path,
                                                 ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  Blocks out(limits);
  for (const std::string& name : zip->sorted_names()) {
    if (!starts(name, "word/") || !name.ends_with(".xml")) continue;
    if (name != "word/document.xml" && !starts(name, "word/header") &&
        !starts(name, "word/footer") && !starts(name, "word/footnotes") &&
        !starts(name, "word/endnotes")) {
      continue;
    }
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) return unexpected(std::move(xml).error());
    Result<XmlDocument, ParserError> doc = parse_xml(*xml);
    if (!doc) {
      return unexpected(ParserError(context_msg::parse_docx_xml(), std::move(doc).error()));
    }
    // The first pStyle of each paragraph, by the same ranges.
    std::vector<std::string> styles;
    std::vector<XmlRange> styled = gather_ranges(
        **doc, [](pugi::xml_node n) { return xml_local_name(n) == "p"; },
        [](pugi::xml_node n) -> std::optional<std::string> {
          if (n.type() != pugi::node_element || xml_local_name(n) != "pStyle") return std::nullopt;
          return std::string(attribute_by_local(n, "val").value());
        },
        styles);
    auto member_blocks = element_blocks(
        **doc, *xml, {"p"}, t_text, "", limits.document_bytes(),
        [&](std::string content, const XmlRange&, size_t i) -> std::optional<DocumentBlock> {
          const XmlRange& r = styled[i];
          bool heading_style = r.first < r.last &&
                               text::to_ascii_lower(styles[r.first]).find("heading") !=
                                   std::string::npos;
          BlockKind kind = heading_style || looks_like_heading(content) ? BlockKind::Heading
                                                                        : BlockKind::Paragraph;
          return DocumentBlock{kind, std::move(content), std::nullopt, std::nullopt};
        });
    if (!member_blocks) return unexpected(std::move(member_blocks).error());
    OVRIN_TRY(add_numbered(out, std::move(*member_blocks), name, false));
  }
  return finish_document(path, out.take());
}

namespace {

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::string direct_text(pugi::xml_node element) {
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return xml_text_run(c);
  }
  return {};
}

std::string cell_value(pugi::xml_node cell, const std::vector<std::string>& shared) {
  std::string_view type = cell.attribute("t").value();
  if (type == "inlineStr") return run_text(cell);
  pugi::xml_node v = first_named(cell, "v");
  if (!v) return {};
  std::string raw = direct_text(v);
  std::string trimmed(text::trim(raw));
  if (trimmed.empty()) return {};
  if (type == "s") {
    std::optional<uint64_t> index = parse_index(trimmed);
    if (index && *index < shared.size()) return shared[*index];
  }
  return trimmed;
}

}  // namespace

Result<ParsedDocument, ParserError> extract_xlsx(const std::filesystem::path& path,
                                                 ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  std::vector<std::string> shared;
  if (Result<std::string, ParserError> xml = zip->read_entry("xl/sharedStrings.xml")) {
    if (Result<XmlDocument, ParserError> doc = parse_xml(*xml)) {
      walk_xml(
          **doc,
          [&](pugi::xml_node n) {
            if (n.type() == pugi::node_element && xml_local_name(n) == "si") {
              shared.push_back(run_text(n));
            }
          },
          [](pugi::xml_node) {});
    }
  }
  Blocks out(limits);
  for (const std::string& name : zip->sorted_names()) {
    if (!starts(name, "xl/worksheets/") || !name.ends_with(".xml")) continue;
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) return unexpected(std::move(xml).error());
    Result<XmlDocument, ParserError> doc = parse_xml(*xml);
    if (!doc) {
      return unexpected(ParserError(context_msg::parse_worksheet_xml(), std::move(doc).error()));
    }
    // Cell values gathered once, with each row's range of them.
    std::vector<std::string> cells;
    std::vector<XmlRange> row_ranges = gather_ranges(
        **doc, [](pugi::xml_node n) { return xml_local_name(n) == "row"; },
        [&](pugi::xml_node n) -> std::optional<std::string> {
          if (n.type() != pugi::node_element || xml_local_name(n) != "c") return std::nullopt;
          std::string value = cell_value(n, shared);
          if (value.empty()) return std::nullopt;
          return value;
        },
        cells);
    std::string rows;
    uint64_t used = 0;
    for (const XmlRange& r : row_ranges) {
      if (r.first == r.last) continue;
      Result<std::string, ParserError> line =
          join_range(cells, r, "\t", used, limits.document_bytes());
      if (!line) return unexpected(std::move(line).error());
      if (!rows.empty()) rows += '\n';
      rows += *line;
    }
    if (text::trim(rows).empty()) continue;
    OVRIN_TRY(out.add({BlockKind::Table, std::move(rows), name, BlockLocation{name, std::nullopt, 1}}));
  }
  return finish_document(path, out.take());
}

namespace {

std::optional<uint64_t> first_number(std::string_view name) {
  size_t start = name.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = name.find_first_not_of("0123456789", start);
  return parse_index(name.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

Result<ParsedDocument, ParserError> extract_pptx(const std::filesystem::path& path,
                                                 ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  Blocks out(limits);
  for (const std::string& name : zip->sorted_names()) {
    if (!starts(name, "ppt/slides/slide") || !name.ends_with(".xml")) continue;
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) return unexpected(std::move(xml).error());
    auto blocks = xml_text_blocks(*xml, BlockKind::Paragraph);
    if (!blocks) return unexpected(std::move(blocks).error());
    std::vector<DocumentBlock> slide = std::move(*blocks);
    std::optional<uint64_t> number = first_number(name);
    for (size_t i = 0; i < slide.size(); ++i) {
      DocumentBlock& b = slide[i];
      uint64_t ordinal = i + 1;
      if (ordinal == 1) {
        b.kind = looks_like_heading(b.content) ? BlockKind::Heading : BlockKind::Slide;
        b.label = name;
      } else {
        b.kind = BlockKind::Slide;
        b.label = fmt::format("{}: block {}", name, ordinal);
      }
      b.location = BlockLocation{name, number.value_or(ordinal), ordinal};
      OVRIN_TRY(out.add(std::move(b)));
    }
  }
  return finish_document(path, out.take());
}

Result<ParsedDocument, ParserError> extract_odf(const std::filesystem::path& path,
                                                ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  Blocks out(limits);
  for (std::string name : {"meta.xml", "styles.xml", "content.xml"}) {
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) {
      // A missing or unreadable member is passed over; one past the expansion limit is not.
      const GeneralError* cause = xml.error().cause();
      if (cause != nullptr && cause->message().starts_with("uncompressed size exceeds")) {
        return unexpected(std::move(xml).error());
      }
      continue;
    }
    std::vector<DocumentBlock> member_blocks;
    if (name != "content.xml") {
      auto blocks = xml_text_blocks(*xml, BlockKind::Metadata);
      if (!blocks) return unexpected(std::move(blocks).error());
      member_blocks = std::move(*blocks);
    } else {
      Result<XmlDocument, ParserError> doc = parse_xml(*xml);
      if (!doc) {
        return unexpected(
            ParserError(context_msg::parse_odf_content_xml(), std::move(doc).error()));
      }
      auto found = element_blocks(
          **doc, *xml, {"h", "p", "list-item"}, trimmed_text_run, " ", limits.document_bytes(),
          [](std::string content, const XmlRange& r, size_t) -> std::optional<DocumentBlock> {
            BlockKind kind =
                xml_local_name(r.element) == "h" ? BlockKind::Heading : BlockKind::Paragraph;
            return DocumentBlock{kind, std::move(content), std::nullopt, std::nullopt};
          });
      if (!found) return unexpected(std::move(found).error());
      member_blocks = std::move(*found);
    }
    OVRIN_TRY(add_numbered(out, std::move(member_blocks), name, true));
  }
  return finish_document(path, out.take());
}

Result<ParsedDocument, ParserError> extract_epub(const std::filesystem::path& path,
                                                 ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  Blocks out(limits);
  for (const std::string& name : zip->sorted_names()) {
    std::string lower = text::to_ascii_lower(name);
    if (!lower.ends_with(".xhtml") && !lower.ends_with(".html") && !lower.ends_with(".htm")) {
      continue;
    }
    Result<std::string, ParserError> markup = zip->read_entry(name);
    if (!markup) return unexpected(std::move(markup).error());
    auto parsed = markup_blocks_within(*markup, true, limits.document_bytes());
    if (!parsed) return unexpected(std::move(parsed).error());
    std::vector<DocumentBlock> chapter;
    if (*parsed) {
      chapter = std::move(**parsed);
    } else {
      chapter = text_to_blocks(render_html_text(*markup).value_or(""), BlockKind::Paragraph);
    }
    if (chapter.empty()) continue;
    OVRIN_TRY(out.add({BlockKind::Metadata, "source: " + name, name,
                       BlockLocation{name, std::nullopt, std::nullopt}}));
    for (size_t i = 0; i < chapter.size(); ++i) {
      DocumentBlock& b = chapter[i];
      b.label = b.label ? fmt::format("{}: {}", name, *b.label) : name;
      b.location = BlockLocation{name, std::nullopt, i + 1};
      OVRIN_TRY(out.add(std::move(b)));
    }
  }
  return finish_document(path, out.take());
}

}  // namespace ovrin::code
