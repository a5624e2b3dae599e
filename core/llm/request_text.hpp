// The pieces both request-body writers share: a message's wire text kept in the message once
// written, and the members of the body's top-level object. Request bodies are written as text,
// in the compact layout and member order of json::to_string, so the texts kept in messages are
// appended as they are.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/records/message.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// The text of `m` in `format`: the kept one, or the one `write(m)` returns, then kept. Two
// threads writing the same message at once both write it; the first text is kept (they are
// equal). Valid while `m` keeps it.
template <class Write>
const std::string& kept_wire_text(const Message& m, WireFormat format, Write&& write) {
  const MessageStamps stamps = m.stamps();
  if (const std::string* kept = m.wire_texts.get(format, stamps)) return *kept;
  return m.wire_texts.put(format, stamps, std::forward<Write>(write)(m));
}

// Appends the texts of `messages` in `format` to a list's text, each after a comma but the very
// first of the list (`list_empty`: nothing is in the list yet). The texts are gathered first so
// that the body grows once, with `room_after` bytes to spare for what follows the list.
template <class Write>
void append_message_texts(std::string& out, std::span<const Message> messages, WireFormat format,
                          Write write, bool list_empty, std::size_t room_after = 4096) {
  std::vector<const std::string*> texts;
  texts.reserve(messages.size());
  size_t size = out.size();
  for (const Message& m : messages) {
    texts.push_back(&kept_wire_text(m, format, write));
    size += texts.back()->size() + 1;
  }
  out.reserve(size + room_after);
  for (const std::string* text : texts) {
    if (!std::exchange(list_empty, false)) out += ',';
    out += *text;
  }
}

// Appends `"key":` to an object's text, after a comma unless it is the first member. Callers
// give the members in ascending byte order of their keys, the order json::Value keeps.
void append_body_key(std::string& out, bool& first, std::string_view key);
// Appends `"key":` and the compact text of `value`.
void append_body_member(std::string& out, bool& first, std::string_view key,
                        const json::Value& value);

// A body's text read back as a value; null only if a text in it was not UTF-8.
json::Value request_body_value(std::string_view text);

}  // namespace ovrin::code
