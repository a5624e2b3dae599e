// The tool table of one session: tools by name, the reserved built-in names, the session's
// ToolContext, the definitions for the model, and the innermost step of every tool run (look up,
// run, map to a ToolResult, record telemetry). Thread-safe: independent locks, none held while a
// tool runs, so a tool may be replaced while a call of it is still running.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/records/error.hpp"
#include "core/records/tool_definitions.hpp"
#include "core/records/wire_common.hpp"
#include "core/tools/tool.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/log/span.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

namespace detail {
// String hash mixed with a per-table random seed, so walk order is not defined and differs
// between registries (nobody may come to rely on it).
struct SeededStringHash {
  using is_transparent = void;
  uint64_t seed;
  size_t operator()(std::string_view s) const noexcept;
};
struct StringEq {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};
}  // namespace detail

// The definition lists of the registries of one agent: a list equal to one the pool holds is
// replaced by that one, so sessions that offer the same tools hold their schemas once. Its
// registries walk their tables alike (one seed), which makes equal tables give equal lists.
// Thread-safe.
class ToolDefinitionPool {
 public:
  ToolDefinitionPool();

  uint64_t walk_seed() const { return seed_; }
  // The pool's list equal to `list`, else a copy of it, kept as one the next lists are matched
  // with.
  ToolDefinitions share(std::span<const ToolDefinition* const> list);

 private:
  // Lists matched against; the oldest go first beyond this. They are held, not watched: the
  // sessions of an agent often come one after the other, and a list held keeps the entry texts
  // its requests wrote.
  static constexpr std::size_t kKeptLists = 8;
  const uint64_t seed_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const ToolDefinitions::List>> lists_;  // guarded by mu_
};

using ToolDefinitionPoolHandle = std::shared_ptr<ToolDefinitionPool>;

class ToolRegistry {
 public:
  // Empty tables; the context slot holds ToolContext::create(workspace). With a pool, the
  // definition lists are shared through it. With `base`, the table is a layer over that one
  // (the tools shared by the sessions of an agent): its tools and reserved names count here
  // unless this table registers a tool of the same name or removes them, and it is never
  // changed from here.
  explicit ToolRegistry(std::string_view workspace, ToolDefinitionPoolHandle pool = nullptr,
                        std::shared_ptr<const ToolRegistry> base = nullptr);
  static std::shared_ptr<ToolRegistry> create(std::string_view workspace,
                                              ToolDefinitionPoolHandle pool = nullptr,
                                              std::shared_ptr<const ToolRegistry> base = nullptr);

  ToolRegistry(const ToolRegistry&) = delete;
  ToolRegistry& operator=(const ToolRegistry&) = delete;

  // Registers the tool and reserves its name; replaces whatever was registered under it.
  void register_builtin(ToolHandle tool);
  // Registers a non-built-in tool, replacing a non-built-in one of the same name; a built-in
  // name is refused with a warning. ("register" itself is a C++ keyword.)
  void register_tool(ToolHandle tool);
  // Removes every tool whose name begins with `prefix` (byte-wise; "" removes all). Built-in
  // names stay reserved.
  void unregister_by_prefix(std::string_view prefix);

  // The tool of exactly that name, or null. The handle outlives a later removal.
  ToolHandle get(std::string_view name) const;
  // Whether the name is reserved for a built-in tool.
  bool is_builtin(std::string_view name) const;
  // One definition per tool, in the table's (undefined) walk order: the same list until a tool
  // is registered or removed.
  ToolDefinitions definitions() const;
  // A copy of the session context; later setter calls do not change it.
  ToolContext context() const;

  void set_search_config(SearchConfig config);
  void set_agentic_search_config(AgenticSearchConfig config);
  void set_agentic_parse_config(AgenticParseConfig config);
  void set_default_parser_config(DefaultParserConfig config);
  void set_document_parsers(std::shared_ptr<DocumentParserRegistry> parsers);
  void set_sandbox(std::shared_ptr<SandboxHandle> sandbox);

  // Runs the named tool: "Unknown tool: {}" (exit code 1) for a name nobody registered, the
  // tool's error unchanged (no telemetry), else its output as a ToolResult. Telemetry goes to
  // `span`, by default the caller's current span taken at the call (a coroutine has no reliable
  // current span of its own). `args` and `ctx` are borrowed until the task completes.
  rt::Task<Result<ToolResult, GeneralError>> execute_with_context(
      std::string name, const json::Value& args, const ToolContext& ctx,
      log::Span span = log::current_span()) const;

 private:
  template <class F>
  void update_context(F&& change);

  // Drops the kept definition list; called with tools_mu_ held exclusively.
  void forget_definitions();

  ToolDefinitionPoolHandle pool_;
  std::shared_ptr<const ToolRegistry> base_;
  mutable std::shared_mutex tools_mu_;
  std::unordered_map<std::string, ToolHandle, detail::SeededStringHash, detail::StringEq> tools_;
  // The base's tools removed from this table; guarded by tools_mu_.
  std::unordered_set<std::string, detail::SeededStringHash, detail::StringEq> hidden_;
  // The list of the table as it is, built on first use; lock order: tools_mu_, then this.
  mutable std::mutex definitions_mu_;
  mutable std::optional<ToolDefinitions> definitions_;  // guarded by definitions_mu_
  mutable std::shared_mutex builtin_mu_;
  std::unordered_set<std::string, detail::SeededStringHash, detail::StringEq> builtin_names_;
  mutable std::shared_mutex context_mu_;
  ToolContext context_;
};

}  // namespace ovrin::code
