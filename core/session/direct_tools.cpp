/*
 * Lets the host call a session's tools directly, without the model. Each named helper wraps its
 * one argument into a JSON object and goes through run, which picks the tool context, calls the
 * executor and masks both the output and any error text through the optional security provider.
 * Glob output is split into lines by non_empty_lines.
 */
#include "core/session/direct_tools.hpp"

#include <utility>

namespace ovrin::code {

namespace {

// Builds the single-key argument object, for example {"pattern": "*.cpp"}.
json::Value one_argument(std::string_view key, std::string value) {
  json::Value args = json::Value::object();
  args.insert(std::string(key), json::Value(std::move(value)));
  return args;
}

}  // namespace

// Traced example: "a\r\n\nb" gives ["a", "b"]. The empty middle line is dropped, and the CR before
// the first LF is cut.
std::vector<std::string> non_empty_lines(std::string_view text) {
  std::vector<std::string> out;
  while (!text.empty()) {
    const std::size_t lf = text.find('\n');
    std::string_view line = text.substr(0, lf);
    // A CR is removed only when an LF follows, so a final unterminated "x\r" stays as "x\r".
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (!line.empty()) out.emplace_back(line);
    if (lf == std::string_view::npos) break;
    // Removing through the LF means a trailing "\n" leaves empty text and the loop stops without
    // adding an empty line.
    text.remove_prefix(lf + 1);
  }
  return out;
}

DirectTools::DirectTools(std::shared_ptr<const ToolExecutor> executor,
                         SecurityProviderHandle security)
    : executor_(std::move(executor)), security_(std::move(security)) {}

rt::Task<Result<ToolResult, CodeError>> DirectTools::run(std::string name, json::Value args,
                                                         std::optional<ToolContext> context) const {
  // The registry's context is copied now, so a later change to it affects later calls only.
  const ToolContext ctx = context ? std::move(*context) : executor_->registry()->context();
  // `args` is passed as a named value rather than moved.
  Result<ToolResult, GeneralError> result =
      co_await executor_->execute_with_context(std::move(name), args, ctx);
  if (!result) {
    // Every executor failure becomes an Internal CodeError, masked first when a security provider
    // is set.
    GeneralError error = std::move(result).error();
    // An error text can quote arguments and paths, so it is masked like an output.
    if (security_) error = GeneralError(security_->sanitize_output(error.long_form()));
    co_return unexpected(CodeError::internal(std::move(error)));
  }
  // A tool's failure is not an error here, so its output is masked and returned just like a
  // success.
  if (security_) result->output = security_->sanitize_output(result->output);
  co_return std::move(*result);
}

rt::Task<Result<std::string, CodeError>> DirectTools::read_file(std::string path) const {
  json::Value args = one_argument("file_path", std::move(path));
  Result<ToolResult, CodeError> r = co_await run("read", std::move(args), std::nullopt);
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::move(r->output);
}

rt::Task<Result<std::vector<std::string>, CodeError>> DirectTools::glob(std::string pattern) const {
  json::Value args = one_argument("pattern", std::move(pattern));
  Result<ToolResult, CodeError> r = co_await run("glob", std::move(args), std::nullopt);
  if (!r) co_return unexpected(std::move(r).error());
  co_return non_empty_lines(r->output);
}

rt::Task<Result<std::string, CodeError>> DirectTools::grep(std::string pattern) const {
  json::Value args = one_argument("pattern", std::move(pattern));
  Result<ToolResult, CodeError> r = co_await run("grep", std::move(args), std::nullopt);
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::move(r->output);
}

rt::Task<Result<DirectToolResult, CodeError>> DirectTools::tool(std::string name,
                                                                json::Value args) const {
  // `name` is copied into run rather than moved, because it is still needed for the result.
  Result<ToolResult, CodeError> r = co_await run(name, std::move(args), std::nullopt);
  if (!r) co_return unexpected(std::move(r).error());
  // exit_code is carried over from the tool's result unchanged.
  co_return DirectToolResult{std::move(name), std::move(r->output), r->exit_code};
}

rt::Task<Result<std::string, CodeError>> DirectTools::bash(std::string command,
                                                           ToolContext context) const {
  json::Value args = one_argument("command", std::move(command));
  // Unlike the other helpers, bash runs in the context the caller supplies, not in a copy of the
  // registry's context.
  Result<ToolResult, CodeError> r = co_await run("bash", std::move(args), std::move(context));
  if (!r) co_return unexpected(std::move(r).error());
  co_return std::move(r->output);
}

}  // namespace ovrin::code
