// HTML documents from outside: parsing with the HTML standard's error recovery (gumbo), guarded
// against nesting and attribute counts that would make tree building slow, and a light view of
// the tree's nodes.
// A Document is move-only and owns its tree; Node handles point into it and live no longer.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/result.hpp"

struct GumboInternalNode;
struct GumboInternalOutput;

namespace ovrin::html {

// Deepest element nesting the pre-scan lets through.
inline constexpr std::size_t kMaxNesting = 1024;
// Most attributes of one tag it lets through: the parser compares each attribute of a tag with
// every earlier one.
inline constexpr std::size_t kMaxAttributes = 256;
// Most attribute comparisons it lets the open formatting elements (a, b, font, ...) cost: the
// parser compares a new one's attributes with those of each earlier open one of its name.
inline constexpr std::size_t kMaxFormattingWork = std::size_t{1} << 24;
// Most memory one parse may take: a base and so much per byte of source (ordinary pages take
// 10 to 40). The standard's recovery reopens misnested formatting elements for each paragraph,
// so a small page could otherwise build a tree of gigabytes.
inline constexpr std::size_t kParseMemoryBase = std::size_t{64} << 20;
inline constexpr std::size_t kParseMemoryPerByte = 64;

struct ParseError {
  std::string message;
  bool operator==(const ParseError&) const = default;
};

// An element or text node of a parsed document; a null handle is falsy.
class Node {
 public:
  Node() = default;
  explicit Node(const GumboInternalNode* n) : n_(n) {}

  explicit operator bool() const { return n_ != nullptr; }
  bool operator==(const Node&) const = default;

  bool is_element() const;  // elements and template contents
  bool is_text() const;     // text, white space and CDATA
  // Lower-case tag name of an element; empty for other nodes.
  std::string tag() const;
  // Same as tag() == name for a lower-case name, without building the text.
  bool tag_is(std::string_view name) const;
  // Text of a text node; empty for other nodes.
  std::string_view text() const;
  // The attribute's value after character references are decoded; none when absent. Names
  // are matched in lower case, as the parser stores them.
  std::optional<std::string_view> attribute(std::string_view name) const;
  bool has_class(std::string_view cls) const;

  Node parent() const;  // null at the document node
  std::size_t child_count() const;
  Node child(std::size_t i) const;

  const GumboInternalNode* raw() const { return n_; }

 private:
  const GumboInternalNode* n_ = nullptr;
};

class ParseMemory;

class Document {
 public:
  Document(Document&& o) noexcept;
  Document& operator=(Document&& o) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  ~Document();

  // The document node, whose children are the doctype-less tree (the html element).
  Node root() const;

 private:
  friend Result<Document, ParseError> parse(std::string_view html);
  Document(std::unique_ptr<ParseMemory> memory, GumboInternalOutput* out);
  std::unique_ptr<ParseMemory> memory_;  // every allocation of the tree
  GumboInternalOutput* out_ = nullptr;
};

// The deepest element nesting of the source as counted by a linear scan: start tags minus end
// tags, leaving out void elements, elements whose end tags may be omitted or that the parser
// closes by itself, and the content of comments and raw-text elements. Stops counting once
// `limit` is exceeded and returns limit + 1.
std::size_t nesting_depth(std::string_view html, std::size_t limit = kMaxNesting);

// What the scans find against the limits above: the deepest nesting; the most attributes that
// one tag could have, and that the html or the body start tags could merge into their element,
// wherever each '<' stands (text, comment, raw text or foreign content alike, so no reading of
// the context can disagree with the parser's); and the attributes of each formatting start tag
// times those of the open ones of its name before it. The scans stop at the first count past
// its limit.
struct SourceShape {
  std::size_t depth = 0;
  std::size_t attributes = 0;
  std::size_t merged_attributes = 0;
  std::size_t formatting_work = 0;
};
SourceShape source_shape(std::string_view html);

// Parses with no error list kept (the parser copies its open-element stack into every error it
// records). Refuses sources past any limit of source_shape, parses that would take more memory
// than kParseMemoryBase + kParseMemoryPerByte per byte, and trees the parser's recovery made
// deeper than 4 * kMaxNesting. Never fails otherwise.
Result<Document, ParseError> parse(std::string_view html);

}  // namespace ovrin::html
