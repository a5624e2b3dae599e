#include "core/config/config_source.hpp"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/text/utf8.hpp"

namespace ovrin::code {
namespace {

std::optional<std::string> text_var(const EnvLookup& env, std::string_view name) {
  if (!env) return std::nullopt;
  auto v = env(name);
  if (!v || !text::is_valid_utf8(*v)) return std::nullopt;
  return v;
}

}  // namespace

std::filesystem::path expand_home(std::string_view source, const EnvLookup& env) {
  if (!source.starts_with("~/")) return std::filesystem::path(source);
  auto home = text_var(env, "HOME");
  if (!home) home = text_var(env, "USERPROFILE");
  if (!home) return std::filesystem::path(source);
  return std::filesystem::path(*home) / std::filesystem::path(source.substr(2));
}

Result<CodeConfig, CodeError> load_code_config(std::string_view source, const EnvLookup& env) {
  const std::filesystem::path path = expand_home(source, env);
  const std::filesystem::path ext = path.extension();
  if (ext == ".hcl" || ext == ".json") {
    std::error_code ec;
    // Metadata that cannot be read counts as missing, as a dangling link does.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status))
      return unexpected(CodeError::config("Config file not found: " + display_path(path)));
    auto config = CodeConfig::from_file(path, env);
    if (!config) {
      return unexpected(CodeError::internal(GeneralError(
          "Failed to load config: " + display_path(path), to_general_error(config.error()))));
    }
    return config;
  }
  auto config = CodeConfig::deserialize_hcl(source, env);
  if (!config) {
    return unexpected(CodeError::internal(
        GeneralError("Failed to parse config as HCL string", to_general_error(config.error()))));
  }
  return config;
}

}  // namespace ovrin::code
