/*
 * Parses UTF-8 text into a pugixml tree and refuses what XML 1.0 forbids but pugixml accepts, then
 * turns the tree into plain text or typed blocks. parse_xml first rejects characters outside XML's
 * Char range and loads the buffer with entities left as written. It then walks the tree once,
 * checking declaration placement, root count, duplicate attributes, depth, namespace prefixes,
 * comments and text beside the root, and decodes only the allowed references in place. xml_to_text
 * and element_text join trimmed text runs with spaces. markup_blocks_within groups runs per
 * element through gather_ranges and caps the bytes it builds.
 */
#include "core/default_parser/xml_reader.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/default_parser/text_blocks.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace {

// pugixml keeps parsed character data and CDATA sections as separate node types; both count as
// text here.
bool is_text_node(const pugi::xml_node& n) {
  return n.type() == pugi::node_pcdata || n.type() == pugi::node_cdata;
}

// XML 1.0's Char: tab, line feed, carriage return and U+0020 up, less the surrogates, U+FFFE
// and U+FFFF.
bool is_xml_char(uint32_t cp) {
  // Below U+0020 only tab, line feed and carriage return pass, so a NUL or 0x0B is refused.
  if (cp < 0x20) return cp == 0x9 || cp == 0xA || cp == 0xD;
  return !(cp >= 0xD800 && cp <= 0xDFFF) && cp != 0xFFFE && cp != 0xFFFF && cp <= 0x10FFFF;
}

// Offset of the first character of `text` outside XML's Char (UTF-8 assumed), if any.
std::optional<size_t> first_non_char(std::string_view text) {
  // Scans raw bytes without decoding, because bytes below 0x80 never occur inside a multi-byte
  // UTF-8 sequence, so a control byte found here is a real control character. Masking the third
  // byte with 0xFE matches both final bytes in one test.
  for (size_t i = 0; i < text.size(); ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x20 && b != 0x9 && b != 0xA && b != 0xD) return i;
    // U+FFFE and U+FFFF are EF BF BE and EF BF BF.
    if (b == 0xEF && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0xBF &&
        (static_cast<unsigned char>(text[i + 2]) & 0xFE) == 0xBE) {
      return i;
    }
  }
  return std::nullopt;
}

// Whether two of the element's attributes share a name. `names` is scratch space, kept by the
// caller so that one allocation serves every element of a document.
bool has_duplicate_attribute(const pugi::xml_node& element, std::vector<std::string_view>& names) {
  // An element with zero or one attribute cannot repeat a name, which skips the copy and sort for
  // most elements.
  if (!element.first_attribute().next_attribute()) return false;
  names.clear();
  for (pugi::xml_attribute a : element.attributes()) names.emplace_back(a.name());
  // Sorting puts equal names side by side, so one adjacent_find answers in n log n instead of
  // comparing every pair.
  std::sort(names.begin(), names.end());
  return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// The five predefined entities and character references; none for anything else.
std::optional<std::string> decode_entities(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    // Each reference must close with ';' within twelve characters of its '&'. A bare '&' or an
    // over-long name makes the whole value fail; it is never copied through. For "&amp;", semi - i
    // is 4.
    size_t semi = raw.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 12) return std::nullopt;
    std::string_view name = raw.substr(i + 1, semi - i - 1);
    i = semi + 1;
    if (name == "lt") out += '<';
    else if (name == "gt") out += '>';
    else if (name == "amp") out += '&';
    else if (name == "apos") out += '\'';
    else if (name == "quot") out += '"';
    else if (name.size() >= 2 && name[0] == '#') {
      // Only a lowercase 'x' marks a hex reference: in "&#X41;" the digits are "X41", and the 'X'
      // fails.
      bool hex = name[1] == 'x';
      std::string_view digits = name.substr(hex ? 2 : 1);
      if (digits.empty()) return std::nullopt;
      uint32_t cp = 0;
      for (char d : digits) {
        uint32_t v;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (hex && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (hex && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        else return std::nullopt;
        // Checking the limit after every digit keeps cp at most 0x10FFFF before the next multiply,
        // so cp * 16 + 15 stays far below 2^32. "&#x110000;" fails on its last digit.
        cp = cp * (hex ? 16 : 10) + v;
        if (cp > 0x10FFFF) return std::nullopt;
      }
      // A reference that parses but names a character outside Char, such as "&#0;" or a surrogate,
      // still fails.
      if (!is_xml_char(cp)) return std::nullopt;
      text::append_utf8(out, static_cast<char32_t>(cp));
    } else {
      // Any other name fails here, including entities a DTD would define; parse_xml refuses
      // document type declarations as well.
      return std::nullopt;
    }
  }
  return out;
}

// Returns an empty view for unprefixed names. For "a:b:c" the prefix is "a", while xml_local_name
// takes "c" after the last colon.
std::string_view prefix_of(std::string_view qualified) {
  size_t colon = qualified.find(':');
  return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

// The namespace prefixes declared by the elements being walked, with the depth of each
// declaration. XML 1.0 cannot undeclare a prefix, so a declaration holds for the whole subtree.
// Each prefix in scope is counted by name, so a lookup does not depend on how many there are.
class PrefixScopes {
 public:
  // Called with the depth just counted for this element. Each xmlns: attribute pushes a record and
  // raises its prefix's count, so a prefix redeclared deeper is counted twice and outlives the
  // inner scope.
  void enter(pugi::xml_node element, size_t depth) {
    for (pugi::xml_attribute a : element.attributes()) {
      std::string_view name(a.name());
      if (!name.starts_with("xmlns:")) continue;
      declared_.emplace_back(name.substr(6), depth);
      ++in_scope_[declared_.back().first];
    }
  }
  // Declarations are pushed in walk order, so those made at the closing element's depth are the
  // last entries. Each one popped lowers its prefix's count, and a count of zero takes the prefix
  // out of scope.
  void leave(size_t depth) {
    while (!declared_.empty() && declared_.back().second == depth) {
      auto it = in_scope_.find(declared_.back().first);
      if (--it->second == 0) in_scope_.erase(it);
      declared_.pop_back();
    }
  }
  bool declared(std::string_view prefix) const {
    // Both prefixes are bound by XML itself and need no declaration.
    return prefix == "xml" || prefix == "xmlns" || in_scope_.contains(prefix);
  }

 private:
  std::vector<std::pair<std::string_view, size_t>> declared_;
  std::unordered_map<std::string_view, size_t> in_scope_;
};

ParserError xml_error(std::string message) { return ParserError(std::move(message)); }

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// "1." and digits.
bool is_version_number(std::string_view v) {
  // Accepts "1." followed by at least one digit: "1.0" and "1.10" pass, while "1." and "2.0" fail.
  if (v.size() < 3 || !v.starts_with("1.")) return false;
  return std::all_of(v.begin() + 2, v.end(), is_ascii_digit);
}

// A letter, then letters, digits, '.', '_' and '-'.
bool is_encoding_name(std::string_view v) {
  // "UTF-8" passes, while "8bit" fails on its first character.
  if (v.empty() || !is_ascii_alpha(v.front())) return false;
  return std::all_of(v.begin() + 1, v.end(), [](char c) {
    return is_ascii_alpha(c) || is_ascii_digit(c) || c == '.' || c == '_' || c == '-';
  });
}

// The declaration as XML 1.0 writes it: a version, then optionally an encoding, then optionally
// standalone "yes" or "no", in that order and nothing else.
bool is_xml_declaration(const pugi::xml_node& decl) {
  pugi::xml_attribute a = decl.first_attribute();
  if (!a || std::string_view(a.name()) != "version" || !is_version_number(a.value())) return false;
  a = a.next_attribute();
  if (a && std::string_view(a.name()) == "encoding") {
    if (!is_encoding_name(a.value())) return false;
    a = a.next_attribute();
  }
  if (a && std::string_view(a.name()) == "standalone") {
    const std::string_view v = a.value();
    if (v != "yes" && v != "no") return false;
    a = a.next_attribute();
  }
  // Any attribute left over, such as a repeat or one out of order, makes the declaration
  // malformed.
  return !a;
}

}  // namespace

// Takes everything after the last colon; a name without a colon is returned whole.
std::string_view xml_local_name(const pugi::xml_node& node) {
  std::string_view name(node.name());
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::string xml_text_run(const pugi::xml_node& node) {
  // Only the first text node of a run yields text, so a walker that visits every sibling gets each
  // run once. Adjacent text and CDATA siblings, as in "a<![CDATA[b]]>c", join into "abc".
  if (!is_text_node(node) || is_text_node(node.previous_sibling())) return {};
  std::string out;
  for (pugi::xml_node n = node; is_text_node(n); n = n.next_sibling()) out += n.value();
  return out;
}

Result<XmlDocument, ParserError> parse_xml(std::string_view text) {
  // This check runs on the input before pugixml sees it, so the reported offset is a byte offset
  // into `text`.
  if (std::optional<size_t> at = first_non_char(text)) {
    return unexpected(xml_error(fmt::format("character outside XML's range at offset {}", *at)));
  }
  auto doc = std::make_unique<pugi::xml_document>();
  // Entities stay as written so that only the allowed ones are decoded below. pugixml lets
  // through more than XML does: as a fragment it keeps what stands beside the root, and the
  // declaration is kept, so that both can be judged below.
  constexpr unsigned kOptions = pugi::parse_cdata | pugi::parse_eol | pugi::parse_wconv_attribute |
                                pugi::parse_doctype | pugi::parse_declaration |
                                pugi::parse_comments | pugi::parse_fragment;
  pugi::xml_parse_result r =
      doc->load_buffer(text.data(), text.size(), kOptions, pugi::encoding_utf8);
  if (!r) {
    return unexpected(xml_error(fmt::format("{} at offset {}", r.description(), r.offset)));
  }
  // Holds the first refusal; once it is set, the enter callback returns at once for every
  // remaining node.
  std::optional<ParserError> refused;
  size_t depth = 0;
  size_t roots = 0;
  PrefixScopes scopes;
  std::vector<std::string_view> attribute_names;
  std::vector<pugi::xml_node> comments;
  walk_xml(
      *doc,
      [&](pugi::xml_node n) {
        if (refused) return;
        // With parse_fragment, nodes beside the root are children of the document, and this flag
        // marks them.
        const bool top = n.parent() == *doc;
        switch (n.type()) {
          case pugi::node_doctype:
            refused = xml_error("document type declarations are not allowed");
            return;
          case pugi::node_declaration: {
            // The declaration counts only as the document's first child, and the input must begin
            // with "<?xml" once the three leading bytes compared here are skipped.
            std::string_view head = text.substr(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
            if (n != doc->first_child() || !head.starts_with("<?xml")) {
              refused = xml_error("XML declaration not at the start of the document");
            } else if (!is_xml_declaration(n)) {
              refused = xml_error("malformed XML declaration");
            }
            return;
          }
          case pugi::node_element: {
            // Only top-level elements are counted, so a second root is refused as soon as it is
            // met.
            if (top && ++roots > 1) {
              refused = xml_error("more than one root element");
              return;
            }
            if (has_duplicate_attribute(n, attribute_names)) {
              refused = xml_error("duplicate attribute");
              return;
            }
            // depth rises here and falls in the leave callback, so it is this element's nesting
            // level, 1 for the root.
            if (++depth > kMaxXmlDepth) {
              refused = xml_error(fmt::format("elements nested deeper than {}", kMaxXmlDepth));
              return;
            }
            // This element's own declarations enter scope before its prefix is checked, so <a:x
            // xmlns:a="u"> is accepted.
            scopes.enter(n, depth);
            std::string_view prefix = prefix_of(n.name());
            if (!prefix.empty() && !scopes.declared(prefix)) {
              refused = xml_error(fmt::format("undeclared namespace prefix: {}", prefix));
              return;
            }
            // Attribute prefixes are judged against the same scope; xmlns:a itself passes because
            // declared() accepts "xmlns".
            for (pugi::xml_attribute a : n.attributes()) {
              std::string_view ap = prefix_of(a.name());
              if (!ap.empty() && !scopes.declared(ap)) {
                refused = xml_error(fmt::format("undeclared namespace prefix: {}", ap));
                return;
              }
              // Entities are still raw at this point, so this finds only a literal '<'; "&lt;"
              // passes and is decoded afterwards.
              if (std::strchr(a.value(), '<') != nullptr) {
                refused = xml_error("'<' in attribute value");
                return;
              }
              if (std::strchr(a.value(), '&') != nullptr) {
                std::optional<std::string> v = decode_entities(a.value());
                if (!v) {
                  refused = xml_error("unknown entity in attribute value");
                  return;
                }
                a.set_value(v->c_str());
              }
            }
            return;
          }
          case pugi::node_pcdata:
            if (top) {
              refused = xml_error("text outside the root element");
              return;
            }
            // "]]>" may not stand in character data outside a CDATA section.
            if (std::strstr(n.value(), "]]>") != nullptr) {
              refused = xml_error("']]>' in character data");
              return;
            }
            if (std::strchr(n.value(), '&') != nullptr) {
              std::optional<std::string> v = decode_entities(n.value());
              if (!v) {
                refused = xml_error("unknown entity in text");
                return;
              }
              n.set_value(v->c_str());
            }
            return;
          // CDATA content carries no references, so only its position is checked.
          case pugi::node_cdata:
            if (top) refused = xml_error("text outside the root element");
            return;
          case pugi::node_comment: {
            std::string_view body = n.value();
            // "--" may not appear inside a comment, nor may '-' come right before the closing
            // "-->". For "<!--a--->" the body is "a-", which ends in '-'.
            if (body.find("--") != std::string_view::npos || body.ends_with('-')) {
              refused = xml_error("'--' in a comment");
              return;
            }
            comments.push_back(n);
            return;
          }
          // Processing instructions pass unchecked and stay in the tree.
          case pugi::node_null:
          case pugi::node_document:
          case pugi::node_pi:
            return;
        }
      },
      [&](pugi::xml_node n) {
        // The depth is passed before it is decremented, so leave removes the declarations entered
        // at this element's level.
        if (n.type() == pugi::node_element) scopes.leave(depth--);
      });
  // A document holding only comments, a declaration or white space ends here.
  if (!refused && roots == 0) refused = xml_error("no root element");
  if (refused) return unexpected(std::move(*refused));
  // Comments were kept only to be judged; the tree is as it would be without them.
  for (pugi::xml_node c : comments) c.parent().remove_child(c);
  return doc;
}

// Scans the ten names in order. xml_to_text passes the local name, so a prefixed "w:p" matches
// "p".
bool is_block_element(std::string_view name) {
  static constexpr std::string_view kNames[] = {"p",   "br",      "li",       "tr",
                                                "div", "row",     "section",  "text-box",
                                                "sheetData", "worksheet"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

Result<std::string, ParserError> xml_to_text(std::string_view text) {
  Result<XmlDocument, ParserError> doc = parse_xml(text);
  // The parse error becomes the cause of the wrapped error.
  if (!doc) return unexpected(ParserError("failed to parse XML", std::move(doc).error()));
  return xml_to_text(**doc);
}

std::string xml_to_text(const pugi::xml_node& doc) {
  std::string out;
  bool at_line_start = true;
  walk_xml(
      doc,
      [&](pugi::xml_node n) {
        // Each run is trimmed and joined to the current line by one space; an empty or all-white
        // run adds nothing.
        std::string run = xml_text_run(n);
        std::string_view piece = text::trim(run);
        if (piece.empty()) return;
        if (!at_line_start) out += ' ';
        out += piece;
        at_line_start = false;
      },
      [&](pugi::xml_node n) {
        // A newline follows each block element; normalize_text then collapses runs of white space
        // and trims the ends.
        if (n.type() == pugi::node_element && is_block_element(xml_local_name(n))) {
          out += '\n';
          at_line_start = true;
        }
      });
  return normalize_text(out);
}

std::string element_text(const pugi::xml_node& element) {
  std::string out;
  auto add = [&out](pugi::xml_node n) {
    std::string run = xml_text_run(n);
    std::string_view piece = text::trim(run);
    if (piece.empty()) return;
    if (!out.empty()) out += ' ';
    out += piece;
  };
  // For an element, add yields nothing because xml_text_run returns empty for non-text nodes; it
  // matters only when `element` is itself a text node.
  add(element);
  walk_xml(element, add, [](pugi::xml_node) {});
  return normalize_text(out);
}

ParserError text_too_large(uint64_t max_bytes) {
  return ParserError(fmt::format("extracted text exceeds {} bytes", max_bytes));
}

namespace {

// The block kind an element yields, and its label (HTML meta elements); false for none.
bool markup_kind(pugi::xml_node n, bool html, BlockKind& kind, std::optional<std::string>& label) {
  std::string_view name = xml_local_name(n);
  // The label is reset on every call, so only meta elements carry one.
  label.reset();
  if (name == "p" || name == "li" || name == "blockquote") {
    kind = BlockKind::Paragraph;
  } else if (name.size() == 2 && name[0] == 'h' && name[1] >= '1' && name[1] <= '6') {
    kind = BlockKind::Heading;
  } else if (name == "pre" || name == "code") {
    kind = BlockKind::Code;
  } else if (name == "table") {
    kind = BlockKind::Table;
  } else if (name == "section" || name == "article") {
    kind = BlockKind::Section;
  } else if (html && name == "meta") {
    kind = BlockKind::Metadata;
    // The first of the three attributes present supplies the label.
    for (const char* attr : {"name", "property", "http-equiv"}) {
      if (pugi::xml_attribute a = n.attribute(attr)) {
        label = std::string(a.value());
        break;
      }
    }
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> trimmed_text_run(const pugi::xml_node& node) {
  std::string run = xml_text_run(node);
  std::string_view piece = text::trim(run);
  if (piece.empty()) return std::nullopt;
  return std::string(piece);
}

Result<std::string, ParserError> join_range(const std::vector<std::string>& pieces,
                                            const XmlRange& range, std::string_view separator,
                                            uint64_t& used, uint64_t max_bytes) {
  std::string joined;
  // Each piece is appended before the limit test, and the test includes bytes used by earlier
  // ranges. With max 10 and used 6, pieces "ab" and "cd" reach 8, then "ab cd" reaches 11 and
  // fails.
  for (size_t i = range.first; i < range.last; ++i) {
    if (!joined.empty()) joined += separator;
    joined += pieces[i];
    if (used + joined.size() > max_bytes) return unexpected(text_too_large(max_bytes));
  }
  // used grows only on success; a failing call returns without changing it.
  used += joined.size();
  return joined;
}

Result<std::optional<std::vector<DocumentBlock>>, ParserError> markup_blocks_within(
    std::string_view text, bool html, uint64_t max_bytes) {
  Result<XmlDocument, ParserError> doc = parse_xml(text);
  // Text that fails to parse gives no blocks rather than an error; only the size limit returns an
  // error.
  if (!doc) return std::optional<std::vector<DocumentBlock>>();
  return markup_blocks_within(**doc, html, max_bytes);
}

Result<std::optional<std::vector<DocumentBlock>>, ParserError> markup_blocks_within(
    const pugi::xml_node& doc, bool html, uint64_t max_bytes) {
  std::vector<std::string> runs;
  std::vector<XmlRange> ranges = gather_ranges(
      doc,
      [&](pugi::xml_node n) {
        BlockKind kind;
        std::optional<std::string> label;
        // The kind and label are discarded here; the predicate only tells gather_ranges whether
        // the element yields a block.
        return markup_kind(n, html, kind, label);
      },
      trimmed_text_run, runs);
  std::vector<DocumentBlock> blocks;
  // Every content built counts, kept or not, so repeated nesting cannot run away.
  uint64_t used = 0;
  for (const XmlRange& r : ranges) {
    Result<std::string, ParserError> joined = join_range(runs, r, " ", used, max_bytes);
    if (!joined) return unexpected(std::move(joined).error());
    std::string content = normalize_text(*joined);
    if (content.empty()) continue;
    BlockKind kind;
    std::optional<std::string> label;
    // The kind is recomputed for the range's element, since the predicate discarded it.
    markup_kind(r.element, html, kind, label);
    DocumentBlock block{kind, std::move(content), std::move(label), std::nullopt};
    // A block equal to the one just before it is dropped, such as a <p> inside an <li> that holds
    // the same text and the same Paragraph kind.
    if (!blocks.empty() && blocks.back() == block) continue;
    blocks.push_back(std::move(block));
  }
  if (blocks.empty()) return std::optional<std::vector<DocumentBlock>>();
  return std::optional<std::vector<DocumentBlock>>(std::move(blocks));
}

std::optional<std::vector<DocumentBlock>> markup_blocks(std::string_view text, bool html) {
  // UINT64_MAX lifts the limit, and any failure also becomes an empty optional.
  auto r = markup_blocks_within(text, html, UINT64_MAX);
  return r ? std::move(*r) : std::nullopt;
}

}  // namespace ovrin::code
