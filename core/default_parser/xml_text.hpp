// Picking the texts of "t" elements (the text runs of office documents) out of a parsed XML
// document, walking its nodes in document order. A walk is a cursor over a document the caller
// keeps alive; not thread-safe, one walk per caller.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>

namespace ovrin::code {

// The nodes below `root` (root itself excluded) in document order: each node before its
// children, children before the following siblings.
class XmlNodeWalk {
 public:
  explicit XmlNodeWalk(pugi::xml_node root) : root_(root), next_(root.first_child()) {}

  // The next node, or an empty node once the walk is over.
  pugi::xml_node next();

 private:
  pugi::xml_node root_;
  pugi::xml_node next_;
};

// Moves the walk past the next element whose local name is exactly "t" (any namespace prefix)
// and whose text, trimmed of white space, is not empty, and returns that text. Elements without
// such text are passed over; none when the walk ends first.
std::optional<std::string> next_t_element_text(XmlNodeWalk& nodes);

}  // namespace ovrin::code
