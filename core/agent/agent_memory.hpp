// The session memory as the agent loop uses it: recall of past experience similar to a prompt
// before the first turn, and a record of every tool call's success or failure after it. The
// memory part of the core implements it (tiers, store); the loop only needs this much.
// Implementations are shared and must accept concurrent calls from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/records/error.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

// A recalled memory, as far as the loop reads it.
struct MemoryItem {
  std::string id;
  std::string content;
  float importance = 0.0f;  // 0 to 1
  std::chrono::system_clock::time_point timestamp{};

  bool operator==(const MemoryItem&) const = default;

  // importance x 0.7 + exp(-age_days / 30) x 0.3; an item from the future counts as new.
  float relevance(std::chrono::system_clock::time_point now) const;
  float relevance() const { return relevance(std::chrono::system_clock::now()); }
};

class AgentMemory {
 public:
  virtual ~AgentMemory() = default;
  virtual rt::Task<Result<std::vector<MemoryItem>, GeneralError>> recall_similar(
      std::string query, std::size_t limit) const = 0;
  // Both answer the id of the memory they stored.
  virtual rt::Task<Result<std::string, GeneralError>> remember_success(
      std::string prompt, std::vector<std::string> tools, std::string result) const = 0;
  virtual rt::Task<Result<std::string, GeneralError>> remember_failure(
      std::string prompt, std::string error, std::vector<std::string> tools) const = 0;
};

using AgentMemoryHandle = std::shared_ptr<AgentMemory>;

}  // namespace ovrin::code
