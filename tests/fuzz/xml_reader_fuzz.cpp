// The strict XML reader, its text and its markup blocks, on arbitrary input: no crash, no deep
// recursion, and text out only for UTF-8 in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/default_parser/xml_reader.hpp"
#include "platform/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto plain = ovrin::code::xml_to_text(text);
  if (plain && ovrin::text::is_valid_utf8(text) && !ovrin::text::is_valid_utf8(*plain)) {
    std::abort();
  }
  (void)ovrin::code::markup_blocks(text, true);
  (void)ovrin::code::markup_blocks_within(text, false, 1 << 16);
  return 0;
}
