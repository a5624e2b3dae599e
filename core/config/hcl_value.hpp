// Turns a parsed HCL configuration into the JSON value tree that the configuration records are
// read from: snake_case names become camelCase keys, repeated list blocks gather into arrays,
// and every expression is reduced to a plain value, env() being the only function carried out.
// Never fails; problems show when records are read. Stateless and safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "core/config/environment.hpp"
#include "platform/hcl/body.hpp"
#include "platform/hcl/expression.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// Log target of the conversion's events.
inline constexpr std::string_view kConfigLogTarget = "ovrin_code_core::config";

// "max_tool_rounds" -> "maxToolRounds": each run of "_" is dropped and the character after it
// is upper-cased (full Unicode mapping); a trailing "_" is dropped, names without "_" are kept.
std::string snake_to_camel(std::string_view name);

// The value of one expression. Literals, tuples and objects become their JSON counterparts
// (object keys verbatim); templates keep their raw text; env("NAME") reads the variable (null
// when unset or not UTF-8); any other call becomes the text "name()"; every other expression
// becomes its HCL text. Bad env() calls and other functions are logged as warnings.
json::Value hcl_expr_to_value(const hcl::Expression& expr,
                              const EnvLookup& env = process_environment());

// The object for a body: its attributes in source order, then its blocks in source order.
// Names are converted with snake_to_camel unless keep_keys is set; the bodies of "env" and
// "headers" blocks keep theirs. Blocks named "providers", "models" and "mcp_servers" are
// appended to a list under their key (dropped when the key holds something else); any other
// block replaces what its key held. Labels are ignored.
json::Value hcl_body_to_value(const hcl::Body& body, bool keep_keys = false,
                              const EnvLookup& env = process_environment());

}  // namespace ovrin::code
