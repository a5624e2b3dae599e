/*
 * Checks decode_body_text against a table of header, raw body and expected UTF-8 text. The cases
 * cover missing, quoted, oddly spaced and unknown charset parameters, UTF-16 in both byte orders
 * with surrogates and truncation, and byte-order marks that override the header.
 */
#include "platform/http/charset.hpp"

#include <gtest/gtest.h>

namespace ovrin::http {
namespace {

TEST(BodyText, DecodedAsTheContentTypeSays) {
  struct Case {
    std::optional<std::string_view> content_type;
    std::string body;
    std::string text;
  };
  // Each U+FFFD shows up as its UTF-8 bytes EF BF BD; bodies holding zero bytes are built with an
  // explicit length so they are not cut short.
  const Case cases[] = {
      {std::nullopt, "caf\xC3\xA9", "caf\xC3\xA9"},
      {std::nullopt, "caf\xE9", "caf\xEF\xBF\xBD"},  // no charset: UTF-8, lossily
      {"text/plain; charset=utf-8", "a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      {"text/plain; charset=ISO-8859-1", "caf\xE9", "caf\xC3\xA9"},
      {"text/plain;charset=\"latin1\"", "\xA3\xFF", "\xC2\xA3\xC3\xBF"},
      {"text/html; q=1 ; Charset = iso-8859-1", "\xE9", "\xC3\xA9"},
      {"text/plain; charset=windows-31j", "caf\xE9", "caf\xEF\xBF\xBD"},  // unknown: UTF-8
      {"text/plain; charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"text/plain; charset=utf-16", std::string("\0h\0i", 4), "hi"},
      {"text/plain; charset=utf-16be", std::string("\xD8\x3D\xDE\x00", 4), "\xF0\x9F\x98\x80"},
      {"text/plain; charset=utf-16be", std::string("\xDC\x00\0a\0", 5),
       "\xEF\xBF\xBD" "a\xEF\xBF\xBD"},  // a lone low surrogate, half a unit at the end
      // A byte-order mark wins over the header and is dropped.
      {"text/plain; charset=iso-8859-1", "\xEF\xBB\xBF" "caf\xC3\xA9", "caf\xC3\xA9"},
      {std::nullopt, std::string("\xFF\xFEo\0k\0", 6), "ok"},
      {"application/json", std::string("\xFE\xFF\0o\0k", 6), "ok"},
  };
  for (const Case& c : cases) {
    // The message prints the case's header and escaped body, so a failing row can be told apart.
    EXPECT_EQ(decode_body_text(c.content_type, c.body), c.text)
        << c.content_type.value_or("(none)") << " " << ::testing::PrintToString(c.body);
  }
}

}  // namespace
}  // namespace ovrin::http
