/*
 * Loads a CodeConfig from HCL text, JSON text or a file, resolves configured model entries into
 * LLM configs, and renders a debug string. Every load path ends in from_json_value, and every
 * failure becomes a CodeError::config message that names the step. from_file reads the file as
 * UTF-8 text and picks the parser by extension. The HCL parser first turns the parsed body into a
 * JSON value tree using the given env lookup.
 */
#include "core/config/code_config.hpp"

#include <utility>

#include "core/config/hcl_value.hpp"
#include "platform/base/io_error.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/hcl/parser.hpp"
#include "platform/json/codec.hpp"
#include "platform/text/quote.hpp"

namespace ovrin::code {
namespace {


// The kind ("HCL" or "JSON") appears in the error, so a field error reads e.g. "Failed to
// deserialize HCL config: ...".
Result<CodeConfig, CodeError> read_tree(const json::Value& tree, std::string_view kind) {
  auto config = CodeConfig::from_json_value(tree);
  if (!config) {
    return unexpected(CodeError::config("Failed to deserialize " + std::string(kind) +
                                        " config: " + config.error().message));
  }
  return std::move(*config);
}

using debug_text::optional_field;

using debug_text::quoted;

void paths(std::string& out, const std::vector<std::filesystem::path>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ", ";
    // Each path is quoted after display_path, giving e.g. ["a", "b"].
    quoted(out, display_path(list[i]));
  }
  out += ']';
}

// Sections without secrets, shown in their JSON form.
template <class T>
void section(std::string& out, std::string_view name, const std::optional<T>& v) {
  out += ", ";
  out += name;
  out += ": ";
  // An absent section is written by optional_field, and a present one as the JSON text of its
  // value.
  optional_field(out, v, [&](const T& s) { out += json::to_string(s); });
}

}  // namespace

Result<CodeConfig, json::Error> CodeConfig::from_json_value(const json::Value& tree) {
  return json::from_value<CodeConfig>(tree);
}

Result<CodeConfig, CodeError> CodeConfig::deserialize_hcl(std::string_view text,
                                                          const EnvLookup& env) {
  auto body = hcl::parse(text);
  if (!body)
    return unexpected(CodeError::config("Failed to parse HCL: " + body.error().to_string()));
  // env is passed only to the HCL conversion; the JSON path never uses it.
  return read_tree(hcl_body_to_value(*body, false, env), "HCL");
}

Result<CodeConfig, CodeError> CodeConfig::deserialize_json(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree)
    return unexpected(CodeError::config("Failed to parse JSON: " + tree.error().to_string()));
  return read_tree(*tree, "JSON");
}

Result<CodeConfig, CodeError> CodeConfig::from_file(const std::filesystem::path& path,
                                                    const EnvLookup& env) {
  auto text = ovrin::fs::read_utf8_file(path);
  if (!text) {
    return unexpected(CodeError::config("Failed to read config file " + display_path(path) + ": " +
                                        text.error()));
  }
  // The comparison is exact: only ".json" selects JSON, and any other extension, or none, is
  // parsed as HCL.
  const bool is_json = path.extension() == ".json";
  auto config = is_json ? deserialize_json(*text) : deserialize_hcl(*text, env);
  if (!config) {
    // The inner error already starts with its own "Failed to parse ..." prefix, so the file path
    // is added as an outer layer.
    return unexpected(CodeError::config(
        std::string(is_json ? "Failed to parse JSON config " : "Failed to parse HCL config ") +
        display_path(path) + ": " + config.error().to_string()));
  }
  return config;
}

std::optional<ModelEntry> CodeConfig::resolve_default_model() const {
  if (!default_model) return std::nullopt;
  auto parts = split_model_name(*default_model);
  // A default_model that split_model_name cannot split counts as no default rather than an error.
  if (!parts) return std::nullopt;
  return find_model_entry(providers, parts->first, parts->second);
}

Result<std::optional<LlmConfig>, CodeError> CodeConfig::default_llm_config() const {
  auto entry = resolve_default_model();
  // With no resolvable default the result is success holding nothing; only llm_config_for can
  // produce an error.
  if (!entry) return std::optional<LlmConfig>();
  return llm_config_for(*entry, thinking_budget);
}

Result<std::optional<LlmConfig>, CodeError> CodeConfig::find_model(
    std::string_view provider, std::string_view model_id) const {
  auto entry = find_model_entry(providers, provider, model_id);
  // An unknown provider or model id likewise gives success holding nothing.
  if (!entry) return std::optional<LlmConfig>();
  return llm_config_for(*entry, thinking_budget);
}

std::string debug_string(const CodeConfig& c) {
  std::string out = "CodeConfig { default_model: ";
  optional_field(out, c.default_model, [&](const std::string& s) { quoted(out, s); });
  out += ", providers: [";
  for (size_t i = 0; i < c.providers.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(c.providers[i]);
  }
  out += "], storage_backend: ";
  out += storage_backend_name(c.storage_backend);
  out += ", sessions_dir: ";
  optional_field(out, c.sessions_dir,
                 [&](const std::filesystem::path& p) { quoted(out, display_path(p)); });
  out += ", storage_url: ";
  // The storage URL goes through redact_url_for_debug before it is quoted.
  optional_field(out, c.storage_url,
                 [&](const std::string& u) { quoted(out, redact_url_for_debug(u)); });
  out += ", skill_dirs: ";
  paths(out, c.skill_dirs);
  out += ", agent_dirs: ";
  paths(out, c.agent_dirs);
  out += ", max_tool_rounds: ";
  optional_field(out, c.max_tool_rounds, [&](uint64_t n) { out += std::to_string(n); });
  out += ", thinking_budget: ";
  optional_field(out, c.thinking_budget, [&](uint64_t n) { out += std::to_string(n); });
  // Fields are written in a fixed order, each preceded by ", ", and the text ends with "] }".
  section(out, "memory", c.memory);
  section(out, "queue", c.queue);
  section(out, "search", c.search);
  section(out, "agentic_search", c.agentic_search);
  section(out, "agentic_parse", c.agentic_parse);
  section(out, "default_parser", c.default_parser);
  out += ", mcp_servers: [";
  for (size_t i = 0; i < c.mcp_servers.size(); ++i) {
    if (i) out += ", ";
    out += debug_string(c.mcp_servers[i]);
  }
  out += "] }";
  return out;
}

}  // namespace ovrin::code
