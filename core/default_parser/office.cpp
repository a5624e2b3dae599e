/*
 * Extracts text blocks from ZIP-based office files and e-books. Each extract_* function opens the
 * container with open_zip and reads the members its format needs, in sorted name order (ODF uses a
 * fixed order). It turns each member's XML into DocumentBlock values and passes them to a Blocks
 * accumulator, which labels, numbers and size-checks them before finish_document builds the
 * result. Word paragraphs, ODF paragraphs, shared strings and spreadsheet cells come from one walk
 * per member that records [first, last) index ranges into a flat vector of texts, so nested
 * elements of one kind each get their own range. The first error ends the whole file.
 */
#include "core/default_parser/office.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/default_parser/html_text.hpp"
#include "core/default_parser/text_blocks.hpp"
#include "core/default_parser/xml_reader.hpp"
#include "core/default_parser/zip_reader.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

namespace {

// Both limits go to the archive: member_bytes for each entry and document_bytes(), four times that
// and saturating, for all of a document's entries together.
Result<ZipArchive, ParserError> open_zip(const std::filesystem::path& path,
                                         ExtractLimits limits) {
  return ZipArchive::open(path, limits.member_bytes, limits.document_bytes());
}

// Compares only the part after the last colon, so "w:val" and "val" both match "val". Returns the
// first match in attribute order, or an empty attribute, whose value() is an empty string, when
// none matches.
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

// Blocks from the texts gathered below each element, made by `make` (content, range, index;
// nothing to skip); when there are none, the member's text split into paragraphs. Built contents
// count against `max_bytes`.
template <class Make>
Result<std::vector<DocumentBlock>, ParserError> range_blocks(
    const std::vector<std::string>& pieces, const std::vector<XmlRange>& ranges,
    std::string_view xml, std::string_view separator, uint64_t max_bytes, Make make) {
  std::vector<DocumentBlock> blocks;
  // The counter is shared by all ranges, so everything built for one member counts against
  // max_bytes. That includes the repeated copies that nested ranges produce.
  uint64_t used = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    Result<std::string, ParserError> joined =
        join_range(pieces, ranges[i], separator, used, max_bytes);
    if (!joined) return unexpected(std::move(joined).error());
    std::string content = normalize_text(*joined);
    // A range whose text is empty after normalize_text is skipped, but i still advances, so make's
    // index keeps matching the range's position; docx relies on this to look up styles[i].
    if (content.empty()) continue;
    if (std::optional<DocumentBlock> b = make(std::move(content), ranges[i], i)) {
      blocks.push_back(std::move(*b));
    }
  }
  // Falls back to the whole member's text only when no range produced any text, for example an ODF
  // content.xml with no h, p or list-item elements.
  if (!blocks.empty()) return blocks;
  return xml_text_blocks(xml, BlockKind::Paragraph);
}

// The trimmed direct text of a "t" element (a text run of office documents): its text and
// CDATA children merged, as the document has them.
std::optional<std::string> t_text(pugi::xml_node n) {
  // Non-element nodes and other local names give nullopt, which the walkers read as "not a text
  // run"; the prefix, as in w:t, is not compared.
  if (n.type() != pugi::node_element || xml_local_name(n) != "t") return std::nullopt;
  return trimmed_text_run(n.first_child());
}

// Adds the member's blocks numbered from 1, labelled and located by the member name, and keeps
// one document's text within its limit.
class Blocks {
 public:
  // max_ is four times member_bytes, saturating at UINT64_MAX, and covers the blocks of every
  // member in one document.
  explicit Blocks(ExtractLimits limits) : max_(limits.document_bytes()) {}

  // The total is raised and checked before the push, so the block that passes the limit is not
  // kept. bytes_ stays raised, so every later add fails too.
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


// Ordinals run from 1 within each member, and the location has no page. With later_labels_numbered
// (ODF), the first block keeps the bare member name and later ones read "member: block N". Without
// it (docx), every label is the member name.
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
  // Only word/document.xml and the header, footer, footnotes and endnotes members are read;
  // styles.xml and other XML under word/ are skipped. In the test the sorted order is
  // document.xml, footer1.xml, header1.xml.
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
    // A member that fails to parse ends the whole file, wrapped with the docx context message.
    if (!doc) {
      return unexpected(ParserError(context_msg::parse_docx_xml(), std::move(doc).error()));
    }
    // One walk gives each paragraph's range of runs and the first pStyle in its subtree.
    std::vector<std::string> runs;
    // One XmlRange per paragraph element: the element and the run indices [first, last), with last
    // filled in when the element closes.
    std::vector<XmlRange> paras;
    // Parallel to paras. These are views into the parsed document, valid while doc lives, which
    // covers range_blocks below.
    std::vector<std::string_view> styles;
    // Stack of indices into paras for paragraphs still open, outermost first.
    std::vector<size_t> open;
    size_t unstyled = 0;  // open paragraphs from here on have met no pStyle yet
    walk_xml(
        **doc,
        [&](pugi::xml_node n) {
          if (n.type() != pugi::node_element) return;
          std::string_view local = xml_local_name(n);
          if (local == "p") {
            // first is the current run count; last stays 0 until the close handler sets it.
            paras.push_back({n, runs.size(), 0});
            styles.emplace_back();
            open.push_back(paras.size() - 1);
          } else if (local == "pStyle") {
            // Gives this pStyle to every open paragraph still lacking one, outer or inner.
            // Example: with p0 and p1 open and unstyled 0, a pStyle inside p1 styles both and
            // moves unstyled to 2. A p2 opened next sits at index 2 and takes only a later pStyle.
            for (; unstyled < open.size(); ++unstyled) {
              styles[open[unstyled]] = attribute_by_local(n, "val").value();
            }
          } else if (std::optional<std::string> t = t_text(n)) {
            runs.push_back(std::move(*t));
          }
        },
        [&](pugi::xml_node n) {
          // A closing element that is not the innermost open paragraph is ignored here.
          if (open.empty() || paras[open.back()].element != n) return;
          paras[open.back()].last = runs.size();
          open.pop_back();
          // Pulls unstyled back within the shrunken stack, so that a paragraph opened next still
          // counts as lacking a style.
          unstyled = std::min(unstyled, open.size());
        });
    // Runs are joined with no separator, and each run is already trimmed, so "Hello " and "world"
    // give "Helloworld".
    auto member_blocks = range_blocks(
        runs, paras, *xml, "", limits.document_bytes(),
        [&](std::string content, const XmlRange&, size_t i) -> std::optional<DocumentBlock> {
          // A style value containing "heading" in any ASCII case, such as Heading1, makes a
          // heading. Otherwise looks_like_heading judges the text, which is how a "Normal"
          // paragraph can still become a heading.
          bool heading_style = text::to_ascii_lower(styles[i]).find("heading") != std::string::npos;
          BlockKind kind = heading_style || looks_like_heading(content) ? BlockKind::Heading
                                                                        : BlockKind::Paragraph;
          return DocumentBlock{kind, std::move(content), std::nullopt, std::nullopt};
        });
    if (!member_blocks) return unexpected(std::move(member_blocks).error());
    // false: every docx block is labelled with the bare member name.
    OVRIN_TRY(add_numbered(out, std::move(*member_blocks), name, false));
  }
  return finish_document(path, out.take());
}

namespace {

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<uint64_t> parse_index(std::string_view s) {
  // Only one leading "+" is dropped. "-1", " 1" or "" give nullopt, because only digits are
  // accepted.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Stops before overflow: v*10+d fits in 64 bits exactly when v ≤ (UINT64_MAX-d)/10 in integer
    // division.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// Returns the first text or CDATA child only; later text siblings are not appended. An element
// with neither gives an empty string.
std::string direct_text(pugi::xml_node element) {
  for (pugi::xml_node c = element.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) return xml_text_run(c);
  }
  return {};
}

// The value of a cell of type `type` whose first "v" element is `v`, or whose "t" texts are
// `runs` for an inline string.
std::string cell_value(std::string_view type, pugi::xml_node v, std::string runs,
                       const std::vector<std::string>& shared) {
  // An inline-string cell takes its t runs and ignores any v element.
  if (type == "inlineStr") return runs;
  if (!v) return {};
  std::string raw = direct_text(v);
  std::string trimmed(text::trim(raw));
  // A whitespace-only value becomes empty, and sheet_cells later drops it.
  if (trimmed.empty()) return {};
  // A shared index that is not a number or is outside the table falls through to the raw text.
  // With five entries, "7" shows as 7, and "-1" always shows as itself.
  if (type == "s") {
    std::optional<uint64_t> index = parse_index(trimmed);
    if (index && *index < shared.size()) return shared[*index];
  }
  return trimmed;
}

// The shared-string table: each "si" element's run text, in document order. Nested items
// share one walk; their texts count against `max_bytes`.
Result<std::vector<std::string>, ParserError> shared_strings(const pugi::xml_document& doc,
                                                             uint64_t max_bytes) {
  std::vector<std::string> runs;
  // Item ranges come from gather_ranges over si elements, with t_text picking the runs. Each item
  // is joined with no separator, so "Split " and "run" give "Splitrun".
  std::vector<XmlRange> items = gather_ranges(
      doc, [](pugi::xml_node n) { return xml_local_name(n) == "si"; }, t_text, runs);
  std::vector<std::string> shared;
  shared.reserve(items.size());
  // Accumulates across items, so nested si items, whose ranges contain their children's runs,
  // count each copy.
  uint64_t used = 0;
  for (const XmlRange& r : items) {
    Result<std::string, ParserError> text = join_range(runs, r, "", used, max_bytes);
    if (!text) return unexpected(std::move(text).error());
    shared.push_back(std::move(*text));
  }
  return shared;
}

// The non-empty cell values of one sheet in document order, and each row's range of them,
// from one walk however cells and rows nest. Values count against `max_bytes`.
Result<std::vector<XmlRange>, ParserError> sheet_cells(const pugi::xml_document& doc,
                                                       const std::vector<std::string>& shared,
                                                       uint64_t max_bytes,
                                                       std::vector<std::string>& values) {
  // slot is the cell's index in slots, fixed when the cell opens, so values keep the order in
  // which cells open even though inner cells finish first. first_run is where the cell's inline
  // runs start, and v is the first v element it claimed.
  struct OpenCell {
    pugi::xml_node element;
    size_t slot;
    size_t first_run;
    pugi::xml_node v;
  };
  std::vector<std::string> slots;  // one per cell, empty for no value
  std::vector<std::string> runs;
  std::vector<OpenCell> cells;
  // Open cells from this index on have not met a "v" yet: the first one met is theirs.
  size_t without_v = 0;
  std::vector<XmlRange> rows;
  std::vector<size_t> open_rows;
  uint64_t used = 0;
  // Set when max_bytes is passed. Later callbacks then return at once, and the error is returned
  // after the walk.
  std::optional<ParserError> failed;
  walk_xml(
      doc,
      [&](pugi::xml_node n) {
        if (failed || n.type() != pugi::node_element) return;
        std::string_view local = xml_local_name(n);
        if (local == "row") {
          // Row ranges count slots, empty ones included, until they are remapped below.
          rows.push_back({n, slots.size(), 0});
          open_rows.push_back(rows.size() - 1);
        } else if (local == "c") {
          // The slot is reserved when the cell opens, so an outer cell's value sits before its
          // nested cells' values.
          cells.push_back({n, slots.size(), runs.size(), {}});
          slots.emplace_back();
        } else if (local == "v") {
          // Like docx styles: the first v met goes to every open cell still without one. So
          // <c><c><v>3</v></c><v>4</v></c> gives 3 to both cells, and 4 is never read.
          for (; without_v < cells.size(); ++without_v) cells[without_v].v = n;
        } else if (std::optional<std::string> t = t_text(n)) {
          runs.push_back(std::move(*t));
        }
      },
      [&](pugi::xml_node n) {
        if (failed) return;
        // A row's close records its end before the cell check, so that check returns right after
        // for a row element.
        if (!open_rows.empty() && rows[open_rows.back()].element == n) {
          rows[open_rows.back()].last = slots.size();
          open_rows.pop_back();
        }
        if (cells.empty() || cells.back().element != n) return;
        const OpenCell& c = cells.back();
        // The t attribute is read by its exact unprefixed name, and an absent attribute reads as
        // empty.
        std::string_view type = n.attribute("t").value();
        std::string inline_runs;
        if (type == "inlineStr") {
          // Takes every run since the cell opened, including those of nested cells: an outer
          // inline cell with x around an inner one with y gives "xy".
          for (size_t i = c.first_run; i < runs.size(); ++i) inline_runs += runs[i];
        }
        std::string value = cell_value(type, c.v, std::move(inline_runs), shared);
        used += value.size();
        // The value is still stored; the flag only stops further work and decides the result.
        if (used > max_bytes) failed = text_too_large(max_bytes);
        slots[c.slot] = std::move(value);
        cells.pop_back();
        without_v = std::min(without_v, cells.size());
      });
  if (failed) return unexpected(std::move(*failed));
  // Empty values are left out: ranges move to the kept values.
  std::vector<size_t> kept_before(slots.size() + 1, 0);
  for (size_t i = 0; i < slots.size(); ++i) {
    kept_before[i + 1] = kept_before[i] + (slots[i].empty() ? 0 : 1);
    if (!slots[i].empty()) values.push_back(std::move(slots[i]));
  }
  for (XmlRange& r : rows) {
    r.first = kept_before[r.first];
    r.last = kept_before[r.last];
  }
  return rows;
}

}  // namespace

Result<ParsedDocument, ParserError> extract_xlsx(const std::filesystem::path& path,
                                                 ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  std::vector<std::string> shared;
  // A missing or unparsable shared-string table is ignored, which leaves shared empty so that s
  // cells show their index. Only a table past the document limit fails the file.
  if (Result<std::string, ParserError> xml = zip->read_entry("xl/sharedStrings.xml")) {
    if (Result<XmlDocument, ParserError> doc = parse_xml(*xml)) {
      Result<std::vector<std::string>, ParserError> table =
          shared_strings(**doc, limits.document_bytes());
      if (!table) return unexpected(std::move(table).error());
      shared = std::move(*table);
    }
  }
  Blocks out(limits);
  for (const std::string& name : zip->sorted_names()) {
    // Sorted names put sheet10 before sheet2. Entries under _rels end in .rels and fail the suffix
    // test.
    if (!starts(name, "xl/worksheets/") || !name.ends_with(".xml")) continue;
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) return unexpected(std::move(xml).error());
    Result<XmlDocument, ParserError> doc = parse_xml(*xml);
    if (!doc) {
      return unexpected(ParserError(context_msg::parse_worksheet_xml(), std::move(doc).error()));
    }
    std::vector<std::string> cells;
    Result<std::vector<XmlRange>, ParserError> row_ranges =
        sheet_cells(**doc, shared, limits.document_bytes(), cells);
    if (!row_ranges) return unexpected(std::move(row_ranges).error());
    std::string rows;
    // A fresh counter for each sheet: it limits the joined text of this sheet, while Blocks limits
    // the document's total.
    uint64_t used = 0;
    for (const XmlRange& r : *row_ranges) {
      // Rows whose values were all dropped, such as whitespace-only cells, add no line.
      if (r.first == r.last) continue;
      Result<std::string, ParserError> line =
          join_range(cells, r, "\t", used, limits.document_bytes());
      if (!line) return unexpected(std::move(line).error());
      // Cells are joined by tabs and rows by newlines, and each sheet becomes one Table block at
      // ordinal 1.
      if (!rows.empty()) rows += '\n';
      rows += *line;
    }
    if (text::trim(rows).empty()) continue;
    OVRIN_TRY(out.add({BlockKind::Table, std::move(rows), name, BlockLocation{name, std::nullopt, 1}}));
  }
  return finish_document(path, out.take());
}

namespace {

// Reads the first run of ASCII digits anywhere in the name, e.g. 10 from ppt/slides/slide10.xml.
// No digits, or a value past 64 bits, gives nullopt.
std::optional<uint64_t> first_number(std::string_view name) {
  size_t start = name.find_first_of("0123456789");
  if (start == std::string_view::npos) return std::nullopt;
  size_t end = name.find_first_not_of("0123456789", start);
  // When the digits reach the end of the name, npos as the length takes the rest.
  return parse_index(name.substr(start, end == std::string_view::npos ? end : end - start));
}

}  // namespace

Result<ParsedDocument, ParserError> extract_pptx(const std::filesystem::path& path,
                                                 ExtractLimits limits) {
  Result<ZipArchive, ParserError> zip = open_zip(path, limits);
  if (!zip) return unexpected(std::move(zip).error());
  Blocks out(limits);
  for (const std::string& name : zip->sorted_names()) {
    // The "slide" prefix also keeps out ppt/slides/_rels/ entries.
    if (!starts(name, "ppt/slides/slide") || !name.ends_with(".xml")) continue;
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) return unexpected(std::move(xml).error());
    // Slide XML gets no parse or walk here: the whole member's text is split into paragraph
    // blocks.
    auto blocks = xml_text_blocks(*xml, BlockKind::Paragraph);
    if (!blocks) return unexpected(std::move(blocks).error());
    std::vector<DocumentBlock> slide = std::move(*blocks);
    std::optional<uint64_t> number = first_number(name);
    for (size_t i = 0; i < slide.size(); ++i) {
      DocumentBlock& b = slide[i];
      uint64_t ordinal = i + 1;
      // Only a slide's first block can become a heading, and only if looks_like_heading accepts
      // it. Every other block is a Slide labelled "name: block N".
      if (ordinal == 1) {
        b.kind = looks_like_heading(b.content) ? BlockKind::Heading : BlockKind::Slide;
        b.label = name;
      } else {
        b.kind = BlockKind::Slide;
        b.label = fmt::format("{}: block {}", name, ordinal);
      }
      // The page is the number in the member name, or the block's own ordinal when the name has
      // none.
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
  // Members are read by name in this fixed order, whatever their order in the archive.
  for (std::string name : {"meta.xml", "styles.xml", "content.xml"}) {
    Result<std::string, ParserError> xml = zip->read_entry(name);
    if (!xml) {
      // A missing or unreadable member is passed over; one past the expansion limit is not.
      const GeneralError* cause = xml.error().cause();
      // The expansion limit is recognised by its cause's message prefix, the form the tests see as
      // "uncompressed size exceeds 1048576 bytes".
      if (cause != nullptr && cause->message().starts_with("uncompressed size exceeds")) {
        return unexpected(std::move(xml).error());
      }
      continue;
    }
    std::vector<DocumentBlock> member_blocks;
    if (name != "content.xml") {
      // meta.xml and styles.xml are not walked: their whole text becomes blocks requested as
      // Metadata.
      auto blocks = xml_text_blocks(*xml, BlockKind::Metadata);
      if (!blocks) return unexpected(std::move(blocks).error());
      member_blocks = std::move(*blocks);
    } else {
      Result<XmlDocument, ParserError> doc = parse_xml(*xml);
      if (!doc) {
        return unexpected(
            ParserError(context_msg::parse_odf_content_xml(), std::move(doc).error()));
      }
      std::vector<std::string> runs;
      // Ranges cover h, p and list-item at any depth, with runs joined by spaces. A list-item
      // holding a p therefore gives two blocks with the same text.
      std::vector<XmlRange> ranges = gather_ranges(
          **doc,
          [](pugi::xml_node n) {
            std::string_view local = xml_local_name(n);
            return local == "h" || local == "p" || local == "list-item";
          },
          trimmed_text_run, runs);
      auto found = range_blocks(
          runs, ranges, *xml, " ", limits.document_bytes(),
          [](std::string content, const XmlRange& r, size_t) -> std::optional<DocumentBlock> {
            // Only an h element makes a heading; p and list-item both give paragraphs.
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
    // The extension test ignores ASCII case, so ch1.XHTML is read, while other members such as CSS
    // are skipped.
    std::string lower = text::to_ascii_lower(name);
    if (!lower.ends_with(".xhtml") && !lower.ends_with(".html") && !lower.ends_with(".htm")) {
      continue;
    }
    Result<std::string, ParserError> markup = zip->read_entry(name);
    if (!markup) return unexpected(std::move(markup).error());
    // An error returns at once. A result without a value leads to the fallback, which renders the
    // markup and splits the text into paragraphs; a render with no value yields "" and so no
    // blocks.
    auto parsed = markup_blocks_within(*markup, true, limits.document_bytes());
    if (!parsed) return unexpected(std::move(parsed).error());
    std::vector<DocumentBlock> chapter;
    if (*parsed) {
      chapter = std::move(**parsed);
    } else {
      chapter = text_to_blocks(render_html_text(*markup).value_or(""), BlockKind::Paragraph);
    }
    // A chapter with no blocks adds neither its marker nor anything else.
    if (chapter.empty()) continue;
    // Each chapter opens with a Metadata marker "source: name" that has no ordinal; it counts
    // toward the document limit like any block.
    OVRIN_TRY(out.add({BlockKind::Metadata, "source: " + name, name,
                       BlockLocation{name, std::nullopt, std::nullopt}}));
    for (size_t i = 0; i < chapter.size(); ++i) {
      DocumentBlock& b = chapter[i];
      // A block's own label is prefixed with the member name, and an unlabelled block takes the
      // name alone.
      b.label = b.label ? fmt::format("{}: {}", name, *b.label) : name;
      b.location = BlockLocation{name, std::nullopt, i + 1};
      OVRIN_TRY(out.add(std::move(b)));
    }
  }
  return finish_document(path, out.take());
}

}  // namespace ovrin::code
