/*
 * Implements the node cursor and the "t" text picker. next() hands back the stored node and works
 * out its successor ahead of time: the first child, else the nearest next sibling of the node or
 * of an ancestor still below root_, else an empty node. next_t_element_text pulls nodes from the
 * cursor until one qualifies, leaving the cursor just past it.
 */
#include "core/default_parser/xml_text.hpp"

#include <string_view>

#include "platform/text/unicode.hpp"

namespace ovrin::code {

pugi::xml_node XmlNodeWalk::next() {
  pugi::xml_node current = next_;
  if (!current) return current;
  if (pugi::xml_node child = current.first_child()) {
    next_ = child;
    return current;
  }
  // Climbing stops at root_, so the root's own siblings are never reached and a walk rooted at an
  // inner element stays inside it.
  for (pugi::xml_node n = current; n && n != root_; n = n.parent()) {
    if (pugi::xml_node sibling = n.next_sibling()) {
      next_ = sibling;
      return current;
    }
  }
  next_ = pugi::xml_node();
  return current;
}

namespace {

std::string_view local_name(const char* qualified) {
  std::string_view name(qualified);
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

}  // namespace

std::optional<std::string> next_t_element_text(XmlNodeWalk& nodes) {
  for (pugi::xml_node n = nodes.next(); n; n = nodes.next()) {
    if (n.type() != pugi::node_element || local_name(n.name()) != "t") continue;
    pugi::xml_node first = n.first_child();
    // Only the first child is looked at. An element whose first child is another element is
    // skipped, and "inner <b>bold</b>" gives just "inner".
    if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) {
      continue;
    }
    std::string_view text = text::trim(first.value());
    if (!text.empty()) return std::string(text);
  }
  return std::nullopt;
}

}  // namespace ovrin::code
