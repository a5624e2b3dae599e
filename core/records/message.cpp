/*
 * Builds user-role messages from text, tool results and attachments, turning raw image bytes into
 * Base64 image sources. It also sums token counts with saturation and hands out process-unique
 * stamps. Wire texts are kept per format in lock-free slots: put publishes a fresh node by
 * compare-exchange and chains the node it replaced, so readers still holding the old text stay
 * valid. release and clear drop those holds.
 */
#include "core/records/message.hpp"

#include <limits>

#include "platform/base/base64.hpp"

namespace ovrin::code {

ImageSource image_source_of(const Attachment& attachment) {
  return ImageSource{"base64", attachment.media_type, base64_encode(attachment.data)};
}

Message Message::user(std::string_view text) {
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(TextBlock{std::string(text)});
  return m;
}

Message Message::tool_result(std::string_view tool_use_id, std::string_view result,
                             bool is_error) {
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(ToolResultBlock{std::string(tool_use_id),
                                         ToolResultContentField(std::string(result)), is_error});
  return m;
}

Message Message::tool_result_with_images(std::string_view tool_use_id, std::string_view result,
                                         std::span<const Attachment> images, bool is_error) {
  ToolResultContentField::Parts parts;
  parts.reserve(images.size() + 1);
  // The text part comes first, then one image per attachment in order; the reserve counts that one
  // extra text part.
  parts.emplace_back(TextBlock{std::string(result)});
  for (const Attachment& image : images) parts.emplace_back(ImageBlock{image_source_of(image)});
  Message m{"user", {}, std::nullopt};
  m.content.emplace_back(ToolResultBlock{std::string(tool_use_id),
                                         ToolResultContentField(std::move(parts)), is_error});
  return m;
}

Message Message::user_with_attachments(std::string_view text,
                                       std::span<const Attachment> attachments) {
  Message m{"user", {}, std::nullopt};
  m.content.reserve(attachments.size() + 1);
  // Unlike tool_result_with_images, the images come before the text here.
  for (const Attachment& a : attachments) m.content.emplace_back(ImageBlock{image_source_of(a)});
  m.content.emplace_back(TextBlock{std::string(text)});
  return m;
}

void TokenUsage::add_counts(const TokenUsage& other) {
  auto add = [](uint64_t& into, uint64_t v) {
    // Clamps instead of wrapping: with into = max - 5 and v = 10, 10 > 5, so into becomes max.
    into = v > std::numeric_limits<uint64_t>::max() - into ? std::numeric_limits<uint64_t>::max()
                                                           : into + v;
  };
  add(prompt_tokens, other.prompt_tokens);
  add(completion_tokens, other.completion_tokens);
  add(total_tokens, other.total_tokens);
}

std::uint64_t next_message_stamp() noexcept {
  static std::atomic<std::uint64_t> last{0};
  // Relaxed order is enough because only uniqueness matters; the + 1 makes the first stamp 1,
  // keeping 0 for default-made fields.
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

const std::string& WireTexts::put(WireFormat format, const MessageStamps& stamps,
                                  std::string text) const {
  // The fresh node starts with one holder, which is the slot's hold on it.
  auto* fresh = new Kept{1, stamps, std::move(text), nullptr};
  Kept* kept = slot(format).load(std::memory_order_acquire);
  for (;;) {
    if (kept && kept->stamps == stamps) {
      delete fresh;  // another writer kept the same text first
      return kept->text;
    }
    // The slot's hold on a text for other stamps passes to the fresh one, so a reader that
    // has just loaded it may still read it.
    fresh->replaced = kept;
    // On failure, kept is reloaded with the slot's current node, so the loop checks its stamps
    // again; a spurious failure of the weak form just retries.
    if (slot(format).compare_exchange_weak(kept, fresh, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return fresh->text;
    }
  }
}

void WireTexts::release(Kept* kept) noexcept {
  // Only the last holder deletes a node; it then follows replaced, dropping that node's hold on
  // the older text, and stops at the first node others still hold.
  while (kept && kept->holders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    delete std::exchange(kept, kept->replaced);
  }
}

void WireTexts::clear() noexcept {
  // Each slot is emptied before its node is released, so the slot never points at a freed node.
  for (std::atomic<Kept*>& s : slots_) release(s.exchange(nullptr, std::memory_order_acq_rel));
}

std::vector<Message> Message::clone_slice(std::span<const Message> messages) {
  // Copying a message shares its kept wire texts by adding a holder, not by copying the text.
  return {messages.begin(), messages.end()};
}

std::string Message::text() const {
  std::string out;
  for (const ContentBlock& block : content) {
    // Blocks of every other kind are skipped.
    if (const auto* t = std::get_if<TextBlock>(&block)) out += t->text;
  }
  return out;
}

}  // namespace ovrin::code
