// Cheap forgetting of old tool outputs so long runs stay inside the model's context window:
// once tool results add up to more than 40,000 estimated tokens, the results older than the
// newest 40,000 tokens' worth become a short notice. Pure function of its input; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/records/message.hpp"

namespace ovrin::code {

// Put in place of a pruned tool result (60 bytes, em dash U+2014).
inline constexpr std::string_view kPrunedOutputNotice =
    "[output pruned \u2014 re-read file or re-run command if needed]";

inline constexpr uint64_t kPruneBytesPerToken = 4;
inline constexpr uint64_t kPruneTrigger = 40'000;        // tokens; the sum must exceed it
inline constexpr uint64_t kPruneProtectedTokens = 40'000;  // newest results kept
inline constexpr uint64_t kPruneMinimumSaving = 20'000;  // tokens

// A copy of the whole conversation with the old tool results replaced by the notice (their
// ids and error flags kept, parts and images dropped), or nothing when the results stay under
// the trigger or pruning would free less than the minimum saving. Results of fewer than 4
// bytes are neither counted nor pruned. Logs "Tool output pruning complete" when it prunes.
std::optional<std::vector<Message>> prune_tool_outputs(std::span<const Message> messages);

}  // namespace ovrin::code
