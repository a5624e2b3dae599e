/*
 * Shrinks a long conversation by replacing its middle with one model-written summary.
 * compact_messages first checks the message count against the threshold. compaction_split then
 * picks a head and a tail, using the tool-call id helpers so that no call is parted from its
 * result. render_for_summary flattens the middle into text, which fills the summary prompt for a
 * single awaited model call. The list is rebuilt as head, one summary message, then tail. Nothing
 * is shared between calls except the log target.
 */
#include "core/agent/context_compaction.hpp"

#include <set>

#include "platform/json/writer.hpp"
#include "platform/log/log.hpp"
#include "platform/text/utf8.hpp"
#include "platform/text/template.hpp"

namespace ovrin::code {

namespace {

// Log target for every message this file writes.
constexpr std::string_view kTarget = "ovrin_code_core::session::compaction";

// The prompt's lines end in CRLF, while the "{conversation}" text put in by render_template uses
// "\n\n" between messages, so a filled prompt mixes both line endings.
constexpr std::string_view kSummaryPrompt =
    "Summarise the conversation below into a compact context block. The summary will\r\n"
    "replace the older messages so the agent can continue working with full awareness\r\n"
    "of what has already happened.\r\n"
    "\r\n"
    "Requirements:\r\n"
    "- Keep the summary under 600 words.\r\n"
    "- Preserve the **original user goal** verbatim in a \"Goal\" section.\r\n"
    "- List every file that was **read, written, or modified** with a one-line note on\r\n"
    "  what changed.\r\n"
    "- List every **shell command** that was run and its outcome (success / error / output\r\n"
    "  snippet if important).\r\n"
    "- Note any **errors or failures** encountered and how they were resolved (or that\r\n"
    "  they are still open).\r\n"
    "- Note the **current state**: what has been completed and what still needs to be done.\r\n"
    "- Do NOT include raw file contents or full command output — only summaries.\r\n"
    "\r\n"
    "Output format:\r\n"
    "\r\n"
    "## Goal\r\n"
    "<original user request>\r\n"
    "\r\n"
    "## Files Touched\r\n"
    "- `path/to/file` — <what was done>\r\n"
    "\r\n"
    "## Commands Run\r\n"
    "- `command` → <outcome>\r\n"
    "\r\n"
    "## Errors / Issues\r\n"
    "- <error> → <resolution or status>\r\n"
    "\r\n"
    "## Current State\r\n"
    "<what is done> / <what remains>\r\n"
    "\r\n"
    "---\r\n"
    "\r\n"
    "Conversation:\r\n"
    "{conversation}\r\n";

template <class F>
void for_each_block(const Message& m, F&& f) {
  for (const ContentBlock& block : m.content) f(block);
}

// Plain text content is returned whole. For a list of parts, only TextBlock parts are
// concatenated, with no separator. Any other content gives an empty string.
std::string result_text(const ToolResultBlock& result) {
  if (const std::string* text = result.content.text()) return *text;
  std::string out;
  if (const auto* parts = result.content.parts()) {
    for (const ToolResultContent& part : *parts) {
      if (const auto* t = std::get_if<TextBlock>(&part)) out += t->text;
    }
  }
  return out;
}

// Whether every tool call in [begin, end) is answered by a result in [begin, end).
bool calls_answered_within(std::span<const Message> messages, std::size_t begin,
                           std::size_t end) {
  std::set<std::string, std::less<>> open;
  for (std::size_t i = begin; i < end; ++i) {
    for_each_block(messages[i], [&](const ContentBlock& block) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) open.insert(use->id);
      if (const auto* res = std::get_if<ToolResultBlock>(&block)) open.erase(res->tool_use_id);
    });
  }
  return open.empty();
}

// Whether a result at or after `tail` answers a call made before it.
bool cut_splits_pair(std::span<const Message> messages, std::size_t tail) {
  std::set<std::string, std::less<>> before;
  for (std::size_t i = 0; i < tail; ++i) {
    for_each_block(messages[i], [&](const ContentBlock& block) {
      if (const auto* use = std::get_if<ToolUseBlock>(&block)) before.insert(use->id);
    });
  }
  // With no calls before the cut, no result after it can belong to one.
  if (before.empty()) return false;
  for (std::size_t i = tail; i < messages.size(); ++i) {
    for (const ContentBlock& block : messages[i].content) {
      const auto* res = std::get_if<ToolResultBlock>(&block);
      if (res != nullptr && before.contains(res->tool_use_id)) return true;
    }
  }
  return false;
}

}  // namespace

std::string_view compaction_summary_prompt() { return kSummaryPrompt; }

// Example: with 41 plain messages, head is 2 and tail is 41 - 20 = 21, so messages 2..20 are
// summarised. If message 21 answers a call made in message 20, the tail moves to 20.
std::optional<CompactionSplit> compaction_split(std::span<const Message> messages) {
  const std::size_t n = messages.size();
  // Fewer than 23 messages leave too little to split, so there is no split.
  if (n < kCompactionKeepRecent + kCompactionMinimumSplit) return std::nullopt;
  CompactionSplit split;
  // The first two messages are kept only when they are self-contained. Otherwise head is 0 and
  // they fall into the summarised middle.
  split.head = calls_answered_within(messages, 0, kCompactionKeepInitial)
                   ? kCompactionKeepInitial
                   : 0;
  split.tail = n - kCompactionKeepRecent;
  while (split.tail > split.head && cut_splits_pair(messages, split.tail)) --split.tail;
  // An empty middle means there is nothing to summarise.
  if (split.tail <= split.head) return std::nullopt;
  return split;
}

// Consecutive text blocks are joined directly, and a space separates any pair that involves a call
// or result. For example, text "a", text "b", then a call renders as "ab [tool call ...]".
std::string render_for_summary(std::span<const Message> messages) {
  std::string out;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (i > 0) out += "\n\n";
    const Message& m = messages[i];
    out += m.role;
    out += ": ";
    bool first = true;
    bool last_was_text = false;
    for (const ContentBlock& block : m.content) {
      std::string piece;
      if (const auto* text = std::get_if<TextBlock>(&block)) {
        piece = text->text;
      } else if (const auto* use = std::get_if<ToolUseBlock>(&block)) {
        piece = "[tool call " + use->name + " " + json::to_string(use->input) + "]";
      } else if (const auto* res = std::get_if<ToolResultBlock>(&block)) {
        const std::string full = result_text(*res);
        // The view points into `full`, which outlives its use in this iteration.
        std::string_view shown = text::truncate_to_bytes(full, kCompactionResultPreviewBytes);
        piece = "[tool result";
        // A result with no is_error value counts as not an error.
        if (res->is_error.value_or(false)) piece += " (error)";
        piece += ": ";
        piece += shown;
        // A shorter view means bytes were cut, which the trailing " ..." marks.
        if (shown.size() < full.size()) piece += " ...";
        piece += "]";
      } else {
        // Other block kinds add nothing and leave the joining state unchanged.
        continue;
      }
      // Text blocks join as the message's text does; calls and results stand apart.
      const bool is_text = std::holds_alternative<TextBlock>(block);
      if (!first && (!is_text || !last_was_text)) out += ' ';
      out += piece;
      first = false;
      last_was_text = is_text;
    }
  }
  return out;
}

// Example: 41 messages give 2 head + 1 summary + 20 tail = 23 messages. The input span is never
// modified; the caller receives a new list.
rt::Task<Result<std::optional<std::vector<Message>>, GeneralError>> compact_messages(
    std::span<const Message> messages, std::string session_id, const LlmClient& client) {
  const std::size_t n = messages.size();
  if (n <= kCompactionThreshold) {
    OVRIN_DEBUG(kTarget, "Session {} has {} messages, no compaction needed (threshold: {})",
                session_id, n, kCompactionThreshold);
    co_return std::optional<std::vector<Message>>{};
  }
  OVRIN_INFO(kTarget, "Compacting session {} with {} messages", session_id, n);
  std::optional<CompactionSplit> split = compaction_split(messages);
  if (!split) {
    OVRIN_DEBUG(kTarget, "Not enough messages to summarize, keeping initial {} + last {}",
                kCompactionKeepInitial, kCompactionKeepRecent);
    co_return std::optional<std::vector<Message>>{};
  }
  OVRIN_DEBUG(kTarget, "Compaction split: {} initial, {} to summarize, {} recent", split->head,
              split->tail - split->head, n - split->tail);

  const std::string rendered =
      render_for_summary(messages.subspan(split->head, split->tail - split->head));
  const std::string prompt =
      text::render_template(kSummaryPrompt, {{"conversation", rendered}});
  std::vector<Message> request;
  request.push_back(Message::user(prompt));
  // The request is a single user message with no system prompt and an empty tool list.
  Result<LlmResponse, GeneralError> reply = co_await client.complete(request, std::nullopt, {});
  if (!reply) {
    // On failure no list is produced, and the client's error becomes the cause of the wrapper
    // error.
    co_return unexpected(
        GeneralError("Failed to generate conversation summary", std::move(reply).error()));
  }
  std::string summary = reply->text();
  OVRIN_DEBUG(kTarget, "Generated summary: {} chars", summary.size());

  std::vector<Message> compacted;
  // Reserves the exact final size: head, one summary message, and the n - tail recent messages.
  compacted.reserve(split->head + 1 + (n - split->tail));
  compacted.insert(compacted.end(), messages.begin(), messages.begin() + split->head);
  // The summary goes in as a user message, prefixed with kContextSummaryPrefix.
  compacted.push_back(Message::user(std::string(kContextSummaryPrefix) + summary));
  compacted.insert(compacted.end(), messages.begin() + split->tail, messages.end());
  OVRIN_INFO(kTarget, "Compaction complete: {} messages -> {} messages", n, compacted.size());
  co_return std::optional<std::vector<Message>>(std::move(compacted));
}

}  // namespace ovrin::code
