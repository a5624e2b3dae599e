// Prompts that carry images: checking the attachment entries a host hands in, and building the
// message list of such a run (the history, then one user message of the images, each a base64
// image block with its media type unchanged, followed by the prompt text). Pure functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/message.hpp"
#include "platform/base/result.hpp"

namespace ovrin::code {

// One field of a host's attachment entry as the host found it.
struct HostField {
  enum class Kind : uint8_t { Absent, Bytes, Text, Other };
  Kind kind = Kind::Absent;
  std::string value;      // the bytes or the text
  std::string type_name;  // the host's name of the value's type, for the error text

  static HostField absent() { return {}; }
  static HostField bytes(std::string b) { return {Kind::Bytes, std::move(b), "bytes"}; }
  static HostField text(std::string t) { return {Kind::Text, std::move(t), "str"}; }
  static HostField other(std::string type) { return {Kind::Other, {}, std::move(type)}; }
};

// An entry of the host's attachment list: "data" must hold bytes, "media_type" text.
struct AttachmentEntry {
  HostField data;
  HostField media_type;
};

struct AttachmentError {
  // MissingField is a bad value at the host boundary, WrongType a bad type.
  enum class Kind : uint8_t { MissingField, WrongType };
  Kind kind = Kind::MissingField;
  std::size_t index = 0;  // of the first bad entry
  std::string message;    // "Attachment missing 'data' field", ...

  bool operator==(const AttachmentError&) const = default;
};

// The attachments in entry order. Each entry's "data" is checked before its "media_type"; the
// first bad field stops the conversion. The media type is never checked beyond being text.
Result<std::vector<Attachment>, AttachmentError> attachments_from_entries(
    std::span<const AttachmentEntry> entries);

// The conversation of a run with attachments: `history` followed by
// Message::user_with_attachments(prompt, attachments) (images first, then the text block, also
// when the prompt is empty).
std::vector<Message> attachment_run_messages(std::vector<Message> history, std::string_view prompt,
                                             std::span<const Attachment> attachments);

// The prompt a run over a finished message list reports and recalls with: the text of the last
// message whose role is exactly "user", "" when there is none or it has no text block.
std::string run_prompt_of(std::span<const Message> messages);

}  // namespace ovrin::code
