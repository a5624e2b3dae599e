// The session's hook registrations and tool listing: plain calls on the calling thread, each
// taking one lock of the engine or registry at a time.
#include <utility>

#include "core/session/session.hpp"

namespace ovrin::code {

void Session::register_hook(Hook hook) const { hook_engine_->register_hook(std::move(hook)); }

void Session::register_hook_handler(std::string id, HookHandlerHandle handler) const {
  hook_engine_->register_handler(std::move(id), std::move(handler));
}

std::optional<Hook> Session::unregister_hook(std::string_view id) const {
  return hook_engine_->unregister_hook(id);
}

void Session::unregister_hook_handler(std::string_view id) const {
  hook_engine_->unregister_handler(id);
}

std::size_t Session::hook_count() const { return hook_engine_->hook_count(); }

std::vector<std::string> Session::tool_names() const {
  const ToolDefinitions definitions = tool_executor_->registry()->definitions();
  std::vector<std::string> names;
  names.reserve(definitions.size());
  for (const ToolDefinition& d : definitions) names.push_back(d.name);
  return names;
}

}  // namespace ovrin::code
