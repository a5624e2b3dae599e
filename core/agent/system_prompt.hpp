// The system prompt of every model call: the default text shaped by the four prompt slots, the
// MCP tool list, the project hint found from marker files in the workspace and the resolved
// context blocks; plus the "{name}" filler of the prompt templates. Pure functions (the project
// hint reads the workspace directory on every call); safe from any thread.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/agent/context_query.hpp"
#include "core/records/wire_common.hpp"

namespace ovrin::code {

// A slot that is present but empty still produces its section.
struct SystemPromptSlots {
  std::optional<std::string> role;            // replaces the identity at the head
  std::optional<std::string> guidelines;      // adds "## Guidelines"; suppresses the project hint
  std::optional<std::string> response_style;  // replaces the response-format section
  std::optional<std::string> extra;           // appended at the end, unchanged

  bool operator==(const SystemPromptSlots&) const = default;
};

// The default prompt, LF line ends, one line end after the last line.
std::string_view default_system_prompt();

// The default text with the slots applied; with no slots, the default text without its final
// line end.
std::string build_system_prompt(const SystemPromptSlots& slots);

// "## MCP Tools" with one line per definition whose name begins with "mcp__", in the given
// order; empty when there is none.
std::string mcp_tools_section(std::span<const ToolDefinition> definitions);

// "## Project Context ..." for the first marker found in `workspace` (a ".csproj" or ".sln"
// entry, then Cargo.toml, package.json, ... Makefile); empty when none is found or the
// directory cannot be read.
std::string project_hint(const std::filesystem::path& workspace);

// The base prompt, then the MCP tools section, the project hint (only without guidelines) and
// the prompt forms of `results`, each after a blank line when not empty.
std::string system_prompt_with_context(const SystemPromptSlots& slots,
                                       std::span<const ToolDefinition> definitions,
                                       const std::filesystem::path& workspace,
                                       std::span<const ContextResult> results);

}  // namespace ovrin::code
