// A CSS selector subset for reading pages: type and class selectors, attribute equality
// ([a="v"]) and prefix ([a^="v"]) tests, descendant combinators and comma-separated lists.
// A descendant selector's ancestors may lie anywhere above the element, also above the
// subtree being searched. Compiled selectors are immutable and safe to share.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"
#include "platform/html/document.hpp"

namespace ovrin::html {

class Selector {
 public:
  // Fails with a description of the first fault, e.g. "unexpected '>' at offset 4".
  static Result<Selector, std::string> compile(std::string_view text);

  bool matches(Node element) const;
  // Matching elements strictly below `scope`, in document order.
  std::vector<Node> select_all(Node scope) const;
  // The first of those; a null node when there is none.
  Node select_first(Node scope) const;

  struct AttrTest {
    enum class Op { kEquals, kPrefix };
    std::string name;
    Op op;
    std::string value;
  };
  struct Compound {
    std::string tag;  // empty: any element
    std::vector<std::string> classes;
    std::vector<AttrTest> attrs;
  };
  // Compounds from the outermost ancestor to the subject, joined by descendant combinators.
  using Complex = std::vector<Compound>;

 private:
  explicit Selector(std::vector<Complex> alts) : alts_(std::move(alts)) {}
  std::vector<Complex> alts_;
};

// The concatenation of every text node below `element` (white space nodes included), with
// White_Space trimmed at both ends only.
std::string element_text(Node element);

}  // namespace ovrin::html
