// The session memory as the agent loop uses it: recall of past experience similar to a prompt
// before the first turn, and a record of every tool call's success or failure after it. The
// session memory (core/memory) implements it; the loop only needs this much. Implementations
// are shared and must accept concurrent calls from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "memory/memory_item.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

using memory::MemoryItem;

class LoopMemory {
 public:
  virtual ~LoopMemory() = default;
  virtual rt::Task<Result<std::vector<MemoryItem>, GeneralError>> recall_similar(
      std::string query, std::size_t limit) const = 0;
  // Both answer the id of the memory they stored.
  virtual rt::Task<Result<std::string, GeneralError>> remember_success(
      std::string prompt, std::vector<std::string> tools, std::string result) const = 0;
  virtual rt::Task<Result<std::string, GeneralError>> remember_failure(
      std::string prompt, std::string error, std::vector<std::string> tools) const = 0;
};

using LoopMemoryHandle = std::shared_ptr<LoopMemory>;

// How much of a text the loop remembers or shows from memory: at most 2,000 bytes, cut on a
// character boundary, with "..." when cut.
inline constexpr std::size_t kMemoryTextLimit = 2000;
std::string cut_memory_text(std::string_view text);

}  // namespace ovrin::code
