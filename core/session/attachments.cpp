/*
 * Turns a host's attachment entries into Attachments by checking each field's kind. It also builds
 * the message list of a run with images and finds the prompt text of a finished run. take_field
 * does the per-field check, and attachments_from_entries calls it for data and then media_type on
 * each entry.
 */
#include "core/session/attachments.hpp"

#include <fmt/format.h>

namespace ovrin::code {

namespace {

// The field's content when it has the wanted kind, else the error for entry `index`.
Result<std::string, AttachmentError> take_field(const HostField& field, std::string_view key,
                                                HostField::Kind wanted,
                                                std::string_view wanted_name, std::size_t index) {
  // Absence is tested first, so an absent field reports MissingField and never WrongType.
  if (field.kind == HostField::Kind::Absent) {
    return unexpected(AttachmentError{AttachmentError::Kind::MissingField, index,
                                      fmt::format("Attachment missing '{}' field", key)});
  }
  // The message uses the host's own type name. For example, bytes given as media_type gives
  // "Attachment 'media_type' must be str, not bytes".
  if (field.kind != wanted) {
    return unexpected(AttachmentError{
        AttachmentError::Kind::WrongType, index,
        fmt::format("Attachment '{}' must be {}, not {}", key, wanted_name, field.type_name)});
  }
  return field.value;
}

}  // namespace

Result<std::vector<Attachment>, AttachmentError> attachments_from_entries(
    std::span<const AttachmentEntry> entries) {
  std::vector<Attachment> out;
  out.reserve(entries.size());
  // The first failing field returns at once with its entry index. Attachments already converted
  // from earlier entries are dropped.
  for (std::size_t i = 0; i < entries.size(); ++i) {
    Result<std::string, AttachmentError> data =
        take_field(entries[i].data, "data", HostField::Kind::Bytes, "bytes", i);
    if (!data) return unexpected(std::move(data).error());
    Result<std::string, AttachmentError> media_type =
        take_field(entries[i].media_type, "media_type", HostField::Kind::Text, "str", i);
    if (!media_type) return unexpected(std::move(media_type).error());
    out.push_back(Attachment{std::move(*data), std::move(*media_type)});
  }
  return out;
}

std::vector<Message> attachment_run_messages(std::vector<Message> history, std::string_view prompt,
                                             std::span<const Attachment> attachments) {
  // `history` arrives by value, so appending leaves the caller's list untouched.
  history.push_back(Message::user_with_attachments(prompt, attachments));
  return history;
}

std::string run_prompt_of(std::span<const Message> messages) {
  // Walks backwards so the last user message wins, even when assistant messages follow it. Roles
  // are compared exactly, so "User" does not count.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == "user") return it->text();
  }
  return {};
}

}  // namespace ovrin::code
