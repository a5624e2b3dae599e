// The configuration argument of agent creation: a file named by its ".hcl" or ".json" ending
// (a leading "~/" meaning the home directory) or the HCL text itself. Runs on the caller's
// thread; reads only the given environment and the named file.
#pragma once

#include <filesystem>
#include <string_view>

#include "core/config/code_config.hpp"
#include "core/config/environment.hpp"
#include "core/records/error.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// "~/rest" -> HOME (else USERPROFILE) joined with "rest"; unchanged without "~/" or when neither
// variable is set as UTF-8.
std::filesystem::path expand_home(std::string_view source, const EnvLookup& env);

// A source whose expanded form ends ".hcl" or ".json" is a file: missing, it fails with
// "Config file not found: {path}" (a Config error); unreadable or invalid, with an Internal error
// "Failed to load config: {path}" caused by the loader's error. Anything else is HCL text, whose
// failure is an Internal error "Failed to parse config as HCL string" caused by the loader's.
Result<CodeConfig, CodeError> load_code_config(std::string_view source,
                                               const EnvLookup& env = process_environment());

}  // namespace ovrin::code
