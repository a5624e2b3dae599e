// The RTF scan keeps the text valid UTF-8 for valid UTF-8 input and never reads past the end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/default_parser/mail.hpp"
#include "core/default_parser/text_blocks.hpp"
#include "platform/text/utf8.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!ovrin::text::is_valid_utf8(text)) return 0;
  std::string out = ovrin::code::rtf_text(text);
  if (!ovrin::text::is_valid_utf8(out)) std::abort();
  (void)ovrin::code::text_to_blocks(out, ovrin::code::BlockKind::Paragraph);
  return 0;
}
