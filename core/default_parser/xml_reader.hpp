// The strict XML reader of the default parser, on pugixml: what XML 1.0 does not call well
// formed fails the parse (pugixml alone lets through several roots, text beside the root,
// duplicate attributes, "<" in attribute values, characters outside XML's range, "]]>" in text,
// "--" in a comment, and a late or malformed declaration), and so do a document type
// declaration, an entity other than the five predefined and numeric ones, an undeclared
// namespace prefix or a nesting deeper than 1,024 elements; nothing is expanded. Walks are iterative, so deep documents cannot exhaust
// the stack. Pure functions; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "core/document_parser/document.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

inline constexpr size_t kMaxXmlDepth = 1024;

using XmlDocument = std::unique_ptr<pugi::xml_document>;

// The parsed tree; the error names what was refused or pugixml's complaint and its offset.
Result<XmlDocument, ParserError> parse_xml(std::string_view text);

// An element's name without its namespace prefix.
std::string_view xml_local_name(const pugi::xml_node& node);

// The text of the run of text and CDATA nodes that starts at `node`, merged; empty when `node`
// is not the first node of such a run.
std::string xml_text_run(const pugi::xml_node& node);

// Visits every node below `root` in document order: enter(node) before its children,
// leave(node) after them.
template <class Enter, class Leave>
void walk_xml(pugi::xml_node root, Enter&& enter, Leave&& leave) {
  pugi::xml_node n = root.first_child();
  while (n) {
    enter(n);
    if (pugi::xml_node child = n.first_child()) {
      n = child;
      continue;
    }
    while (true) {
      leave(n);
      if (pugi::xml_node sibling = n.next_sibling()) {
        n = sibling;
        break;
      }
      n = n.parent();
      if (!n || n == root) {
        n = pugi::xml_node();
        break;
      }
    }
  }
}

// An element and the range [first, last) of the texts gathered below it.
struct XmlRange {
  pugi::xml_node element;
  size_t first = 0;
  size_t last = 0;
};

// One walk below `root`: each text `piece(node)` gives (nothing for none) appended to `pieces`
// in document order, and for each element `want(element)` accepts, in document order, the range
// of the pieces within its subtree. Nested elements thus cost what their text costs, never a
// walk of their subtree each.
template <class Want, class Piece>
std::vector<XmlRange> gather_ranges(pugi::xml_node root, Want&& want, Piece&& piece,
                                    std::vector<std::string>& pieces) {
  std::vector<XmlRange> ranges;
  std::vector<size_t> open;
  walk_xml(
      root,
      [&](pugi::xml_node n) {
        if (n.type() == pugi::node_element && want(n)) {
          ranges.push_back({n, pieces.size(), 0});
          open.push_back(ranges.size() - 1);
        }
        if (std::optional<std::string> p = piece(n)) pieces.push_back(std::move(*p));
      },
      [&](pugi::xml_node n) {
        if (!open.empty() && ranges[open.back()].element == n) {
          ranges[open.back()].last = pieces.size();
          open.pop_back();
        }
      });
  return ranges;
}

// The trimmed text of the run of text nodes that starts at `node`; none when empty.
std::optional<std::string> trimmed_text_run(const pugi::xml_node& node);

// The pieces of `range` joined by `separator`; fails with text_too_large once `used` plus what
// is built passes `max_bytes` (`used` grows by the joined size).
Result<std::string, ParserError> join_range(const std::vector<std::string>& pieces,
                                            const XmlRange& range, std::string_view separator,
                                            uint64_t& used, uint64_t max_bytes);

// The ten local names whose text ends a line: p, br, li, tr, div, row, section, text-box,
// sheetData, worksheet.
bool is_block_element(std::string_view local_name);

// The document's text: pieces separated by spaces, block elements ending lines, normalised.
// Error: "failed to parse XML" caused by the reader's error.
Result<std::string, ParserError> xml_to_text(std::string_view text);
// The same of a document parse_xml gave.
std::string xml_to_text(const pugi::xml_node& doc);

// The trimmed texts of the element's subtree, joined by single spaces, normalised.
std::string element_text(const pugi::xml_node& element);

// Paragraph, heading, code, table, section (and in HTML mode meta) blocks of well-formed
// markup, neighbouring duplicates dropped; absent when it does not parse or gives no block.
std::optional<std::vector<DocumentBlock>> markup_blocks(std::string_view text, bool html);

// The same, failing with "extracted text exceeds {} bytes" once the blocks' contents pass
// `max_bytes`.
Result<std::optional<std::vector<DocumentBlock>>, ParserError> markup_blocks_within(
    std::string_view text, bool html, uint64_t max_bytes);
// The same of a document parse_xml gave; absent when it gives no block.
Result<std::optional<std::vector<DocumentBlock>>, ParserError> markup_blocks_within(
    const pugi::xml_node& doc, bool html, uint64_t max_bytes);

// "extracted text exceeds {} bytes".
ParserError text_too_large(uint64_t max_bytes);

}  // namespace ovrin::code
