// The memory of one session: a long-term store shared with other sessions, a bounded queue of
// what this session remembered (oldest first), and a working list that only the tier operations
// touch. With a pruning policy a background task prunes the store at a fixed interval; it holds
// the store weakly and ends with the memory. The two in-memory tiers each sit behind an async
// read-write lock, taken only after the store has finished (short-term before working).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "core/agent/agent_memory.hpp"
#include "core/config/memory_config.hpp"
#include "core/records/error.hpp"
#include "memory/memory_store.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/rwlock.hpp"

namespace ovrin::code {

using memory::MemoryStore;
using memory::MemoryStoreHandle;

struct MemoryStats {
  size_t long_term_count = 0;
  size_t short_term_count = 0;
  size_t working_count = 0;

  bool operator==(const MemoryStats&) const = default;
};

// The store's failure as the core's error: its message with the cause attached.
GeneralError memory_failure(const memory::Error& e);

class AgentMemory final : public LoopMemory {
 public:
  // Starts the pruning task when `config` has a prune policy (from within the runtime).
  static std::shared_ptr<AgentMemory> create(MemoryStoreHandle store, MemoryConfig config);
  ~AgentMemory() override;

  // Stores a copy, then appends the item to the short-term tier (dropping the oldest beyond
  // the bound). On failure the tier is unchanged. Answers the stored id.
  rt::Task<Result<std::string, GeneralError>> remember(MemoryItem item) const;
  rt::Task<Result<std::string, GeneralError>> remember_success(
      std::string prompt, std::vector<std::string> tools, std::string result) const override;
  rt::Task<Result<std::string, GeneralError>> remember_failure(
      std::string prompt, std::string error, std::vector<std::string> tools) const override;

  rt::Task<Result<std::vector<MemoryItem>, GeneralError>> recall_similar(
      std::string query, size_t limit) const override;
  rt::Task<Result<std::vector<MemoryItem>, GeneralError>> recall_by_tags(
      std::vector<std::string> tags, size_t limit) const;
  rt::Task<Result<std::vector<MemoryItem>, GeneralError>> get_recent(size_t limit) const;
  // The same three from a thread that may block and is not a runtime worker (a Python thread
  // with its interpreter lock released), without a trip through the runtime where the store
  // allows.
  Result<std::vector<MemoryItem>, GeneralError> recall_similar_blocking(std::string query,
                                                                        size_t limit) const;
  Result<std::vector<MemoryItem>, GeneralError> recall_by_tags_blocking(
      std::vector<std::string> tags, size_t limit) const;
  Result<std::vector<MemoryItem>, GeneralError> get_recent_blocking(size_t limit) const;

  rt::Task<std::vector<MemoryItem>> get_working() const;
  rt::Task<void> clear_working() const;
  rt::Task<std::vector<MemoryItem>> get_short_term() const;
  rt::Task<void> clear_short_term() const;
  rt::Task<Result<MemoryStats, GeneralError>> stats() const;

  const MemoryStoreHandle& long_term() const { return long_term_; }

  AgentMemory(MemoryStoreHandle store, size_t max_short_term);

 private:
  MemoryStoreHandle long_term_;
  mutable rt::AsyncRwLock short_term_lock_;
  mutable std::deque<MemoryItem> short_term_;
  mutable rt::AsyncRwLock working_lock_;
  mutable std::vector<MemoryItem> working_;
  size_t max_short_term_;
  rt::CancellationToken prune_stop_;
};

using AgentMemoryHandle = std::shared_ptr<AgentMemory>;

}  // namespace ovrin::code
