// The "web_search" tool: one meta-search per call over the engines the model names (or the
// configured defaults), the merged hits as numbered text or as JSON, then the engines' errors.
// Nothing survives a call, engine health included. Calls may run at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"
#include "search/engine.hpp"

namespace ovrin::code {

// Makes the engine of one identifier ("ddg", "brave", "sogou", "360", "so360", "wiki"); none
// for another identifier, an error when the engine cannot be built.
using SearchEngineFactory =
    std::function<std::optional<Result<search::EngineHandle, std::string>>(std::string_view id)>;

// The engines' own constructors, each with a client of its own.
SearchEngineFactory real_search_engines();

class WebSearchTool final : public Tool {
 public:
  explicit WebSearchTool(SearchEngineFactory engines = real_search_engines());

  std::string name() const override;
  std::string description() const override;
  json::Value parameters() const override;
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                    const ToolContext& ctx) const override;

 private:
  SearchEngineFactory engines_;
};

// Whether a proxy text reads as an optional "socks5://", "https://" or "http://" prefix, a
// host, ':' and a port of at most 65535 (digits with an optional leading '+').
bool is_proxy_address(std::string_view text);

}  // namespace ovrin::code
