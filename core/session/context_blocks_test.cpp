/*
 * Table tests pinning the exact text of one context block and of a whole result, with blocks in
 * order.
 */
#include "core/session/context_blocks.hpp"

#include <gtest/gtest.h>

namespace ovrin::code {
namespace {

// The cases cover no source, a source, an empty source (still written), empty content, and content
// that is not escaped.
TEST(FormatContextItem, Table) {
  struct Case {
    ContextItem item;
    const char* expected;
  };
  const Case cases[] = {
      {{"body", std::nullopt, ContextType::Memory}, "<context type=\"Memory\">\nbody\n</context>"},
      {{"body", "notes/a.md", ContextType::Resource},
       "<context source=\"notes/a.md\" type=\"Resource\">\nbody\n</context>"},
      {{"body", "", ContextType::Skill}, "<context source=\"\" type=\"Skill\">\nbody\n</context>"},
      {{"", std::nullopt, ContextType::Resource}, "<context type=\"Resource\">\n\n</context>"},
      // Nothing is escaped: quotes, tags and line breaks go in as they are.
      {{"a </context> b\n<x>", "say \"hi\"", ContextType::Memory},
       "<context source=\"say \"hi\"\" type=\"Memory\">\na </context> b\n<x>\n</context>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(format_context_item(c.item), c.expected);
  }
}

// Item blocks are built with format_context_item, so these cases check only the joining: item
// order is kept, items are separated by "\n\n", and no items give "".
TEST(FormatContextResult, Table) {
  const ContextItem a{"one", std::nullopt, ContextType::Memory};
  const ContextItem b{"two", "src", ContextType::Resource};
  const ContextItem c{"three", std::nullopt, ContextType::Skill};
  const std::string ba = format_context_item(a);
  const std::string bb = format_context_item(b);
  const std::string bc = format_context_item(c);
  struct Case {
    std::vector<ContextItem> items;
    std::string expected;
  };
  const Case cases[] = {
      {{}, ""},
      {{b}, bb},
      {{a, b, c}, ba + "\n\n" + bb + "\n\n" + bc},
      {{c, a}, bc + "\n\n" + ba},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.expected);
    // The result is built from the case's items with 0 as its second field.
    EXPECT_EQ(format_context_result(ContextResult{k.items, 0}), k.expected);
  }
}

}  // namespace
}  // namespace ovrin::code
