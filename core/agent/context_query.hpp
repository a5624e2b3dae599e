// The question put to context providers before a run, the items they answer with, the provider
// interface, and the gathering of their answers for the system prompt. The records are plain
// values; providers are shared services that must accept concurrent queries from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/error.hpp"
#include "platform/base/result.hpp"
#include "platform/json/value.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

enum class ContextType { Memory, Resource, Skill };
// "Memory", "Resource", "Skill": the type attribute of a context block.
std::string_view context_type_name(ContextType type);

struct ContextItem {
  std::string content;
  std::optional<std::string> source;
  ContextType context_type = ContextType::Resource;

  bool operator==(const ContextItem&) const = default;

  // <context source="..." type="...">\n{content}\n</context>, without the source attribute
  // when there is none.
  std::string to_prompt() const;
};

struct ContextResult {
  std::vector<ContextItem> items;
  uint64_t total_tokens = 0;

  bool operator==(const ContextResult&) const = default;

  // The items' prompt forms joined by a blank line.
  std::string to_prompt() const;
};

struct ContextQuery {
  std::string query;
  std::vector<ContextType> context_types;
  uint8_t setting = 1;  // only providers interpret it
  uint64_t max_results = 10;
  uint64_t max_tokens = 4000;
  std::optional<std::string> session_id;
  std::map<std::string, json::Value> metadata;

  bool operator==(const ContextQuery&) const = default;

  // Asks for resources, up to 10 results and 4000 tokens, no session, no metadata.
  static ContextQuery create(std::string query);
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  virtual rt::Task<Result<ContextResult, GeneralError>> query(ContextQuery query) const = 0;
  // Told once per run after the accepted answer.
  virtual rt::Task<Result<void, GeneralError>> on_turn_complete(std::string session_id,
                                                                std::string prompt,
                                                                std::string answer) const = 0;
};

using ContextProviderHandle = std::shared_ptr<const ContextProvider>;

// Each provider's name, in the providers' order.
std::vector<std::string> provider_names(std::span<const ContextProviderHandle> providers);

// The useful answers in provider order: a failed answer is logged as a warning ("Context
// provider '{}' failed: {}") and left out, a result without items is dropped silently.
// `answers[i]` is the answer of `providers[i]`; the two have the same length.
std::vector<ContextResult> collect_context_results(
    std::span<const ContextProviderHandle> providers,
    std::span<const Result<ContextResult, GeneralError>> answers);

}  // namespace ovrin::code
