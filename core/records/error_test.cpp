/*
 * Checks the core's error values against the exact texts users and logs see: each CodeError kind's
 * display and debug forms, the reach of its payloads, GeneralError's short and long forms and
 * cause chain, with_context's lazy wrapping of failures, and the texts of every context message
 * and fixed error. Three shared helpers supply real lower-level errors: json_error gets a genuine
 * json::Error from a failed decode, kNotFound is an ENOENT IoError, and session_file_error builds
 * the two-level chain that both CodeError tests reuse. The tests share no mutable state and need
 * no order.
 */
#include "core/records/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/json/codec.hpp"

namespace ovrin::code {
namespace {

using namespace std::chrono_literals;

json::Error json_error(std::string_view text) {
  auto r = json::from_str<std::vector<std::string>>(text);
  EXPECT_FALSE(r);
  return r.error();
}

// The expected display texts show no path, only "No such file or directory (os error 2)", so the
// path in a message comes only from the context message wrapped around this error.
const IoError kNotFound = IoError::from_code(ENOENT, "/tmp/s/a.json");

// An outer context message over a from_io leaf. The leaf's message is the I/O error's own text,
// and the leaf still holds the IoError, which PayloadsStayReachable queries through the chain.
GeneralError session_file_error() {
  return GeneralError::from_io(kNotFound).context(context_msg::read_session_file("/tmp/s/a.json"));
}

// Covers every Kind, with Internal twice: once with a cause and once alone. Display texts keep
// quotes and the newline as they are, while debug forms escape them. An empty message still gets
// its prefix ("Config error: "). Display prefixes are spelled LLM, MCP and IO, but debug names are
// Llm, Mcp and Io.
TEST(CodeError, DisplayAndDebugForms) {
  struct Case {
    CodeError error;
    std::string display;
    std::string debug;
  };
  // Internal has no display prefix: its text is the general error's long form, e.g. the context
  // message, ": ", then the leaf's I/O text.
  const Case cases[] = {
      {CodeError::config(""), "Config error: ", R"(Config(""))"},
      {CodeError::llm("rate \"limited\""), "LLM error: rate \"limited\"",
       R"(Llm("rate \"limited\""))"},
      {CodeError::tool("bash", "exit 1\n"), "Tool error: bash: exit 1\n",
       R"(Tool { tool: "bash", message: "exit 1\n" })"},
      {CodeError::session("s"), "Session error: s", R"(Session("s"))"},
      {CodeError::security("denied"), "Security error: denied", R"(Security("denied"))"},
      {CodeError::context("too long"), "Context error: too long", R"(Context("too long"))"},
      {CodeError::mcp("m"), "MCP error: m", R"(Mcp("m"))"},
      {CodeError::queue("q"), "Queue error: q", R"(Queue("q"))"},
      {CodeError::io(kNotFound), "IO error: No such file or directory (os error 2)",
       R"(Io(Os { code: 2, message: "No such file or directory" }))"},
      {CodeError::serialization(json_error("[1]")),
       "Serialization error: invalid type: integer `1`, expected a string at line 1 column 2",
       R"(Serialization(Error("invalid type: integer `1`, expected a string", line: 1, column: 2)))"},
      {CodeError::internal(session_file_error()),
       "Failed to read session file: /tmp/s/a.json: No such file or directory (os error 2)",
       R"(Internal(GeneralError { message: "Failed to read session file: /tmp/s/a.json", )"
       R"x(cause: Some(GeneralError { message: "No such file or directory (os error 2)", )x"
       R"(cause: None }) }))"},
      {CodeError::internal(GeneralError("alone")), "alone",
       R"(Internal(GeneralError { message: "alone", cause: None }))"},
  };
  // Both forms are checked per case, so a wrong escape in debug cannot hide behind a correct
  // display text.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

// The variants keep their structured payloads, not just flattened text.
TEST(CodeError, PayloadsStayReachable) {
  const CodeError tool = CodeError::tool("read", "gone");
  ASSERT_NE(tool.tool_name(), nullptr);
  EXPECT_EQ(*tool.tool_name(), "read");
  EXPECT_EQ(tool.message(), "gone");
  // tool_name() is non-null only for Tool, even though Llm also carries a message.
  EXPECT_EQ(CodeError::llm("x").tool_name(), nullptr);

  const CodeError internal = CodeError::internal(session_file_error());
  ASSERT_NE(internal.internal_error(), nullptr);
  // Internal stores the GeneralError itself, so its whole chain stays reachable down to the
  // IoError at the leaf.
  const GeneralError* cause = internal.internal_error()->cause();
  ASSERT_NE(cause, nullptr);
  ASSERT_NE(cause->io_error(), nullptr);
  EXPECT_TRUE(cause->io_error()->is_not_found());
}

TEST(GeneralError, ShortAndLongForms) {
  const GeneralError leaf("disk full");
  // context() on the two-level error adds a third level on top, giving outer → inner → disk full.
  const GeneralError two = GeneralError("inner", leaf).context("outer");
  EXPECT_EQ(leaf.long_form(), "disk full");
  EXPECT_EQ(two.short_form(), "outer");
  EXPECT_EQ(two.long_form(), "outer: inner: disk full");
  // The chain is kept as errors, not flattened into text.
  ASSERT_NE(two.cause(), nullptr);
  EXPECT_EQ(two.cause()->message(), "inner");
  // Comparing against leaf checks that the innermost cause survived the wrapping.
  EXPECT_EQ(*two.cause()->cause(), leaf);
  // Equality compares the whole chain: the outer levels match here, but the leaf messages differ
  // ("disk" against "disk full"), so the errors are unequal.
  EXPECT_NE(two, GeneralError("outer", GeneralError("inner", GeneralError("disk"))));
  // Messages are kept as they are, colons included.
  EXPECT_EQ(GeneralError("a: b", GeneralError("")).long_form(), "a: b: ");
}

// with_context passes a success through untouched, calls make_message only on failure, and turns
// the error into the cause of the new GeneralError.
TEST(WithContext, WrapsOnlyFailures) {
  // Counts calls to the message factory to prove it stays unbuilt on success.
  int built = 0;
  auto message = [&] {
    ++built;
    return context_msg::read_session_directory("/s");
  };
  Result<int, IoError> ok = 7;
  auto passed = with_context(std::move(ok), message);
  ASSERT_TRUE(passed);
  EXPECT_EQ(*passed, 7);
  EXPECT_EQ(built, 0);

  // The void branch returns an empty success, with no value to move.
  Result<void, IoError> ok_void;
  EXPECT_TRUE(with_context(std::move(ok_void), message));
  EXPECT_EQ(built, 0);

  // An IoError without a path gives "Permission denied (os error 13)", and the context message
  // supplies "/s".
  Result<int, IoError> failed = unexpected(IoError::from_code(EACCES));
  auto wrapped = with_context(std::move(failed), message);
  ASSERT_FALSE(wrapped);
  EXPECT_EQ(built, 1);
  EXPECT_EQ(wrapped.error().long_form(),
            "Failed to read session directory: /s: Permission denied (os error 13)");
  // to_general_error(IoError) goes through from_io, so the cause still holds the IoError and
  // answers is_permission_denied().
  EXPECT_TRUE(wrapped.error().cause()->io_error()->is_permission_denied());

  Result<int, json::Error> bad_json = unexpected(json_error("[true]"));
  auto parsed = with_context(std::move(bad_json), [] {
    return context_msg::parse_session_file("/s/x.json");
  });
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().long_form(),
            "Failed to parse session file: /s/x.json: invalid type: boolean `true`, expected a "
            "string at line 1 column 5");
  EXPECT_NE(parsed.error().cause()->json_error(), nullptr);

  // Wrapping twice keeps both levels; an Internal CodeError joins its own chain.
  Result<void, CodeError> code = unexpected(CodeError::internal(GeneralError("low")));
  // The lambda returns a const char*, which with_context turns into a std::string. Because the
  // Internal CodeError gives back its own GeneralError, the chain reads top → mid → low rather
  // than an "Internal" text leaf.
  auto mid = with_context(std::move(code), [] { return "mid"; });
  auto top = with_context(std::move(mid), [] { return "top"; });
  EXPECT_EQ(top.error().long_form(), "top: mid: low");
  // Every kind other than Internal becomes a leaf holding its display text, prefix included.
  Result<void, CodeError> tool = unexpected(CodeError::tool("t", "m"));
  EXPECT_EQ(with_context(std::move(tool), [] { return "run"; }).error().long_form(),
            "run: Tool error: t: m");
}

// Argument lists are shown as a bracketed list of quoted strings, with inner quotes escaped. An
// empty span gives "[]".
TEST(ContextMessages, Texts) {
  // The second argument holds a space and quotes, to check both the quoting and the escaping in
  // spawn_mcp_server.
  const std::vector<std::string> args{"-y", "srv \"x\""};
  struct Case {
    std::string got;
    std::string want;
  };
  const Case cases[] = {
      {context_msg::read_session_directory("/d"), "Failed to read session directory: /d"},
      {context_msg::create_session_directory("/d"), "Failed to create session directory: /d"},
      {context_msg::store_directory_not_writable("/d"), "Store directory not writable: /d"},
      {context_msg::serialize_session("s1"), "Failed to serialize session: s1"},
      {context_msg::create_temp_file("/d/s1.json.tmp"),
       "Failed to create temp file: /d/s1.json.tmp"},
      {context_msg::write_session_data("s1"), "Failed to write session data: s1"},
      {context_msg::sync_session_file("s1"), "Failed to sync session file: s1"},
      {context_msg::rename_session_file("s1"), "Failed to rename session file: s1"},
      {context_msg::read_session_file("/d/s1.json"), "Failed to read session file: /d/s1.json"},
      {context_msg::parse_session_file("/d/s1.json"), "Failed to parse session file: /d/s1.json"},
      {context_msg::delete_session_file("/d/s1.json"),
       "Failed to delete session file: /d/s1.json"},
      {context_msg::create_memory_directory("/m"), "Failed to create memory directory: /m"},
      {context_msg::read_memory_index("/m/i.json"), "Failed to read memory index: /m/i.json"},
      {context_msg::read_directory("/k"), "Failed to read directory: /k"},
      {context_msg::spawn_mcp_server("npx", args),
       R"(Failed to spawn MCP server: npx ["-y", "srv \"x\""])"},
      {context_msg::spawn_mcp_server("srv", {}), "Failed to spawn MCP server: srv []"},
      {context_msg::http_request("http://h/mcp"), "HTTP request to http://h/mcp failed"},
      {context_msg::http_notification("http://h"), "HTTP notification to http://h failed"},
      {context_msg::streamable_http_post("http://h"), "Streamable HTTP POST to http://h failed"},
      {context_msg::streamable_http_notification("http://h"),
       "Streamable HTTP notification to http://h failed"},
      {context_msg::oauth_token_request("http://t"), "OAuth token request to http://t failed"},
      {context_msg::parse_oauth_token_response(), "Failed to parse OAuth token response"},
      {context_msg::send_request("http://a/v1"), "Failed to send request to http://a/v1"},
      {context_msg::send_streaming_request("http://a/v1"),
       "Failed to send streaming request to http://a/v1"},
      {context_msg::open_zip_container("/f.docx"), "failed to open zip container /f.docx"},
      {context_msg::read_zip_container("/f.docx"), "failed to read zip container /f.docx"},
      {context_msg::zip_entry_not_found("word/document.xml"),
       "zip entry not found: word/document.xml"},
      {context_msg::read_zip_entry("content.xml"), "failed to read zip entry: content.xml"},
      {context_msg::parse_docx_xml(), "failed to parse docx xml"},
      {context_msg::parse_xlsx_shared_strings(), "failed to parse xlsx sharedStrings.xml"},
      {context_msg::parse_worksheet_xml(), "failed to parse worksheet xml"},
      {context_msg::parse_odf_content_xml(), "failed to parse odf content xml"},
      {context_msg::read_xml_file("/a.xml"), "failed to read XML file /a.xml"},
      {context_msg::read_rtf_file("/a.rtf"), "failed to read RTF file /a.rtf"},
      {context_msg::read_eml_file("/a.eml"), "failed to read EML file /a.eml"},
      {context_msg::read_html_file("/a.html"), "failed to read HTML file /a.html"},
      {context_msg::extract_pdf_text("/a.pdf"), "failed to extract text from PDF /a.pdf"},
      // Paths that are not UTF-8 show the replacement character.
      {context_msg::read_session_file(std::filesystem::path("/d/\xff.json")),
       "Failed to read session file: /d/\xEF\xBF\xBD.json"},
  };
  // The byte 0xFF is not valid UTF-8, so display_path replaces it with EF BF BD, the UTF-8
  // encoding of U+FFFD.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// Every fixed error is a single level, so message() and long_form() must be equal. The
// constructors that take an IoError fold its text into the message instead of chaining it as a
// cause.
TEST(FixedErrors, TextsWithoutCause) {
  const IoError missing = IoError::from_code(ENOENT);
  struct Case {
    GeneralError got;
    std::string want;
  };
  const Case cases[] = {
      {fixed_error::step_not_found_in_plan("s3"), "step 's3' not found in plan"},
      {fixed_error::queue_result_missing_output("bash"),
       "Queue result missing 'output' field for tool 'bash'"},
      {fixed_error::command_failed("boom"), "command failed: boom"},
      {fixed_error::task_join_error("task was cancelled"), "Task join error: task was cancelled"},
      {fixed_error::task_panicked("oops"), "task panicked: oops"},
      {fixed_error::execute_git(missing),
       "Failed to execute git: No such file or directory (os error 2)"},
      {fixed_error::spawn_shell(missing),
       "Failed to spawn shell: No such file or directory (os error 2)"},
      {fixed_error::workspace_canonicalize("/w", missing),
       "Workspace boundary check failed: cannot canonicalize workspace '/w': No such file or "
       "directory (os error 2)"},
      {fixed_error::skill_not_found("pdf"), "Skill 'pdf' not found"},
      {fixed_error::send_notification(), "Failed to send notification"},
      {fixed_error::send_request(), "Failed to send request"},
      {fixed_error::mcp_server_not_found("fs"), "MCP server not found: fs"},
      {fixed_error::mcp_server_not_connected("fs"), "MCP server not connected: fs"},
      {fixed_error::plain_text_read("/a.txt", missing),
       "plain-text parser: failed to read /a.txt: No such file or directory (os error 2)"},
      {fixed_error::search_task_failed("panic"), "Search task failed: panic"},
      {fixed_error::file_search_task_failed("panic"), "File search task failed: panic"},
      {fixed_error::sub_agent_not_found("sa-1"), "SubAgent 'sa-1' not found"},
      {fixed_error::control_signal_channel_closed(),
       "Failed to send control signal: channel closed"},
      {fixed_error::agent_not_in_registry("coder"), "agent 'coder' not found in registry"},
      {fixed_error::no_executor_for_lead("lead"), "no executor bound for lead member 'lead'"},
      {fixed_error::lead_response_without_json("no {braces}"),
       "lead response contains no JSON object: no {braces}"},
      {fixed_error::lead_json_parse("EOF while parsing"),
       "failed to parse lead JSON response: EOF while parsing"},
      {fixed_error::agent_frontmatter_parse("bad"), "Failed to parse agent frontmatter: bad"},
      {fixed_error::agent_yaml_parse("bad"), "Failed to parse agent YAML: bad"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got.message(), c.want);
    // Streaming c.want names the failing case, since all rows share this one line.
    EXPECT_EQ(c.got.cause(), nullptr) << c.want;
    EXPECT_EQ(c.got.long_form(), c.want);
  }
}

}  // namespace
}  // namespace ovrin::code
