/*
 * Builds and formats two error types. GeneralError is a message with an optional chain of causes
 * and an optional IO or JSON source; context() wraps an error as the cause of a new message, and
 * long_form and debug walk that chain. CodeError carries a kind plus either a text, a tool name
 * and text, or a stored IO, JSON or GeneralError source, and to_string and debug choose their form
 * by kind. to_general_error converts back, context_msg returns plain texts for wrapping, and
 * fixed_error returns ready GeneralErrors with fixed wording.
 */
#include "core/records/error.hpp"

#include <fmt/format.h>

#include "platform/text/quote.hpp"
#include "platform/text/utf8.hpp"

namespace ovrin::code {

// --- GeneralError ---

GeneralError::GeneralError(std::string message, GeneralError cause)
    : message_(std::move(message)),
      cause_(std::make_shared<const GeneralError>(std::move(cause))) {}

// The message is copied from the IO error, which is also kept as the source, so two errors with
// the same text but different IO sources compare unequal.
GeneralError GeneralError::from_io(IoError e) {
  GeneralError g(e.message());
  g.source_ = std::move(e);
  return g;
}

GeneralError GeneralError::from_json(json::Error e) {
  GeneralError g(e.to_string());
  g.source_ = std::move(e);
  return g;
}

// Joins the messages down the cause chain with ": ". An error load whose cause is read, whose
// cause is denied, gives load: read: denied. Sources are not included.
std::string GeneralError::long_form() const {
  std::string out = message_;
  for (const GeneralError* c = cause(); c != nullptr; c = c->cause()) {
    out += ": ";
    out += c->message_;
  }
  return out;
}

// The const& form copies this error into the new cause, while the && form below moves it, so
// chaining from a temporary avoids a copy. The cause is held through a shared pointer to const
// made in the constructor.
GeneralError GeneralError::context(std::string context) const& {
  return GeneralError(std::move(context), *this);
}

GeneralError GeneralError::context(std::string context) && {
  return GeneralError(std::move(context), std::move(*this));
}

// Nests each cause in Some(...) recursively, ending in cause: None; the source is not shown.
std::string GeneralError::debug() const {
  std::string out = "GeneralError { message: ";
  text::append_debug_quoted(out, message_);
  out += ", cause: ";
  if (cause_) {
    out += "Some(" + cause_->debug() + ")";
  } else {
    out += "None";
  }
  out += " }";
  return out;
}

// Two errors are equal only if message, source and the whole cause chain match; a present cause
// never equals an absent one.
bool GeneralError::operator==(const GeneralError& other) const {
  if (message_ != other.message_ || source_ != other.source_) return false;
  if (!cause_ || !other.cause_) return !cause_ && !other.cause_;
  return *cause_ == *other.cause_;
}

// --- CodeError ---

CodeError CodeError::tool(std::string tool, std::string message) {
  CodeError e(Kind::Tool, std::move(message));
  e.tool_ = std::move(tool);
  return e;
}

// Io, Serialization and Internal keep an empty text, and to_string and debug build their words
// from the stored source, so these kinds must come from the matching factory.
CodeError CodeError::io(IoError err) {
  CodeError e(Kind::Io, {});
  e.source_ = std::move(err);
  return e;
}

CodeError CodeError::serialization(json::Error err) {
  CodeError e(Kind::Serialization, {});
  e.source_ = std::move(err);
  return e;
}

CodeError CodeError::internal(GeneralError err) {
  CodeError e(Kind::Internal, {});
  e.source_ = std::move(err);
  return e;
}

// The return after the switch covers a value that is none of the listed enumerators.
std::string_view kind_name(CodeError::Kind kind) {
  using K = CodeError::Kind;
  switch (kind) {
    case K::Config: return "Config";
    case K::Llm: return "Llm";
    case K::Tool: return "Tool";
    case K::Session: return "Session";
    case K::Security: return "Security";
    case K::Context: return "Context";
    case K::Mcp: return "Mcp";
    case K::Queue: return "Queue";
    case K::Io: return "Io";
    case K::Serialization: return "Serialization";
    case K::Internal: return "Internal";
  }
  return "Internal";
}

std::string CodeError::to_string() const {
  switch (kind_) {
    case Kind::Config: return "Config error: " + text_;
    case Kind::Llm: return "LLM error: " + text_;
    // The tool name goes between the prefix and the message: tool bash with message timed out
    // gives Tool error: bash: timed out.
    case Kind::Tool: return "Tool error: " + tool_ + ": " + text_;
    case Kind::Session: return "Session error: " + text_;
    case Kind::Security: return "Security error: " + text_;
    case Kind::Context: return "Context error: " + text_;
    case Kind::Mcp: return "MCP error: " + text_;
    case Kind::Queue: return "Queue error: " + text_;
    case Kind::Io: return "IO error: " + io_error()->message();
    case Kind::Serialization: return "Serialization error: " + json_error()->to_string();
    // Internal has no prefix and gives the whole cause chain through long_form.
    case Kind::Internal: return internal_error()->long_form();
  }
  return {};
}

std::string CodeError::debug() const {
  std::string out(kind_name(kind_));
  switch (kind_) {
    case Kind::Tool:
      out += " { tool: ";
      text::append_debug_quoted(out, tool_);
      out += ", message: ";
      text::append_debug_quoted(out, text_);
      out += " }";
      return out;
    case Kind::Io: {
      const IoError& e = *io_error();
      // The debug text describes the OS code with os_error_description rather than using the
      // stored message; doubled braces print as literal braces in fmt.
      out += fmt::format("(Os {{ code: {}, message: {} }})", e.code,
                         text::debug_quoted(os_error_description(e.code)));
      return out;
    }
    case Kind::Serialization: {
      const json::Error& e = *json_error();
      out += "(Error(" + text::debug_quoted(e.message);
      // A line of 0 marks an error without a position, so line and column are left out; otherwise
      // the text reads like Serialization(Error("eof", line: 3, column: 5)).
      if (e.line != 0) out += fmt::format(", line: {}, column: {}", e.line, e.column);
      out += "))";
      return out;
    }
    case Kind::Internal:
      out += "(" + internal_error()->debug() + ")";
      return out;
    case Kind::Config:
    case Kind::Llm:
    case Kind::Session:
    case Kind::Security:
    case Kind::Context:
    case Kind::Mcp:
    case Kind::Queue:
      // Kinds that hold only text show it quoted in parentheses, as in Llm("rate limited").
      out += "(" + text::debug_quoted(text_) + ")";
      return out;
  }
  return out;
}

// An Internal error is handed back with its cause chain intact; any other kind becomes a
// cause-less GeneralError of its to_string text.
GeneralError to_general_error(const CodeError& e) {
  if (const GeneralError* g = e.internal_error()) return *g;
  return GeneralError(e.to_string());
}

std::string display_path(const std::filesystem::path& p) {
  // The native path is decoded as UTF-8, with invalid bytes replaced instead of failing, so any
  // path can appear in a message.
  return text::decode_utf8_lossy(p.native());
}

// --- Context messages ---

namespace context_msg {

namespace {
// Both helpers only add a prefix: paths go through display_path, and other texts are appended as
// they are.
std::string with_path(std::string_view prefix, const std::filesystem::path& p) {
  std::string out(prefix);
  out += display_path(p);
  return out;
}
std::string with_text(std::string_view prefix, std::string_view s) {
  std::string out(prefix);
  out += s;
  return out;
}
}  // namespace

std::string read_session_directory(const std::filesystem::path& dir) {
  return with_path("Failed to read session directory: ", dir);
}
std::string create_session_directory(const std::filesystem::path& dir) {
  return with_path("Failed to create session directory: ", dir);
}
std::string store_directory_not_writable(const std::filesystem::path& dir) {
  return with_path("Store directory not writable: ", dir);
}
std::string serialize_session(std::string_view session_id) {
  return with_text("Failed to serialize session: ", session_id);
}
std::string create_temp_file(const std::filesystem::path& path) {
  return with_path("Failed to create temp file: ", path);
}
std::string write_session_data(std::string_view session_id) {
  return with_text("Failed to write session data: ", session_id);
}
std::string sync_session_file(std::string_view session_id) {
  return with_text("Failed to sync session file: ", session_id);
}
std::string rename_session_file(std::string_view session_id) {
  return with_text("Failed to rename session file: ", session_id);
}
std::string read_session_file(const std::filesystem::path& path) {
  return with_path("Failed to read session file: ", path);
}
std::string parse_session_file(const std::filesystem::path& path) {
  return with_path("Failed to parse session file: ", path);
}
std::string delete_session_file(const std::filesystem::path& path) {
  return with_path("Failed to delete session file: ", path);
}
std::string create_memory_directory(const std::filesystem::path& dir) {
  return with_path("Failed to create memory directory: ", dir);
}
std::string read_memory_index(const std::filesystem::path& path) {
  return with_path("Failed to read memory index: ", path);
}
std::string read_directory(const std::filesystem::path& dir) {
  return with_path("Failed to read directory: ", dir);
}

// Each argument is quoted with escapes, and the list follows the command in brackets: command srv
// with args a and b gives Failed to spawn MCP server: srv ["a", "b"].
std::string spawn_mcp_server(std::string_view command, std::span<const std::string> args) {
  std::string out = with_text("Failed to spawn MCP server: ", command);
  out += " [";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    text::append_debug_quoted(out, args[i]);
  }
  out += "]";
  return out;
}
// The URL sits inside the sentence here, whereas send_request below puts it at the end after a
// prefix.
std::string http_request(std::string_view url) {
  return fmt::format("HTTP request to {} failed", url);
}
std::string http_notification(std::string_view url) {
  return fmt::format("HTTP notification to {} failed", url);
}
std::string streamable_http_post(std::string_view url) {
  return fmt::format("Streamable HTTP POST to {} failed", url);
}
std::string streamable_http_notification(std::string_view url) {
  return fmt::format("Streamable HTTP notification to {} failed", url);
}
std::string oauth_token_request(std::string_view token_url) {
  return fmt::format("OAuth token request to {} failed", token_url);
}
std::string parse_oauth_token_response() { return "Failed to parse OAuth token response"; }

std::string send_request(std::string_view url) {
  return with_text("Failed to send request to ", url);
}
std::string send_streaming_request(std::string_view url) {
  return with_text("Failed to send streaming request to ", url);
}

std::string open_zip_container(const std::filesystem::path& path) {
  return with_path("failed to open zip container ", path);
}
std::string read_zip_container(const std::filesystem::path& path) {
  return with_path("failed to read zip container ", path);
}
std::string zip_entry_not_found(std::string_view entry) {
  return with_text("zip entry not found: ", entry);
}
std::string read_zip_entry(std::string_view entry) {
  return with_text("failed to read zip entry: ", entry);
}
std::string parse_docx_xml() { return "failed to parse docx xml"; }
std::string parse_xlsx_shared_strings() { return "failed to parse xlsx sharedStrings.xml"; }
std::string parse_worksheet_xml() { return "failed to parse worksheet xml"; }
std::string parse_odf_content_xml() { return "failed to parse odf content xml"; }
std::string read_xml_file(const std::filesystem::path& path) {
  return with_path("failed to read XML file ", path);
}
std::string read_rtf_file(const std::filesystem::path& path) {
  return with_path("failed to read RTF file ", path);
}
std::string read_eml_file(const std::filesystem::path& path) {
  return with_path("failed to read EML file ", path);
}
std::string read_html_file(const std::filesystem::path& path) {
  return with_path("failed to read HTML file ", path);
}
std::string extract_pdf_text(const std::filesystem::path& path) {
  return with_path("failed to extract text from PDF ", path);
}

}  // namespace context_msg

// --- Fixed errors ---

namespace fixed_error {

// Each builder returns a GeneralError with a fixed sentence and no cause; passed texts are
// inserted as they are, without quoting.
GeneralError step_not_found_in_plan(std::string_view step_id) {
  return GeneralError(fmt::format("step '{}' not found in plan", step_id));
}
GeneralError queue_result_missing_output(std::string_view tool) {
  return GeneralError(fmt::format("Queue result missing 'output' field for tool '{}'", tool));
}
GeneralError command_failed(std::string_view failure_short_form) {
  return GeneralError(fmt::format("command failed: {}", failure_short_form));
}
GeneralError task_join_error(std::string_view task_failure) {
  return GeneralError(fmt::format("Task join error: {}", task_failure));
}
GeneralError task_panicked(std::string_view task_failure) {
  return GeneralError(fmt::format("task panicked: {}", task_failure));
}
// The IO error's message is folded into the text and the IoError is not kept as the source, unlike
// from_io, so equality compares only the text.
GeneralError execute_git(const IoError& e) {
  return GeneralError("Failed to execute git: " + e.message());
}
GeneralError spawn_shell(const IoError& e) {
  return GeneralError("Failed to spawn shell: " + e.message());
}
// The workspace path goes through display_path, so a path with bytes that are not valid UTF-8
// still formats.
GeneralError workspace_canonicalize(const std::filesystem::path& workspace, const IoError& e) {
  return GeneralError(
      fmt::format("Workspace boundary check failed: cannot canonicalize workspace '{}': {}",
                  display_path(workspace), e.message()));
}
GeneralError skill_not_found(std::string_view skill) {
  return GeneralError(fmt::format("Skill '{}' not found", skill));
}
GeneralError send_notification() { return GeneralError("Failed to send notification"); }
GeneralError send_request() { return GeneralError("Failed to send request"); }
GeneralError mcp_server_not_found(std::string_view server) {
  return GeneralError(fmt::format("MCP server not found: {}", server));
}
GeneralError mcp_server_not_connected(std::string_view server) {
  return GeneralError(fmt::format("MCP server not connected: {}", server));
}
GeneralError plain_text_read(const std::filesystem::path& path, const IoError& e) {
  return GeneralError(fmt::format("plain-text parser: failed to read {}: {}", display_path(path),
                                  e.message()));
}
GeneralError search_task_failed(std::string_view task_failure) {
  return GeneralError(fmt::format("Search task failed: {}", task_failure));
}
GeneralError file_search_task_failed(std::string_view task_failure) {
  return GeneralError(fmt::format("File search task failed: {}", task_failure));
}
GeneralError sub_agent_not_found(std::string_view sub_agent_id) {
  return GeneralError(fmt::format("SubAgent '{}' not found", sub_agent_id));
}
GeneralError control_signal_channel_closed() {
  return GeneralError("Failed to send control signal: channel closed");
}
GeneralError agent_not_in_registry(std::string_view agent) {
  return GeneralError(fmt::format("agent '{}' not found in registry", agent));
}
GeneralError no_executor_for_lead(std::string_view member_id) {
  return GeneralError(fmt::format("no executor bound for lead member '{}'", member_id));
}
// The whole reply text is placed in the message, with no length limit applied here.
GeneralError lead_response_without_json(std::string_view reply) {
  return GeneralError(fmt::format("lead response contains no JSON object: {}", reply));
}
GeneralError lead_json_parse(std::string_view json_error_text) {
  return GeneralError(fmt::format("failed to parse lead JSON response: {}", json_error_text));
}
GeneralError agent_frontmatter_parse(std::string_view yaml_error_text) {
  return GeneralError(fmt::format("Failed to parse agent frontmatter: {}", yaml_error_text));
}
GeneralError agent_yaml_parse(std::string_view yaml_error_text) {
  return GeneralError(fmt::format("Failed to parse agent YAML: {}", yaml_error_text));
}

}  // namespace fixed_error

}  // namespace ovrin::code
