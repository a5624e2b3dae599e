// The tagged blocks in which context items reach the system prompt, one per item and one text
// per provider answer. The rendering itself belongs to the records (ContextItem::to_prompt);
// these are the names the prompt assembly and the session call. Pure functions.
#pragma once

#include <string>

#include "core/agent/context_query.hpp"

namespace ovrin::code {

// <context source="{source}" type="{type}">\n{content}\n</context>; the source attribute only
// when the item has one (also when empty). Nothing is escaped.
std::string format_context_item(const ContextItem& item);

// The items' blocks in order, one empty line between them; "" without items.
std::string format_context_result(const ContextResult& result);

}  // namespace ovrin::code
