// Shrinking a long conversation: the first messages and the last 20 stay verbatim, the middle
// becomes one summary message written by the model. The cut never separates a tool call from
// its result. One awaited model call; no state; safe to run for several sessions at once.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/llm/llm_client.hpp"
#include "core/records/error.hpp"
#include "core/records/message.hpp"
#include "platform/base/result.hpp"
#include "platform/runtime/task.hpp"

namespace ovrin::code {

inline constexpr std::size_t kCompactionThreshold = 30;  // at most this many: left alone
inline constexpr std::size_t kCompactionKeepInitial = 2;
inline constexpr std::size_t kCompactionKeepRecent = 20;
inline constexpr std::size_t kCompactionMinimumSplit = 3;
// Most bytes of one tool result shown to the summariser.
inline constexpr std::size_t kCompactionResultPreviewBytes = 400;

// Put before the summary text in the message that replaces the middle.
inline constexpr std::string_view kContextSummaryPrefix =
    "[Context Summary: The following is a summary of earlier conversation]\r\n";

// The summary request; "{conversation}" is filled with the rendered middle.
std::string_view compaction_summary_prompt();

// Where the conversation is cut: [0, head) and [tail, n) stay, [head, tail) is summarised.
struct CompactionSplit {
  std::size_t head = 0;
  std::size_t tail = 0;
};

// The first 2 messages (only when every tool call among them is answered among them) and the
// last 20, with the tail's start moved earlier until no tool call before it is answered after
// it. Nothing when there is nothing left to summarise.
std::optional<CompactionSplit> compaction_split(std::span<const Message> messages);

// One "{role}: {text}" paragraph per message, joined by a blank line; tool calls appear as
// "[tool call {name} {compact args}]", tool results as "[tool result: {first bytes}]".
std::string render_for_summary(std::span<const Message> messages);

// The compacted list, or nothing when the conversation is short enough or cannot be split. A
// failed summary call is "Failed to generate conversation summary" wrapping the client's error.
// `messages` and `client` are borrowed until the task completes.
rt::Task<Result<std::optional<std::vector<Message>>, GeneralError>> compact_messages(
    std::span<const Message> messages, std::string session_id, const LlmClient& client);

}  // namespace ovrin::code
