// A session plugin: a named, versioned bundle that may register tools into a new session's
// registry and contribute skills. Session set-up loads the options' plugins in order. Plugins
// are shared handles; load may be called for several sessions at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/skills/skill_registry.hpp"
#include "core/llm/llm_client.hpp"
#include "core/records/error.hpp"
#include "core/tools/registry.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// What a plugin may use while it loads: the agent's default client (not a session override),
// the session's document parsers and skill registry.
struct PluginContext {
  LlmClientHandle llm_client;
  std::shared_ptr<DocumentParserRegistry> document_parsers;
  SkillRegistryHandle skill_registry;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string name() const = 0;
  virtual std::string version() const = 0;
  // May register tools; tools registered before a failure stay registered.
  virtual Result<void, GeneralError> load(ToolRegistry& registry,
                                          const PluginContext& context) const = 0;
  // Asked only after a successful load.
  virtual std::vector<SkillHandle> skills() const = 0;
};

using PluginHandle = std::shared_ptr<const Plugin>;

}  // namespace ovrin::code
