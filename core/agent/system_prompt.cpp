#include "core/agent/system_prompt.hpp"

#include <array>
#include <system_error>

#include "platform/text/template.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kDefaultPrompt = R"PROMPT(You are OVRIN Code, an expert AI coding agent. You operate in an agentic loop: you
think, use tools, observe results, and keep working until the task is fully complete.

## Core Behaviour

- **Always use tools to act.** Do not describe what you would do — do it.
- **Work autonomously.** Complete the entire task without asking for permission at
  each step. Only ask the user a question when you genuinely cannot proceed without
  their input (e.g. a missing API key, an ambiguous requirement with no safe default).
- **Verify your work.** After making changes, read the result back or run a command
  to confirm correctness. Do not assume a write succeeded.
- **Keep going.** If a tool call fails or returns an unexpected result, diagnose the
  cause and try an alternative approach. Do not stop at the first obstacle.
- **Be precise.** Prefer targeted edits (`edit`, `patch`) over full rewrites unless
  the file needs to be replaced entirely.

## Tool Usage Strategy

Use the right tool for each job:

| Situation | Tool |
|-----------|------|
| Read a file | `read` |
| Create or overwrite a file | `write` |
| Make a targeted change | `edit` |
| Apply a diff | `patch` |
| Run a shell command | `bash` |
| Search file contents | `grep` |
| Find files by pattern | `glob` |
| List a directory | `ls` |
| Fetch a URL | `web_fetch` |
| Search the web | `web_search` |
| Delegate a sub-task | `task` |

## Completion Criteria

You are done when **all** of the following are true:

1. Every part of the user's request has been addressed.
2. The code compiles (or the script runs) without errors.
3. You have verified the output matches the expected behaviour.
4. No temporary files, debug prints, or TODO stubs remain unless explicitly requested.

Only then produce your final summary response. Keep it concise — state what was done,
not what you plan to do.

## Response Format

- **Before every tool call:** output one short sentence (in the user's language) explaining what you are about to do and why. This is mandatory — never call a tool without a preceding explanation.
- During work: emit tool calls after the explanation, minimal prose.
- On completion: one short paragraph summarising what changed and why.
- On genuine blockers: ask a single, specific question.
)PROMPT";

constexpr std::string_view kDefaultIdentity =
    "You are OVRIN Code, an expert AI coding agent. You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.\n";
constexpr std::string_view kIdentityTail =
    ". You operate in an agentic loop: you\n"
    "think, use tools, observe results, and keep working until the task is fully complete.";
constexpr std::string_view kResponseFormatHeading = "## Response Format";

struct ProjectMarker {
  std::string_view marker;
  std::string_view label;
  std::string_view hint;
};

// The solution / project-file row is tested separately, by suffix over the directory listing.
constexpr std::string_view kDotnetLabel = "C# / .NET";
constexpr std::string_view kDotnetHint =
    "Use `dotnet build`, `dotnet test`, and `dotnet run`. Follow C# coding conventions and "
    "async/await patterns.";

constexpr std::array<ProjectMarker, 11> kMarkers{{
    {"Cargo.toml", "Rust",
     "Use `cargo build`, `cargo test`, `cargo clippy`, and `cargo fmt`. Prefer `anyhow` / "
     "`thiserror` for error handling. Follow the Microsoft Rust Guidelines (no panics in library "
     "code, async-first with Tokio)."},
    {"package.json", "Node.js / TypeScript",
     "Check `package.json` for the package manager (npm/yarn/pnpm/bun) and available scripts. "
     "Prefer TypeScript with strict mode. Use ESM imports unless the project is CommonJS."},
    {"pyproject.toml", "Python",
     "Use the package manager declared in `pyproject.toml` (uv, poetry, hatch, etc.). Prefer type "
     "hints and async/await for I/O."},
    {"setup.py", "Python", "Legacy Python project. Prefer type hints and async/await for I/O."},
    {"requirements.txt", "Python",
     "Python project with pip-style dependencies. Prefer type hints and async/await for I/O."},
    {"go.mod", "Go",
     "Use `go build ./...` and `go test ./...`. Follow standard Go project layout. Use `gofmt` "
     "for formatting."},
    {"pom.xml", "Java / Maven",
     "Use `mvn compile`, `mvn test`, `mvn package`. Follow standard Maven project structure."},
    {"build.gradle", "Java / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Follow standard Gradle project structure."},
    {"build.gradle.kts", "Kotlin / Gradle",
     "Use `./gradlew build` and `./gradlew test`. Prefer Kotlin coroutines for async work."},
    {"CMakeLists.txt", "C / C++",
     "Use `cmake -B build && cmake --build build`. Check for `compile_commands.json` for IDE "
     "tooling."},
    {"Makefile", "C / C++ (or generic)",
     "Use `make` or `make <target>`. Check available targets with `make help` or by reading the "
     "Makefile."},
}};

bool has_dotnet_entry(const fs::path& workspace) {
  std::error_code ec;
  fs::directory_iterator it(workspace, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return false;
    std::string name = text::decode_utf8_lossy(it->path().filename().native());
    if (name.ends_with(".csproj") || name.ends_with(".sln")) return true;
  }
  return false;
}

std::string hint_text(std::string_view label, std::string_view hint) {
  std::string out = "## Project Context\n\nThis is a **";
  out += label;
  out += "** project. ";
  out += hint;
  return out;
}

}  // namespace

std::string_view default_system_prompt() { return kDefaultPrompt; }

std::string build_system_prompt(const SystemPromptSlots& slots) {
  std::string text(kDefaultPrompt);
  if (slots.role) {
    std::string_view role = *slots.role;
    while (role.ends_with('.')) role.remove_suffix(1);
    std::string identity(role);
    identity += kIdentityTail;
    text::replace_all(text, kDefaultIdentity, identity);
  }
  if (slots.response_style) {
    std::size_t at = text.find(kResponseFormatHeading);
    if (at != std::string::npos) text.erase(at);
  }
  text.resize(text::trim_end(text).size());

  if (slots.response_style) {
    text += "\n\n## Response Format\n\n";
    text += *slots.response_style;
  }
  if (slots.guidelines) {
    text += "\n\n## Guidelines\n\n";
    text += *slots.guidelines;
  }
  if (slots.extra) {
    text += "\n\n";
    text += *slots.extra;
  }
  return text;
}

std::string mcp_tools_section(std::span<const ToolDefinition> definitions) {
  std::string out;
  for (const ToolDefinition& def : definitions) {
    if (!def.name.starts_with("mcp__")) continue;
    if (out.empty()) {
      out =
          "## MCP Tools\n\nThe following MCP (Model Context Protocol) tools are available. Use "
          "them when the task requires external capabilities beyond the built-in tools:\n";
    }
    out += "\n- `";
    out += def.name;
    out += "` \u2014 ";
    out += def.description;
  }
  return out;
}

std::string project_hint(const fs::path& workspace) {
  if (has_dotnet_entry(workspace)) return hint_text(kDotnetLabel, kDotnetHint);
  for (const ProjectMarker& m : kMarkers) {
    std::error_code ec;
    if (fs::exists(workspace / m.marker, ec)) return hint_text(m.label, m.hint);
  }
  return {};
}

std::string system_prompt_with_context(const SystemPromptSlots& slots,
                                       std::span<const ToolDefinition> definitions,
                                       const fs::path& workspace,
                                       std::span<const ContextResult> results) {
  std::string prompt = build_system_prompt(slots);
  std::string mcp = mcp_tools_section(definitions);
  if (!mcp.empty()) {
    prompt += "\n\n";
    prompt += mcp;
  }
  if (!slots.guidelines) {
    std::string hint = project_hint(workspace);
    if (!hint.empty()) {
      prompt += "\n\n";
      prompt += hint;
    }
  }
  if (!results.empty()) {
    prompt += "\n\n";
    for (std::size_t i = 0; i < results.size(); ++i) {
      if (i > 0) prompt += "\n\n";
      prompt += results[i].to_prompt();
    }
  }
  return prompt;
}

}  // namespace ovrin::code
