#include "core/config/environment.hpp"

#include <cstdlib>

namespace ovrin::code {

std::optional<std::string> process_env(std::string_view name) {
  // A name with a NUL byte cannot be set; getenv would see a shorter name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

EnvLookup process_environment() { return &process_env; }

}  // namespace ovrin::code
