// Registration of the stateless built-in tools into a session's registry. Their names are then
// reserved: no later registration can take them over. Call while the registry is being built.
#pragma once

#include "core/tools/registry.hpp"

namespace ovrin::code {

// Registers the stateless built-in tools as built-in, in their fixed order. The batch tool is
// registered by the executor, which holds the registry it dispatches through.
void register_builtins(ToolRegistry& registry);

}  // namespace ovrin::code
