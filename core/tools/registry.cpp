/*
 * Keeps a session's tools by name over an optional base table, and hands out a definition list
 * that is cached per table and, through a pool, shared between tables. Registration and removal
 * take tools_mu_ exclusively and drop the cached list. definitions() rebuilds the list from the
 * base's list, minus hidden or overridden names, followed by this table's tools. Lookups and
 * built-in checks fall through to the base after the local lock is released. Setters copy and swap
 * the whole ToolContext, and execute_with_context runs a tool with no lock held.
 */
#include "core/tools/registry.hpp"

#include <chrono>
#include <mutex>
#include <utility>

#include "core/records/telemetry.hpp"
#include "platform/base/random.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code {

namespace {

constexpr std::string_view kRegistryTarget = "ovrin_code_core::tools::registry";

// Scrambles the seeded hash with shifts and multiplications, so the seed affects every output bit
// and not only the bits it was XORed into.
uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Copies each pointed-to definition, in order, into a new list; used without a pool and by share()
// for a list new to the pool.
ToolDefinitions copy_of(std::span<const ToolDefinition* const> list) {
  ToolDefinitions::List copy;
  copy.reserve(list.size());
  for (const ToolDefinition* d : list) copy.push_back(*d);
  return ToolDefinitions(std::move(copy));
}

}  // namespace

size_t detail::SeededStringHash::operator()(std::string_view s) const noexcept {
  return static_cast<size_t>(mix(std::hash<std::string_view>{}(s) ^ seed));
}

ToolDefinitionPool::ToolDefinitionPool() : seed_(random_u64()) {}

ToolDefinitions ToolDefinitionPool::share(std::span<const ToolDefinition* const> list) {
  // Names are compared first as a cheap rejection; whole definitions are compared only when every
  // name matches.
  const auto same = [&list](const ToolDefinitions::List& kept) {
    if (kept.size() != list.size()) return false;
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (kept[i].name != list[i]->name) return false;
    }
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (!(kept[i] == *list[i])) return false;
    }
    return true;
  };
  std::lock_guard lock(mu_);
  // Linear search over at most kKeptLists lists; a hit returns the kept list itself, so no copy is
  // made.
  for (const auto& kept : lists_) {
    if (same(*kept)) return ToolDefinitions(kept);
  }
  ToolDefinitions made = copy_of(list);
  // A copy that holds no shared list is handed back without being kept.
  if (!made.shared()) return made;
  // Evicts the oldest kept list: with eight lists kept, a ninth distinct list pushes out the
  // first.
  if (lists_.size() >= kKeptLists) lists_.erase(lists_.begin());
  lists_.push_back(made.shared());
  return made;
}

ToolRegistry::ToolRegistry(std::string_view workspace, ToolDefinitionPoolHandle pool,
                           std::shared_ptr<const ToolRegistry> base)
    : pool_(std::move(pool)),
      base_(std::move(base)),
      tools_(0, detail::SeededStringHash{pool_ ? pool_->walk_seed() : random_u64()}),
      hidden_(0, detail::SeededStringHash{random_u64()}),
      builtin_names_(0, detail::SeededStringHash{random_u64()}),
      context_(ToolContext::create(workspace)) {}

std::shared_ptr<ToolRegistry> ToolRegistry::create(std::string_view workspace,
                                                   ToolDefinitionPoolHandle pool,
                                                   std::shared_ptr<const ToolRegistry> base) {
  return std::make_shared<ToolRegistry>(workspace, std::move(pool), std::move(base));
}

bool ToolRegistry::is_builtin(std::string_view name) const {
  {
    std::shared_lock lock(builtin_mu_);
    // The local lock is released before the base is asked, so only one registry's lock is held at
    // a time; a name reserved anywhere down the base chain counts.
    if (builtin_names_.contains(name)) return true;
  }
  return base_ && base_->is_builtin(name);
}

void ToolRegistry::forget_definitions() {
  std::lock_guard lock(definitions_mu_);
  definitions_.reset();
}

void ToolRegistry::register_builtin(ToolHandle tool) {
  std::string name = tool->name();
  ToolHandle replaced;  // released after the locks
  {
    // Lock order is tools_mu_ then builtin_mu_; both are held so the tool and its reserved name
    // appear together, and forget_definitions needs tools_mu_ held.
    std::unique_lock tools_lock(tools_mu_);
    std::unique_lock builtin_lock(builtin_mu_);
    OVRIN_DEBUG(kRegistryTarget, "Registering builtin tool: {}", name);
    auto [it, inserted] = tools_.try_emplace(name, tool);
    // An existing entry is swapped into `replaced`, which is destroyed only after both locks are
    // gone.
    if (!inserted) replaced = std::exchange(it->second, std::move(tool));
    builtin_names_.insert(std::move(name));
    forget_definitions();
  }
}

void ToolRegistry::register_tool(ToolHandle tool) {
  std::string name = tool->name();
  // Covers names reserved by the base too; this check runs before tools_mu_ is taken.
  if (is_builtin(name)) {
    OVRIN_WARN(kRegistryTarget, "Rejected registration of tool '{}': cannot shadow builtin", name);
    return;
  }
  ToolHandle replaced;
  {
    std::unique_lock tools_lock(tools_mu_);
    OVRIN_DEBUG(kRegistryTarget, "Registering tool: {}", name);
    auto [it, inserted] = tools_.try_emplace(std::move(name), tool);
    if (!inserted) replaced = std::exchange(it->second, std::move(tool));
    forget_definitions();
  }
}

void ToolRegistry::unregister_by_prefix(std::string_view prefix) {
  std::vector<ToolHandle> removed;  // tool destructors run outside the lock
  std::unique_lock tools_lock(tools_mu_);
  for (auto it = tools_.begin(); it != tools_.end();) {
    if (std::string_view(it->first).starts_with(prefix)) {
      removed.push_back(std::move(it->second));
      it = tools_.erase(it);
    } else {
      ++it;
    }
  }
  bool hid = false;
  // The base is never changed from here, so its matching names are hidden instead; insert reports
  // true only for a name not hidden before, so repeating a removal keeps the cached list.
  if (base_) {
    for (const ToolDefinition& d : base_->definitions()) {
      if (std::string_view(d.name).starts_with(prefix)) hid |= hidden_.insert(d.name).second;
    }
  }
  if (!removed.empty() || hid) forget_definitions();
  OVRIN_DEBUG(kRegistryTarget, "Unregistered tools with prefix: {}", prefix);
  tools_lock.unlock();
}

ToolHandle ToolRegistry::get(std::string_view name) const {
  {
    std::shared_lock lock(tools_mu_);
    if (auto it = tools_.find(name); it != tools_.end()) return it->second;
    // A name hidden from the base yields null even though the base still has it; the local lock is
    // released before the base lookup.
    if (!base_ || hidden_.contains(name)) return nullptr;
  }
  return base_->get(name);
}

ToolDefinitions ToolRegistry::definitions() const {
  std::shared_lock lock(tools_mu_);
  std::lock_guard kept(definitions_mu_);
  if (!definitions_) {
    // The base's definitions are matched in place: only a list new to the pool is copied.
    const ToolDefinitions base = base_ ? base_->definitions() : ToolDefinitions();
    std::vector<const ToolDefinition*> list;
    list.reserve(base.size() + tools_.size());
    // Base entries come first, in the base's order, skipping those hidden or overridden by a local
    // tool of the same name.
    for (const ToolDefinition& d : base) {
      if (!hidden_.contains(d.name) && !tools_.contains(d.name)) list.push_back(&d);
    }
    // With no local tools and nothing skipped, the base's own list is reused with no copy or pool
    // lookup.
    if (tools_.empty() && list.size() == base.size()) {
      definitions_ = base;
    } else {
      std::vector<ToolDefinition> own;
      // Reserving the full count means emplace_back never reallocates, so pointers into `own` stay
      // valid until share() or copy_of() has copied them.
      own.reserve(tools_.size());
      for (const auto& [name, tool] : tools_) {
        // A tool with a fixed definition is pointed to directly instead of building a new one.
        const ToolDefinition* fixed = tool->fixed_definition();
        list.push_back(fixed ? fixed : &own.emplace_back(tool->definition()));
      }
      definitions_ = pool_ ? pool_->share(list) : copy_of(list);
    }
  }
  return *definitions_;
}

ToolContext ToolRegistry::context() const {
  std::shared_lock lock(context_mu_);
  return context_;
}

template <class F>
void ToolRegistry::update_context(F&& change) {
  // Copy, change, swap in: copies handed out before stay as they were; the old values are
  // released after the lock.
  std::unique_lock lock(context_mu_);
  ToolContext next = context_;
  change(next);
  std::swap(context_, next);
  lock.unlock();
}

void ToolRegistry::set_search_config(SearchConfig config) {
  // update_context calls the lambda before returning, so capturing `config` by reference is
  // enough.
  update_context([&](ToolContext& c) { c.search_config = std::move(config); });
}
void ToolRegistry::set_agentic_search_config(AgenticSearchConfig config) {
  update_context([&](ToolContext& c) { c.agentic_search_config = std::move(config); });
}
void ToolRegistry::set_agentic_parse_config(AgenticParseConfig config) {
  update_context([&](ToolContext& c) { c.agentic_parse_config = std::move(config); });
}
void ToolRegistry::set_default_parser_config(DefaultParserConfig config) {
  update_context([&](ToolContext& c) { c.default_parser_config = std::move(config); });
}
void ToolRegistry::set_document_parsers(std::shared_ptr<DocumentParserRegistry> parsers) {
  update_context([&](ToolContext& c) { c.document_parsers = std::move(parsers); });
}
void ToolRegistry::set_sandbox(std::shared_ptr<SandboxHandle> sandbox) {
  update_context([&](ToolContext& c) { c.sandbox = std::move(sandbox); });
}

rt::Task<Result<ToolResult, GeneralError>> ToolRegistry::execute_with_context(
    std::string name, const json::Value& args, const ToolContext& ctx, log::Span span) const {
  // Timing starts before the lookup and covers the tool's whole run.
  const auto started = std::chrono::steady_clock::now();
  ToolResult result;
  if (ToolHandle tool = get(name); tool == nullptr) {
    result = ToolResult::error(name, "Unknown tool: " + name);
  } else {
    // The handle keeps the tool alive across this await even if it is replaced or removed
    // meanwhile.
    Result<ToolOutput, GeneralError> output = co_await tool->execute(args, ctx);
    // A tool's own error returns here, before any telemetry is recorded.
    if (!output) co_return unexpected(std::move(output).error());
    result = ToolResult::from_output(std::move(name), std::move(output).value());
  }
  // An unknown name is recorded like any result; an empty span records nothing.
  if (span) {
    // Entered only between two awaits: the guard must not stay on this thread.
    auto guard = span.enter();
    record_tool_result(result.exit_code, std::chrono::steady_clock::now() - started);
  }
  co_return result;
}

}  // namespace ovrin::code
