#include "platform/text/quote.hpp"

#include <gtest/gtest.h>

namespace ovrin::text {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(DebugQuoted, Table) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\tb", R"("a\tb")"},
      {"say \"hi\"", R"("say \"hi\"")"},
      {"it's", R"("it's")"},
      {"back\\slash", R"("back\\slash")"},
      {"cr\r\nlf", R"("cr\r\nlf")"},
      {std::string_view("nul\0end", 7), R"("nul\0end")"},
      {"\x01", R"("\u{1}")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"\x7f", R"("\u{7f}")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},    // é kept
      {"\xE4\xB8\xAD", "\"\xE4\xB8\xAD\""},  // 中 kept
      {"\xC2\x85", R"("\u{85}")"},           // NEL (Cc)
      {"\xC2\xA0", R"("\u{a0}")"},           // no-break space (Zs)
      {"\xC2\xAD", R"("\u{ad}")"},           // soft hyphen (Cf)
      {"a\xE2\x80\x8B"
       "b",
       R"("a\u{200b}b")"},                           // zero width space (Cf)
      {"\xE2\x80\xA8", R"("\u{2028}")"},             // line separator (Zl)
      {"\xE3\x80\x80", R"("\u{3000}")"},             // ideographic space (Zs)
      {"\xEF\xBB\xBF", R"("\u{feff}")"},             // BOM (Cf)
      {"\xEE\x80\x80", R"("\u{e000}")"},             // private use (Co)
      {"\xF4\x8F\xBF\xBF", R"("\u{10ffff}")"},       // noncharacter (Cn)
      {"e\xCC\x81", R"("e\u{301}")"},                // combining acute
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji kept
      {"bad\xFF", R"("bad\xff")"},
      {"\xE2\x82", R"("\xe2\x82")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in), c.want) << "input bytes: " << c.in.size();
  }
}

TEST(DebugQuoted, AppendsToExistingText) {
  std::string out = "value: ";
  append_debug_quoted(out, "x\n");
  EXPECT_EQ(out, R"(value: "x\n")");
}

}  // namespace
}  // namespace ovrin::text
