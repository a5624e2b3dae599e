// MIME messages: parsing and choosing the body text never crash, whatever the bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/default_parser/mail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  ovrin::code::MimePart part = ovrin::code::parse_mime_message(text);
  (void)ovrin::code::mail_body_text(part);
  (void)ovrin::code::decode_quoted_printable(text);
  return 0;
}
