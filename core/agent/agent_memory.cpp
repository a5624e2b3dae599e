/*
 * Caps a memory text at kMemoryTextLimit bytes using the UTF-8 truncation helper and appends "..."
 * when it cuts, so a cut result is three bytes longer than the limit.
 */
#include "core/agent/agent_memory.hpp"

#include "platform/text/utf8.hpp"

namespace ovrin::code {

std::string cut_memory_text(std::string_view text) {
  if (text.size() <= kMemoryTextLimit) return std::string(text);
  std::string out(text::truncate_to_bytes(text, kMemoryTextLimit));
  out += "...";
  return out;
}

}  // namespace ovrin::code
