/*
 * Plain names that forward to the records' own prompt rendering, adding nothing.
 */
#include "core/session/context_blocks.hpp"

namespace ovrin::code {

std::string format_context_item(const ContextItem& item) { return item.to_prompt(); }

std::string format_context_result(const ContextResult& result) { return result.to_prompt(); }

}  // namespace ovrin::code
