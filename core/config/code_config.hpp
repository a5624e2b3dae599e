// The configuration root: default model, providers and models, session storage, skill and agent
// directories, limits and the sections of memory, queue, search, agentic tools, document parser
// and MCP servers; its loaders from HCL text, JSON text or a file; and the resolution of its
// models into LLM client settings. Plain value, read once and never written back; thread-safe as
// a value. The debug text never shows secrets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/environment.hpp"
#include "core/config/llm_config.hpp"
#include "core/config/memory_config.hpp"
#include "core/config/model_config.hpp"
#include "core/config/model_resolution.hpp"
#include "core/config/parser_config.hpp"
#include "core/config/search_config.hpp"
#include "core/config/storage_backend.hpp"
#include "core/records/error.hpp"
#include "core/records/mcp_config.hpp"
#include "core/records/settings.hpp"
#include "platform/base/result.hpp"
#include "platform/json/error.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

struct CodeConfig {
  std::optional<std::string> default_model;  // "provider/model"
  std::vector<ProviderConfig> providers;
  StorageBackend storage_backend = StorageBackend::File;
  std::optional<std::filesystem::path> sessions_dir;  // file store of sessions without their own
  std::optional<std::string> storage_url;             // carried unchanged
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::filesystem::path> agent_dirs;
  std::optional<uint64_t> max_tool_rounds;
  std::optional<uint64_t> thinking_budget;  // for models that declare reasoning
  // Absent sections are left absent here; their users decide what absence means.
  std::optional<MemoryConfig> memory;
  std::optional<SessionQueueConfig> queue;
  std::optional<SearchConfig> search;
  std::optional<AgenticSearchConfig> agentic_search;
  std::optional<AgenticParseConfig> agentic_parse;
  std::optional<DefaultParserConfig> default_parser;
  std::vector<McpServerConfig> mcp_servers;

  bool operator==(const CodeConfig&) const = default;

  // Nine keys also take their snake_case spelling. The array form needs the first four
  // elements: `sessionsDir` has no default there.
  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = CodeConfig;
    return record<C>(
        "CodeConfig",
        field("defaultModel", &C::default_model).with_default().alias("default_model"),
        field("providers", &C::providers).with_default(),
        field("storageBackend", &C::storage_backend).with_default(),
        field("sessionsDir", &C::sessions_dir), field("storageUrl", &C::storage_url).with_default(),
        field("skillDirs", &C::skill_dirs).with_default().alias("skill_dirs"),
        field("agentDirs", &C::agent_dirs).with_default().alias("agent_dirs"),
        field("maxToolRounds", &C::max_tool_rounds).with_default().alias("max_tool_rounds"),
        field("thinkingBudget", &C::thinking_budget).with_default().alias("thinking_budget"),
        field("memory", &C::memory).with_default(), field("queue", &C::queue).with_default(),
        field("search", &C::search).with_default(),
        field("agenticSearch", &C::agentic_search).with_default().alias("agentic_search"),
        field("agenticParse", &C::agentic_parse).with_default().alias("agentic_parse"),
        field("defaultParser", &C::default_parser).with_default().alias("default_parser"),
        field("mcpServers", &C::mcp_servers).with_default().alias("mcp_servers"));
  }

  // Reads the record from a configuration value tree; the error is the reading error text.
  static Result<CodeConfig, json::Error> from_json_value(const json::Value& tree);

  // HCL text: "Failed to parse HCL: {}" for a syntax error (with line and column), "Failed to
  // deserialize HCL config: {}" for a tree the record cannot be read from.
  static Result<CodeConfig, CodeError> deserialize_hcl(
      std::string_view text, const EnvLookup& env = process_environment());
  // JSON text read into the same tree: "Failed to parse JSON: {}", "Failed to deserialize JSON
  // config: {}". Keys are taken as written; there is no env().
  static Result<CodeConfig, CodeError> deserialize_json(std::string_view text);
  // A file read as UTF-8: JSON when its name ends ".json", HCL otherwise. "Failed to read config
  // file {path}: {os error}", or "Failed to parse HCL config {path}: {inner error's display}"
  // ("... JSON config ..." for JSON).
  static Result<CodeConfig, CodeError> from_file(const std::filesystem::path& path,
                                                 const EnvLookup& env = process_environment());

  // The provider and model entries that `default_model` names, or nothing (no default model,
  // no "/", unknown provider, or a model not listed under the first provider of that name).
  std::optional<ModelEntry> resolve_default_model() const;
  // Client settings of the default model, or of a provider name and model id chosen later:
  // nothing for a miss or when neither entry has a key; a configuration error for a provider
  // without a built-in endpoint whose entries give no base URL.
  Result<std::optional<LlmConfig>, CodeError> default_llm_config() const;
  Result<std::optional<LlmConfig>, CodeError> find_model(std::string_view provider,
                                                         std::string_view model_id) const;
};

// `CodeConfig { default_model: Some("a/b"), providers: [...], ... }` with every key, token,
// header and environment value of providers, models and MCP servers redacted.
std::string debug_string(const CodeConfig& config);

}  // namespace ovrin::code
