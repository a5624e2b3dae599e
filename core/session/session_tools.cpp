// The session's direct tool calls: the host runs one tool itself, through the same executor
// front (guard, workspace boundary) and output masking as a model's call.
#include <utility>

#include "core/session/session.hpp"

namespace ovrin::code {

DirectTools Session::direct_tools() const {
  return DirectTools(tool_executor_, config_.security_provider);
}

rt::Task<Result<std::string, CodeError>> Session::read_file(std::string path) const {
  const DirectTools tools = direct_tools();
  co_return co_await tools.read_file(std::move(path));
}

rt::Task<Result<std::string, CodeError>> Session::bash(std::string command) const {
  const DirectTools tools = direct_tools();
  co_return co_await tools.bash(std::move(command), tool_context_);
}

rt::Task<Result<std::vector<std::string>, CodeError>> Session::glob(std::string pattern) const {
  const DirectTools tools = direct_tools();
  co_return co_await tools.glob(std::move(pattern));
}

rt::Task<Result<std::string, CodeError>> Session::grep(std::string pattern) const {
  const DirectTools tools = direct_tools();
  co_return co_await tools.grep(std::move(pattern));
}

rt::Task<Result<DirectToolResult, CodeError>> Session::tool(std::string name,
                                                           json::Value args) const {
  const DirectTools tools = direct_tools();
  co_return co_await tools.tool(std::move(name), std::move(args));
}

}  // namespace ovrin::code
