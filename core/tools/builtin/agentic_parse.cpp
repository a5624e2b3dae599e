/*
 * Implements the agentic_parse tool. execute gathers path, query, strategy and max_chars from the
 * arguments, then from the context's agentic parse config, then from built-in defaults. It
 * resolves the path inside the workspace and hands a self-contained ParseCall to run_parse.
 * run_parse loads the document on the blocking pool: the registered parsers are tried first, then
 * a whole-file UTF-8 read within a size limit. The parse views then produce counts, the strategy,
 * a structural summary and a budgeted model input. Bad arguments and unresolvable paths fail the
 * call, while missing, oversized or unreadable files give an unsuccessful output; a query sends
 * one tool-less request to the model.
 */
#include "core/tools/builtin/agentic_parse.hpp"

#include <fmt/format.h>

#include <system_error>
#include <variant>

#include "core/document_parser/registry.hpp"
#include "core/tools/builtin/agentic_parse_views.hpp"
#include "core/tools/schema.hpp"
#include "platform/fs/read_file.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/text/unicode.hpp"

namespace ovrin::code {

std::string AgenticParseTool::name() const { return "agentic_parse"; }

std::string AgenticParseTool::description() const {
  return "Intelligent document parsing with LLM-enhanced extraction. Supports PDFs, Word docs, "
         "spreadsheets (via registered parsers), Markdown, source code, CSV, and more. "
         "Automatically detects the optimal parse strategy. Provide a `query` to extract "
         "specific information using the LLM.";
}

// Only "path" is required. The strategy enum lists the names parse_strategy recognises, but
// execute also accepts them in any case and maps any other string to auto.
json::Value AgenticParseTool::parameters() const {
  json::Value strategy = schema_property("string", "Optional. Parse strategy. Default: auto.");
  strategy.insert("enum",
                  json::Value::array({"auto", "structured", "narrative", "tabular", "code"}));
  return tool_schema(
      {{"path", schema_property("string",
                                "Required. Path to the file to parse, relative to the workspace "
                                "or absolute. Always provide this exact field name: 'path'.")},
       {"query", schema_property("string",
                                 "Optional. Extraction goal or question, for example 'What are "
                                 "the key findings?'. Triggers LLM-enhanced extraction.")},
       {"strategy", std::move(strategy)},
       {"max_chars", schema_property("integer",
                                     "Optional. Maximum characters of document content sent to "
                                     "the LLM. Default: 8000.")}},
      {"path"},
      {json::Value::object({{"path", "README.md"}}),
       json::Value::object({{"path", "report.pdf"},
                            {"query", "What are the key findings?"},
                            {"strategy", "narrative"},
                            {"max_chars", 6000}})});
}

namespace {

// Used only when neither the arguments nor the session's agentic parse config supply max_chars; it
// matches the default stated in the schema.
constexpr uint64_t kDefaultMaxChars = 8000;

// What the blocking part yields: the document, or the unsuccessful output's text.
using Loaded = std::variant<ParsedDocument, std::string>;

// Runs on a blocking thread. If a registry is present and one of its parsers returns a document,
// that document wins; otherwise the file is read directly, with fallback_limit given in bytes.
Loaded load_document(const std::filesystem::path& path, const DocumentParserRegistryHandle& parsers,
                     uint64_t fallback_limit) {
  if (parsers) {
    if (std::optional<ParsedDocument> doc = parsers->parse(path)) return std::move(*doc);
  }
  const std::string shown = display_path(path);
  std::error_code ec;
  // If size lookup fails, for example on a directory, the limit check is skipped and the read
  // below produces the "Cannot read" text instead.
  uintmax_t size = std::filesystem::file_size(path, ec);
  // The fallback read holds the whole file: only files within the parser limit are read.
  if (!ec && size > fallback_limit) {
    // With a limit of 0 bytes, a 5-byte file yields "(5 bytes, limit 0 bytes)".
    return fmt::format("File too large: `{}` ({} bytes, limit {} bytes)", shown, size,
                       fallback_limit);
  }
  // Any read failure gets the binary-file message, whatever its cause.
  Result<std::string, std::string> text = fs::read_utf8_file(path);
  if (!text) {
    return fmt::format(
        "Cannot read `{}` — it appears to be a binary file with no registered parser. Register a "
        "DocumentParser for this format via SessionOptions.",
        shown);
  }
  // The whole text becomes one block, which the summaries later render as "Raw Content".
  return ParsedDocument::single_text_block(std::move(*text));
}

// Builds the JSON form of the parser config for the output metadata, or null when the config is
// unset. Unlike describe_parser_config, it includes the OCR prompt.
json::Value parser_config_value(const std::optional<DefaultParserConfig>& config) {
  if (!config) return nullptr;
  json::Value ocr = nullptr;
  if (config->ocr) {
    const DefaultParserOcrConfig& o = *config->ocr;
    ocr = json::Value::object({{"enabled", o.enabled},
                               {"model", o.model ? json::Value(*o.model) : json::Value(nullptr)},
                               {"prompt", o.prompt ? json::Value(*o.prompt) : json::Value(nullptr)},
                               {"max_images", o.max_images},
                               {"dpi", o.dpi}});
  }
  return json::Value::object({{"enabled", config->enabled},
                              {"max_file_size_mb", config->max_file_size_mb},
                              {"ocr", std::move(ocr)}});
}

// Everything run_parse needs, passed by value so the coroutine frame owns it across suspensions
// rather than referring to execute's arguments or context.
struct ParseCall {
  std::filesystem::path resolved;
  std::optional<std::string> query;
  ParseStrategy requested;
  uint64_t max_chars;
  std::optional<DefaultParserConfig> parser_config;
  DocumentParserRegistryHandle parsers;
  LlmClientHandle llm;
};

rt::Task<Result<ToolOutput, GeneralError>> run_parse(ParseCall call) {
  const std::string shown = display_path(call.resolved);
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(call.resolved, ec);
  // A missing file is reported as an unsuccessful output, not as an error.
  if (ec || st.type() == std::filesystem::file_type::not_found) co_return ToolOutput::failure(fmt::format("File not found: {}", shown));

  // The fallback size limit comes from the session's parser config, or from a default-constructed
  // config's limit when none is set.
  const uint64_t limit = call.parser_config ? call.parser_config->max_file_size_bytes()
                                            : DefaultParserConfig{}.max_file_size_bytes();
  // The captures are copies because the job runs on another thread.
  auto job = [path = call.resolved, parsers = call.parsers, limit] {
    return load_document(path, parsers, limit);
  };
  auto loaded = co_await rt::spawn_blocking(std::move(job));
  // Only a failure of the blocking job itself becomes an error; a refusal string from
  // load_document becomes an unsuccessful output below.
  if (!loaded) co_return unexpected(GeneralError(loaded.error().message()));
  if (std::string* refusal = std::get_if<std::string>(&*loaded)) {
    co_return ToolOutput::failure(std::move(*refusal));
  }
  const ParsedDocument& doc = std::get<ParsedDocument>(*loaded);

  // The joined text drives the line and word counts and auto detection, while the non-empty count
  // looks at each block's trimmed content.
  const std::string text = doc.to_text();
  const uint64_t lines = text_lines(text).size();
  const uint64_t words = text::split_whitespace(text).size();
  uint64_t non_empty = 0;
  for (const DocumentBlock& b : doc.blocks) {
    if (!text::trim(b.content).empty()) ++non_empty;
  }
  const std::string parser_text = describe_parser_config(call.parser_config);
  // Auto is resolved from the path and text; an explicit strategy is used even if it does not
  // match the file type.
  const ParseStrategy strategy = call.requested == ParseStrategy::Auto
                                     ? detect_strategy(call.resolved.native(), text)
                                     : call.requested;
  const std::string_view strategy_name = parse_strategy_name(strategy);
  const std::string summary = structural_summary(doc, strategy);
  // The input is rendered even without a query, so the metadata always reports truncation and the
  // number of included blocks.
  const LlmInput input = render_llm_input(doc, call.max_chars);

  std::string answer;
  if (call.query) {
    // The note tells the model the document was cut, using the budget and the count of whole
    // blocks sent.
    std::string note = input.truncated ? fmt::format(
                                             "\nLLM input was truncated to {} chars across {} "
                                             "block(s).",
                                             call.max_chars, input.blocks_included)
                                       : std::string();
    std::string user = fmt::format(
        "Document: `{}`\nParse strategy: {}\n\n--- DOCUMENT ---\n{}\n--- END DOCUMENT ---{}\n\n"
        "Query: {}",
        shown, strategy_name, input.text, note, *call.query);
    const std::vector<Message> messages = {Message::user(user)};
    const std::vector<ToolDefinition> no_tools;
    Result<LlmResponse, GeneralError> reply =
        co_await call.llm->complete(messages, std::string(kDocumentAnalysisPrompt), no_tools);
    // A model failure is folded into the answer text; the tool output itself still succeeds.
    answer = reply ? reply->message.text()
                   : fmt::format("[LLM extraction failed: {}]", reply.error().message());
  }

  std::string content = fmt::format(
      "# Agentic Parse: `{}`\n\n- **Strategy**: `{}`\n- **Default Parser**: `{}`\n- **Blocks**: {} "
      "(non-empty: {})\n- **Lines**: {}\n- **Words**: {}\n",
      shown, strategy_name, parser_text, doc.blocks.size(), non_empty, lines, words);
  content += summary;
  if (call.query) {
    content += "\n## Query Answer\n\n";
    content += answer;
    content += "\n";
  }
  // "llm_used" is true whenever a query string was given, even an empty one or one whose request
  // failed.
  json::Value meta = json::Value::object({{"file", shown},
                                          {"strategy", strategy_name},
                                          {"default_parser", parser_config_value(call.parser_config)},
                                          {"blocks", static_cast<uint64_t>(doc.blocks.size())},
                                          {"non_empty_blocks", non_empty},
                                          {"lines", lines},
                                          {"words", words},
                                          {"llm_used", call.query.has_value()},
                                          {"llm_input_truncated", input.truncated},
                                          {"llm_blocks_included", input.blocks_included}});
  co_return ToolOutput::ok(std::move(content)).with_metadata(std::move(meta));
}

}  // namespace

// Checks path first, then reads the optional fields, and resolves the path last, so a non-text
// path fails before anything else is considered.
rt::Task<Result<ToolOutput, GeneralError>> AgenticParseTool::execute(const json::Value& args,
                                                                    const ToolContext& ctx) const {
  const json::Value* path = args.get("path");
  if (path == nullptr || !path->is_string()) {
    co_return unexpected(GeneralError("path parameter is required"));
  }
  ParseCall call;
  // A non-string query is ignored; an empty string still counts as a query and calls the model.
  if (const json::Value* q = args.get("query"); q != nullptr && q->is_string()) {
    call.query = q->as_string();
  }
  if (const json::Value* s = args.get("strategy"); s != nullptr && s->is_string()) {
    // Matching is case-insensitive, and any unrecognised name becomes Auto; the config's default
    // is applied only when the argument is absent or not a string.
    call.requested = parse_strategy(s->as_string());
  } else {
    call.requested = ctx.agentic_parse_config
                         ? parse_strategy(ctx.agentic_parse_config->default_strategy)
                         : ParseStrategy::Auto;
  }
  std::optional<uint64_t> max_chars;
  if (const json::Value* m = args.get("max_chars")) max_chars = m->get_u64();
  // An explicit 0 is kept, and render_llm_input then sends no document text at all.
  call.max_chars = max_chars ? *max_chars
                             : (ctx.agentic_parse_config ? ctx.agentic_parse_config->max_chars
                                                         : kDefaultMaxChars);
  Result<std::filesystem::path, std::string> resolved = ctx.resolve_path(path->as_string());
  // Escaping the workspace or a path that cannot be resolved fails the call with the resolver's
  // message.
  if (!resolved) co_return unexpected(GeneralError(std::move(resolved).error()));
  call.resolved = std::move(*resolved);
  call.parser_config = ctx.default_parser_config;
  call.parsers = ctx.document_parsers;
  call.llm = llm_;
  co_return co_await run_parse(std::move(call));
}

}  // namespace ovrin::code
