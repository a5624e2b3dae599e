// Error values of the core: CodeError, whose display texts are what users read; GeneralError, a
// message with a chain of causes that wraps lower-level errors with context; and the context
// and fixed messages used across the core (the lane queue's errors are the lane library's).
// Plain value types; a GeneralError's causes are immutable, so copies may cross threads.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/base/io_error.hpp"
#include "platform/base/result.hpp"
#include "platform/json/error.hpp"

namespace ovrin::code {

// A message with an optional cause. A leaf made from an I/O or JSON error keeps that error, so
// callers can still ask what failed (io_error()->is_not_found()).
class GeneralError {
 public:
  GeneralError() = default;
  explicit GeneralError(std::string message) : message_(std::move(message)) {}
  GeneralError(std::string message, GeneralError cause);

  // Leaves whose message is the lower-level error's own text.
  static GeneralError from_io(IoError e);
  static GeneralError from_json(json::Error e);

  const std::string& message() const { return message_; }
  const GeneralError* cause() const { return cause_.get(); }
  const IoError* io_error() const { return std::get_if<IoError>(&source_); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&source_); }

  // The message alone.
  const std::string& short_form() const { return message_; }
  // The message, then ": " and the message of each cause from the outermost inwards.
  std::string long_form() const;
  // A new error with `context` as its message and this one as its cause.
  GeneralError context(std::string context) const&;
  GeneralError context(std::string context) &&;

  // "GeneralError { message: \"..\", cause: None }", nested for each cause.
  std::string debug() const;

  bool operator==(const GeneralError& other) const;

 private:
  std::string message_;
  std::shared_ptr<const GeneralError> cause_;
  std::variant<std::monostate, IoError, json::Error> source_;
};

// The core's own error. Text variants carry one message; Tool a tool name and a message.
class CodeError {
 public:
  enum class Kind : uint8_t {
    Config,
    Llm,
    Tool,
    Session,
    Security,
    Context,
    Mcp,
    Queue,
    Io,
    Serialization,
    Internal,
  };

  static CodeError config(std::string message) { return {Kind::Config, std::move(message)}; }
  static CodeError llm(std::string message) { return {Kind::Llm, std::move(message)}; }
  static CodeError tool(std::string tool, std::string message);
  static CodeError session(std::string message) { return {Kind::Session, std::move(message)}; }
  static CodeError security(std::string message) { return {Kind::Security, std::move(message)}; }
  static CodeError context(std::string message) { return {Kind::Context, std::move(message)}; }
  static CodeError mcp(std::string message) { return {Kind::Mcp, std::move(message)}; }
  static CodeError queue(std::string message) { return {Kind::Queue, std::move(message)}; }
  static CodeError io(IoError e);
  static CodeError serialization(json::Error e);
  static CodeError internal(GeneralError e);

  Kind kind() const { return kind_; }
  // The payload text of the text variants and the message of Tool; empty for the others.
  const std::string& message() const { return text_; }
  // Set only for the variant of that name.
  const std::string* tool_name() const { return kind_ == Kind::Tool ? &tool_ : nullptr; }
  const IoError* io_error() const { return std::get_if<IoError>(&source_); }
  const json::Error* json_error() const { return std::get_if<json::Error>(&source_); }
  const GeneralError* internal_error() const { return std::get_if<GeneralError>(&source_); }

  // "Config error: ..", "Tool error: <tool>: <message>", "IO error: ..", and for Internal the
  // general error's long form with no prefix.
  std::string to_string() const;
  // Config("..."), Tool { tool: "..", message: ".." }, Internal(GeneralError { .. }), ...
  std::string debug() const;

  bool operator==(const CodeError&) const = default;

 private:
  CodeError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_ = Kind::Internal;
  std::string text_;
  std::string tool_;
  std::variant<std::monostate, IoError, json::Error, GeneralError> source_;
};

std::string_view kind_name(CodeError::Kind kind);

// A CodeError as a cause: Internal gives its general error back, the others their display text.
GeneralError to_general_error(const CodeError& e);
inline GeneralError to_general_error(const GeneralError& e) { return e; }
inline GeneralError to_general_error(GeneralError&& e) { return std::move(e); }
inline GeneralError to_general_error(const IoError& e) { return GeneralError::from_io(e); }
inline GeneralError to_general_error(const json::Error& e) { return GeneralError::from_json(e); }

// Wraps the error of a step with a context message; a successful step's value passes through
// and the message is never built. Other error types join by providing a to_general_error()
// overload beside their own type.
template <class T, class E, class F>
  requires std::invocable<F&>
Result<T, GeneralError> with_context(Result<T, E>&& step, F&& make_message) {
  if (step) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::move(*step);
    }
  }
  return unexpected(GeneralError(std::string(std::invoke(make_message)),
                                 to_general_error(std::move(step).error())));
}

// A path as shown in messages: its text, with bytes that are not UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& p);

// Context messages for wrapping lower-level errors (with_context). Those of the document parser
// begin in lower case, all others with a capital.
namespace context_msg {
// Session and memory stores.
std::string read_session_directory(const std::filesystem::path& dir);
std::string create_session_directory(const std::filesystem::path& dir);
std::string store_directory_not_writable(const std::filesystem::path& dir);
std::string serialize_session(std::string_view session_id);
std::string create_temp_file(const std::filesystem::path& path);
std::string write_session_data(std::string_view session_id);
std::string sync_session_file(std::string_view session_id);
std::string rename_session_file(std::string_view session_id);
std::string read_session_file(const std::filesystem::path& path);
std::string parse_session_file(const std::filesystem::path& path);
std::string delete_session_file(const std::filesystem::path& path);
std::string create_memory_directory(const std::filesystem::path& dir);
std::string read_memory_index(const std::filesystem::path& path);
// Skills.
std::string read_directory(const std::filesystem::path& dir);
// MCP transports and OAuth. The argument list is shown as ["a", "b"].
std::string spawn_mcp_server(std::string_view command, std::span<const std::string> args);
std::string http_request(std::string_view url);
std::string http_notification(std::string_view url);
std::string streamable_http_post(std::string_view url);
std::string streamable_http_notification(std::string_view url);
std::string oauth_token_request(std::string_view token_url);
std::string parse_oauth_token_response();
// Model providers' HTTP layer.
std::string send_request(std::string_view url);
std::string send_streaming_request(std::string_view url);
// Document parser.
std::string open_zip_container(const std::filesystem::path& path);
std::string read_zip_container(const std::filesystem::path& path);
std::string zip_entry_not_found(std::string_view entry);
std::string read_zip_entry(std::string_view entry);
std::string parse_docx_xml();
std::string parse_xlsx_shared_strings();
std::string parse_worksheet_xml();
std::string parse_odf_content_xml();
std::string read_xml_file(const std::filesystem::path& path);
std::string read_rtf_file(const std::filesystem::path& path);
std::string read_eml_file(const std::filesystem::path& path);
std::string read_html_file(const std::filesystem::path& path);
std::string extract_pdf_text(const std::filesystem::path& path);
}  // namespace context_msg

// Errors built directly, without a cause.
namespace fixed_error {
GeneralError step_not_found_in_plan(std::string_view step_id);
GeneralError queue_result_missing_output(std::string_view tool);
GeneralError command_failed(std::string_view failure_short_form);
GeneralError task_join_error(std::string_view task_failure);
GeneralError task_panicked(std::string_view task_failure);
GeneralError execute_git(const IoError& e);
GeneralError spawn_shell(const IoError& e);
GeneralError workspace_canonicalize(const std::filesystem::path& workspace, const IoError& e);
GeneralError skill_not_found(std::string_view skill);
GeneralError send_notification();
GeneralError send_request();
GeneralError mcp_server_not_found(std::string_view server);
GeneralError mcp_server_not_connected(std::string_view server);
GeneralError plain_text_read(const std::filesystem::path& path, const IoError& e);
GeneralError search_task_failed(std::string_view task_failure);
GeneralError file_search_task_failed(std::string_view task_failure);
GeneralError sub_agent_not_found(std::string_view sub_agent_id);
GeneralError control_signal_channel_closed();
GeneralError agent_not_in_registry(std::string_view agent);
GeneralError no_executor_for_lead(std::string_view member_id);
GeneralError lead_response_without_json(std::string_view reply);
GeneralError lead_json_parse(std::string_view json_error_text);
GeneralError agent_frontmatter_parse(std::string_view yaml_error_text);
GeneralError agent_yaml_parse(std::string_view yaml_error_text);
}  // namespace fixed_error

}  // namespace ovrin::code
