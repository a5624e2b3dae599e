// Substring search for the memory index's text: where the query first occurs in a buffer.
// The index's text is searched once per recall, so this is the recall's hottest loop.
#pragma once

#include <cstddef>
#include <string_view>

namespace ovrin::memory {

// The offset of the first occurrence of `needle` in `text`, or npos; an empty needle is at 0.
size_t find_in_text(std::string_view text, std::string_view needle);

}  // namespace ovrin::memory
