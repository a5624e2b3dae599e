// Registration of the stateless built-in tools into a session's registry. Their names are then
// reserved: no later registration can take them over. Call while the registry is being built.
#pragma once

#include "core/llm/llm_client.hpp"
#include "core/tools/registry.hpp"

namespace ovrin::code {

// Registers the stateless built-in tools as built-in, in their fixed order. The batch tool is
// registered by the executor, which holds the registry it dispatches through.
void register_builtins(ToolRegistry& registry);

// Registers agentic_search and agentic_parse (holding `llm`) as built-in when enabled. The
// parse tool cannot work without a client: "agentic_parse requires an LLM client when
// registered as a built-in tool", and nothing is registered.
Result<void, GeneralError> register_agentic_tools(ToolRegistry& registry, LlmClientHandle llm,
                                                  bool search_enabled, bool parse_enabled);

}  // namespace ovrin::code
