// The argument schema of the "web_search" tool, as the model is shown it. The tool itself,
// which reads these arguments and runs the search, lives with the web search code.
// Pure function.
#pragma once

#include "platform/json/value.hpp"

namespace ovrin::code {

// A new value on every call, always the same.
json::Value web_search_parameters();

}  // namespace ovrin::code
