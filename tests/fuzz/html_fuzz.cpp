// Fuzz target for the HTML toolkit: any bytes are parsed (the nesting guard may refuse them),
// searched with the result-page selectors and one taken from the input, and rendered as
// Markdown and as text at both widths. Nothing may crash, and every rendering must be UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/html/render.hpp"
#include "platform/html/selector.hpp"
#include "platform/text/utf8.hpp"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace ovrin;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  // The first line doubles as a selector.
  std::string_view selector = input.substr(0, std::min<std::size_t>(input.find('\n'), 200));
  auto doc = html::parse(input);
  if (!doc) return 0;
  for (std::string_view s : {std::string_view(".result .result__title a"),
                             std::string_view(R"(div.snippet[data-type="web"], a[href^="http"])"),
                             selector}) {
    auto sel = html::Selector::compile(s);
    if (!sel) continue;
    for (html::Node n : sel->select_all(doc->root())) {
      check(sel->matches(n));
      check(text::is_valid_utf8(html::element_text(n)));
    }
  }
  check(text::is_valid_utf8(html::to_markdown(*doc)));
  check(text::is_valid_utf8(html::to_text(*doc, html::kWebTextWidth)));
  check(text::is_valid_utf8(html::to_text(*doc, html::kDocumentTextWidth)));
  return 0;
}
