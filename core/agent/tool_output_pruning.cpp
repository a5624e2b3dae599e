/*
 * Shrinks a conversation by replacing old, large tool outputs with a notice. Each tool result's
 * text length becomes a token estimate; results shorter than kPruneBytesPerToken are ignored.
 * Nothing changes unless the total passes kPruneTrigger. The newest results are kept up to
 * kPruneProtectedTokens, and the older ones are replaced only if that saves at least
 * kPruneMinimumSaving. The input span is never modified, and an edited copy is returned only when
 * pruning happens.
 */
#include "core/agent/tool_output_pruning.hpp"

#include <cstddef>
#include <string>
#include <variant>

#include "platform/log/log.hpp"

namespace ovrin::code {

namespace {

// The text of a result: plain text as it is, parts as their text parts joined by "\n".
std::size_t measured_length(const ToolResultContentField& content) {
  // Non-text parts such as images add nothing, and the "\n" between text parts counts one byte
  // each.
  if (const std::string* text = content.text()) return text->size();
  std::size_t length = 0;
  bool first = true;
  for (const ToolResultContent& part : *content.parts()) {
    const auto* t = std::get_if<TextBlock>(&part);
    if (t == nullptr) continue;
    if (!first) length += 1;
    length += t->text.size();
    first = false;
  }
  return length;
}

struct Counted {
  std::size_t message;
  std::size_t block;
  uint64_t tokens;
};

}  // namespace

std::optional<std::vector<Message>> prune_tool_outputs(std::span<const Message> messages) {
  std::vector<Counted> counted;
  uint64_t total = 0;
  for (std::size_t m = 0; m < messages.size(); ++m) {
    const auto& blocks = messages[m].content;
    for (std::size_t b = 0; b < blocks.size(); ++b) {
      const auto* result = std::get_if<ToolResultBlock>(&blocks[b]);
      if (result == nullptr) continue;
      std::size_t length = measured_length(result->content);
      // A result below one token's worth of bytes is neither counted toward the trigger nor ever
      // pruned.
      if (length < kPruneBytesPerToken) continue;
      uint64_t tokens = length / kPruneBytesPerToken;
      counted.push_back({m, b, tokens});
      total += tokens;
    }
  }
  if (total <= kPruneTrigger) return std::nullopt;

  uint64_t kept = 0;
  uint64_t pruned = 0;
  std::size_t first_kept = counted.size();
  // Walks from the newest result back and keeps the one that crosses the threshold. For example,
  // with tokens [5, 10, 20] and a protected amount of 25, it keeps 20 and 10 (30 in total),
  // stopping at first_kept = 1, so only the 5-token result is pruned.
  while (first_kept > 0 && kept < kPruneProtectedTokens) {
    --first_kept;
    kept += counted[first_kept].tokens;
  }
  for (std::size_t i = 0; i < first_kept; ++i) pruned += counted[i].tokens;
  if (pruned < kPruneMinimumSaving) return std::nullopt;

  // Copies the whole conversation, then edits only the blocks indexed in counted, located by the
  // message and block indices recorded earlier.
  std::vector<Message> copy(messages.begin(), messages.end());
  for (std::size_t i = 0; i < first_kept; ++i) {
    Message& edited = copy[counted[i].message];
    edited.content.edit([&](std::vector<ContentBlock>& content) {
      std::get<ToolResultBlock>(content[counted[i].block]).content =
          std::string(kPrunedOutputNotice);
    });
    // The copy shares the original's request texts, which still hold the whole output.
    edited.wire_texts.clear();
  }
  OVRIN_LOG(::ovrin::log::Level::Info, "ovrin_code_core::session::compaction")
      .field("pruned_outputs", static_cast<uint64_t>(first_kept))
      .field("tokens_saved", pruned)
      .message("Tool output pruning complete");
  return copy;
}

}  // namespace ovrin::code
