// The tool interface and the records of one tool call: what a tool completes with (ToolOutput),
// what the framework hands on (ToolResult), the per-call context (ToolContext) and the sandbox a
// host may supply. Tools are shared handles and may run several calls at once on different
// threads; the records are plain values.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/config/parser_config.hpp"
#include "core/config/search_config.hpp"
#include "core/records/agent_event.hpp"
#include "core/records/error.hpp"
#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/broadcast.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/mpsc.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// What a tool's execute completes with. A failure of the tool's own (bad arguments, a missing
// file, a failed command) is an output with `success` false, not an error.
struct ToolOutput {
  std::string content;
  std::vector<Attachment> images;
  std::optional<json::Value> metadata;
  bool success = false;

  // `success` true, no images, no metadata.
  static ToolOutput ok(std::string content);
  // `success` false, no images, no metadata.
  static ToolOutput failure(std::string content);
  // The same output with its metadata replaced.
  ToolOutput with_metadata(json::Value metadata) &&;

  bool operator==(const ToolOutput&) const = default;
};

// The outcome of one tool call as the loop and the session see it.
struct ToolResult {
  std::string name;
  std::string output;
  std::vector<Attachment> images;
  std::optional<json::Value> metadata;
  int32_t exit_code = 0;

  // Exit code 1, the message as output.
  static ToolResult error(std::string name, std::string message);
  // Exit code 0 when the output succeeded, 1 otherwise; content, images and metadata taken over.
  static ToolResult from_output(std::string name, ToolOutput output);
  // For "write", "edit" and "patch" calls with a text "file_path", copies it into the metadata
  // object (made empty first when absent).
  static void tag_file_path(std::string_view tool_name, const json::Value& args,
                            ToolResult& result);

  // The form a queued call's outcome travels in: {"exit_code", "metadata" (null when absent),
  // "output"}. Images do not travel.
  json::Value queue_value() const;

  bool operator==(const ToolResult&) const = default;
};

struct SandboxOutput {
  std::string stdout_text;
  std::string stderr_text;
  int32_t exit_code = 0;
};

// Runs the bash tool's commands in place of the local shell. Supplied by a host.
class SandboxHandle {
 public:
  virtual ~SandboxHandle() = default;
  virtual rt::Task<Result<SandboxOutput, GeneralError>> exec_command(std::string command,
                                                                    std::string working_dir) = 0;
};

// Built by the document-parsing part of the core; the context only carries a handle to it.
class DocumentParserRegistry;
class ToolCallGate;

using CommandEnv = std::map<std::string, std::string>;

// The per-call context handed to a tool. Copyable; every optional field starts empty.
struct ToolContext {
  std::filesystem::path workspace;
  std::shared_ptr<SandboxHandle> sandbox;
  // Added to, and overriding, the environment of each local bash command.
  std::shared_ptr<const CommandEnv> command_env;
  // Receives a running command's output lines.
  std::optional<rt::mpsc::Sender<std::string>> output_sender;
  std::optional<SearchConfig> search_config;
  std::optional<AgenticSearchConfig> agentic_search_config;
  std::optional<AgenticParseConfig> agentic_parse_config;
  std::optional<DefaultParserConfig> default_parser_config;
  std::shared_ptr<DocumentParserRegistry> document_parsers;
  // The session the call runs in; set by a sub-agent's child session to its own id.
  std::optional<std::string> session_id;
  // Tools that run sub-agents publish the sub-agents' events here.
  std::optional<rt::broadcast::Sender<AgentEvent>> event_broadcaster;
  // The event channel of the run that made the call, where tools that run sub-agents report
  // them. Weak: whatever outlives the call (a background run, a parked command) must not hold
  // the run's stream open, and reports nothing once the run is over.
  std::weak_ptr<const rt::mpsc::Sender<AgentEvent>> run_events;
  // The gates of the run that made the call (its hooks, recent calls and session), which a
  // batch passes each of its invocations through. Null: no run's gates apply.
  std::shared_ptr<const ToolCallGate> call_gate;
  // The token of the run that made the call; tools that run sub-agents hand it down.
  std::optional<rt::CancellationToken> cancel;

  // The workspace made canonical when the file system can, else taken as given.
  static ToolContext create(std::string_view workspace);

  // The canonical workspace: the one `create` found while `workspace` still names it, so that
  // a call costs no walk of its components; else made canonical now.
  std::filesystem::path canonical_workspace(std::error_code& ec) const;

  // Joins `path` to the workspace (an absolute path stands alone), makes it canonical (so it
  // must exist) and accepts it only inside the workspace. Errors: "Failed to resolve path: {}",
  // "Path escapes workspace: {}". Synchronous file-system queries.
  Result<std::filesystem::path, std::string> resolve_path(std::string_view path) const;

 private:
  // What `create` made canonical; empty when it could not.
  std::filesystem::path canonical_at_create_;
};

// One tool. Implementations are shared and stateless or hold shared session services.
class Tool {
 public:
  virtual ~Tool() = default;
  virtual std::string name() const = 0;
  virtual std::string description() const = 0;
  // A new JSON schema of the arguments object on every call.
  virtual json::Value parameters() const = 0;
  // `args` and `ctx` are borrowed: the caller keeps both alive until the task completes, and
  // may drop the task before then to abandon the call.
  virtual rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                            const ToolContext& ctx) const = 0;

  ToolDefinition definition() const { return {name(), description(), parameters()}; }
  // The definition made once for the process, for a tool whose definition is the same for every
  // instance: the lists built per session then build and copy no schema. Null (the default)
  // when it depends on the instance.
  virtual const ToolDefinition* fixed_definition() const { return nullptr; }
  // Whether a call may send lines on the context's `output_sender`, itself or through the tools
  // it runs with the call's context. Only such a call gets a sender and a forwarder of its
  // lines to the run's events.
  virtual bool sends_output() const { return false; }
};

// The `fixed_definition` of a tool type whose definition is the same for every instance: made
// from the first instance asked, once per type.
template <class T>
const ToolDefinition* kept_definition(const T& tool) {
  static const ToolDefinition kept = tool.definition();
  return &kept;
}

using ToolHandle = std::shared_ptr<const Tool>;

// The system's text for a path that holds a NUL byte.
inline constexpr std::string_view kNulInPathMessage = "file name contained an unexpected NUL byte";

// When a path-taking tool's path text holds a NUL byte ("file_path" of read, write, edit and
// patch; "path" of ls, grep and glob; glob's "pattern" and grep's "glob"), the invalid-path
// text that tool answers: such a path is refused whole, before any rule is matched, and never
// cut short at the NUL. Nothing for every other call. `workspace` is the call's workspace.
std::optional<std::string> nul_path_refusal(std::string_view tool, const json::Value& args,
                                            const std::filesystem::path& workspace);

// True when `inner` begins, component by component, with `base` (both already canonical).
bool path_starts_with(const std::filesystem::path& inner, const std::filesystem::path& base);

}  // namespace ovrin::code
