/*
 * Combines a long-term MemoryStore with two in-process lists, short-term and working, each guarded
 * by its own async read/write lock. remember writes to the store first and only on success appends
 * to the bounded short-term deque. Lookups forward to the store and turn memory::Error into
 * GeneralError through memory_failure. create can start a background prune loop that holds only a
 * weak reference to the store and stops when the destructor cancels prune_stop_.
 */
#include "core/memory/agent_memory.hpp"

#include <chrono>
#include <utility>

#include "platform/log/log.hpp"
#include "platform/runtime/spawn.hpp"
#include "platform/runtime/time.hpp"

namespace ovrin::code {
namespace {

constexpr std::string_view kLogTarget = "ovrin_code_core::memory";

// Joins with `sep` between parts: {"a","b"} with ", " gives "a, b"; an empty list gives "".
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// Ends when the memory goes (its token is cancelled) or the store is gone.
rt::Task<void> prune_loop(std::weak_ptr<const MemoryStore> store, memory::PrunePolicy policy,
                          uint64_t interval_secs, rt::CancellationToken stop) {
  // Prunes that fell due during a long one follow it one after another.
  rt::Interval timer{std::chrono::seconds(interval_secs), rt::MissedTicks::Burst};
  if (!co_await timer.tick(stop)) co_return;  // the first tick only starts the timer
  for (;;) {
    if (!co_await timer.tick(stop)) co_return;
    // The store is locked anew each round, so the loop never keeps it alive between prunes.
    std::shared_ptr<const MemoryStore> held = store.lock();
    if (!held) co_return;
    auto pruned = co_await held->prune(policy);
    // A failed prune is only logged; the loop keeps its schedule.
    if (!pruned) {
      OVRIN_WARN(kLogTarget, "memory prune failed: {}", pruned.error().text());
    }
  }
}

// A lookup's items, or its failure as the core's error.
Result<std::vector<MemoryItem>, GeneralError> recalled_items(
    Result<std::vector<MemoryItem>, memory::Error> found) {
  // Turns a store lookup result into the core's error type, moving the items out on success.
  if (!found) return unexpected(memory_failure(found.error()));
  return std::move(*found);
}

}  // namespace

// An empty message yields the cause text alone; an empty cause yields the message alone; with
// both, the message comes with the cause nested as its cause.
GeneralError memory_failure(const memory::Error& e) {
  std::string cause = e.cause_text();
  if (e.message().empty()) return GeneralError(std::move(cause));
  if (cause.empty()) return GeneralError(e.message());
  return GeneralError(e.message(), GeneralError(std::move(cause)));
}

AgentMemory::AgentMemory(MemoryStoreHandle store, size_t max_short_term)
    : long_term_(std::move(store)), max_short_term_(max_short_term) {}

std::shared_ptr<AgentMemory> AgentMemory::create(MemoryStoreHandle store, MemoryConfig config) {
  // `store` is copied into the new object here, so it can still be read below for the loop's weak
  // reference.
  auto out = std::make_shared<AgentMemory>(store, config.max_short_term);
  // A zero interval is refused when the configuration is read; without one nothing prunes.
  if (config.prune_policy && config.prune_interval_secs > 0) {
    rt::spawn(prune_loop(std::weak_ptr<const MemoryStore>(store), *config.prune_policy,
                         config.prune_interval_secs, out->prune_stop_));
  }
  return out;
}

// Cancelling the token ends the prune loop at its next tick wait.
AgentMemory::~AgentMemory() { prune_stop_.cancel(); }

// Returns the sanitized id, not item.id as given. The id is taken before `item` is moved into the
// deque. The short-term list keeps the newest max_short_term_ items: with a limit of 2, a third
// push drops the oldest, and with a limit of 0 nothing stays.
rt::Task<Result<std::string, GeneralError>> AgentMemory::remember(MemoryItem item) const {
  auto stored = co_await long_term_->store(item);
  if (!stored) co_return unexpected(memory_failure(stored.error()));
  std::string id = memory::sanitize_id(item.id);
  {
    auto guard = co_await short_term_lock_.write();
    short_term_.push_back(std::move(item));
    if (short_term_.size() > max_short_term_) short_term_.pop_front();
  }
  co_return id;
}

rt::Task<Result<std::string, GeneralError>> AgentMemory::remember_success(
    std::string prompt, std::vector<std::string> tools, std::string result) const {
  // Tools are joined with ", " in the content but with "," in the metadata.
  MemoryItem item = MemoryItem::create("Success: " + prompt + "\nTools: " + join(tools, ", ") +
                                       "\nResult: " + result)
                        .with_importance(0.8F)
                        .with_tag("success")
                        .with_tag("pattern")
                        .with_type(memory::MemoryType::Procedural)
                        .with_metadata("prompt", prompt)
                        .with_metadata("tools", join(tools, ","));
  co_return co_await remember(std::move(item));
}

rt::Task<Result<std::string, GeneralError>> AgentMemory::remember_failure(
    std::string prompt, std::string error, std::vector<std::string> tools) const {
  // Marked with higher importance than a success (0.9 against 0.8) and stored as episodic rather
  // than procedural.
  MemoryItem item = MemoryItem::create("Failure: " + prompt + "\nError: " + error +
                                       "\nAttempted tools: " + join(tools, ", "))
                        .with_importance(0.9F)
                        .with_tag("failure")
                        .with_tag("avoid")
                        .with_type(memory::MemoryType::Episodic)
                        .with_metadata("prompt", prompt)
                        .with_metadata("error", error);
  co_return co_await remember(std::move(item));
}

rt::Task<Result<std::vector<MemoryItem>, GeneralError>> AgentMemory::recall_similar(
    std::string query, size_t limit) const {
  co_return recalled_items(co_await long_term_->search(std::move(query), limit));
}

rt::Task<Result<std::vector<MemoryItem>, GeneralError>> AgentMemory::recall_by_tags(
    std::vector<std::string> tags, size_t limit) const {
  co_return recalled_items(co_await long_term_->search_by_tags(std::move(tags), limit));
}

rt::Task<Result<std::vector<MemoryItem>, GeneralError>> AgentMemory::get_recent(
    size_t limit) const {
  co_return recalled_items(co_await long_term_->get_recent(limit));
}

Result<std::vector<MemoryItem>, GeneralError> AgentMemory::recall_similar_blocking(
    std::string query, size_t limit) const {
  // The blocking lookups call the store's blocking counterparts and convert errors the same way as
  // the async ones.
  return recalled_items(long_term_->search_blocking(std::move(query), limit));
}

Result<std::vector<MemoryItem>, GeneralError> AgentMemory::recall_by_tags_blocking(
    std::vector<std::string> tags, size_t limit) const {
  return recalled_items(long_term_->search_by_tags_blocking(std::move(tags), limit));
}

Result<std::vector<MemoryItem>, GeneralError> AgentMemory::get_recent_blocking(size_t limit) const {
  return recalled_items(long_term_->get_recent_blocking(limit));
}

// Returns a copy taken under the read lock, so callers never see later changes.
rt::Task<std::vector<MemoryItem>> AgentMemory::get_working() const {
  auto guard = co_await working_lock_.read();
  co_return working_;
}

rt::Task<void> AgentMemory::clear_working() const {
  auto guard = co_await working_lock_.write();
  working_.clear();
}

rt::Task<std::vector<MemoryItem>> AgentMemory::get_short_term() const {
  auto guard = co_await short_term_lock_.read();
  // Copies the deque into a vector while the read lock is held.
  co_return std::vector<MemoryItem>(short_term_.begin(), short_term_.end());
}

rt::Task<void> AgentMemory::clear_short_term() const {
  auto guard = co_await short_term_lock_.write();
  short_term_.clear();
}

rt::Task<Result<MemoryStats, GeneralError>> AgentMemory::stats() const {
  // If the store count fails, the method returns before taking either lock.
  auto count = co_await long_term_->count();
  if (!count) co_return unexpected(memory_failure(count.error()));
  MemoryStats out;
  out.long_term_count = *count;
  // The short-term guard is still held while the working lock is awaited, so both locks are taken
  // in that order; the store count is read earlier and is not part of the same snapshot.
  auto short_guard = co_await short_term_lock_.read();
  out.short_term_count = short_term_.size();
  auto working_guard = co_await working_lock_.read();
  out.working_count = working_.size();
  co_return out;
}

}  // namespace ovrin::code
