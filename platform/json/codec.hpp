// The record codec: one description per record drives writing (compact or pretty text, or a
// free Value) and reading (from text, straight from the pull reader, or from a Value).
// Stateless functions; descriptions are built once on first use, thread-safely.
//
// Records are plain structs with a static json_record():
//
//   struct Usage {
//     uint32_t prompt_tokens = 0;
//     std::optional<std::string> note;
//     std::vector<std::string> tags;
//     static constexpr auto json_record() {
//       using namespace ovrin::json;
//       return record<Usage>("Usage",                       // "struct Usage" in errors
//           field("prompt_tokens", &Usage::prompt_tokens),  // required
//           field("note", &Usage::note).skip_if_absent().alias("comment"),  // optional
//           field("tags", &Usage::tags).with_default().skip_if_empty());
//     }
//   };
//
// Field policies: a non-optional field is required; a std::optional one may be missing or null
// (absent; written as null unless skip_if_absent()). with_default() / with_default(v): a
// missing key (or missing trailing element of the array form) keeps the member's default (the
// value default construction of the record gives it) or takes v; null is still refused.
// alias("x"): another key accepted when reading. skip_if(pred) / skip_if_empty(): left out of
// the written form when the predicate holds. not_stored(): never written nor read.
// as_usize(): integer errors name "usize". Unknown keys are skipped; a field key given twice
// fails; a record also reads from the array of its field values in declared order.
//
// Field types: std::string, bool, fixed-width integers (range-checked), float, double,
// std::optional<T>, std::vector<T>, std::set<T>, std::map / std::unordered_map from
// std::string or from a plain choice, std::filesystem::path, Value, records, enumerations.
//
// Plain choice: an enum class with enumerators 0, 1, ... and a json_enum() found by
// argument-dependent lookup, listing the names in enumerator order:
//
//   enum class Lane { Control, Query, Execute, Generate };
//   constexpr auto json_enum(Lane) {
//     return ovrin::json::choice<Lane>("Control", "Query", "Execute", "Generate");
//   }
//   // written "Query"; read from "Query" or {"Query": null}
//
// Enumerations with data are a struct deriving from std::variant of one record (or value) type
// per variant, with a static json_enum() naming one alt<> per alternative, in the variant's
// order. Each variant record has its own json_record(); its name is the variant's name in
// errors ("struct variant ContentBlock::ToolUse").
//
//   struct TextBlock { std::string text; ... record<TextBlock>("Text", field("text", ...)) };
//   struct ToolUseBlock {
//     std::string id, name;
//     Value input;
//     ... record<ToolUseBlock>("ToolUse", ...)
//   };
//
//   // Internally tagged: {"type": "text", "text": "hi"}; the tag may stand anywhere when
//   // reading, or first in the array form ["text", "hi"]. A variant record without fields is
//   // the tag alone.
//   struct ContentBlock : std::variant<TextBlock, ToolUseBlock> {
//     using variant::variant;
//     static constexpr auto json_enum() {
//       using namespace ovrin::json;
//       return internally_tagged<ContentBlock>("ContentBlock", "type",
//           alt<TextBlock>("text"), alt<ToolUseBlock>("tool_use"));
//     }
//   };
//
//   // Externally tagged: a variant record without fields is "Stdio"; one with fields is
//   // {"Http": {"url": "..."}}; any other alternative type is a newtype variant {"Name": value}.
//   struct Transport : std::variant<Stdio, Http, std::string> {
//     using variant::variant;
//     static constexpr auto json_enum() {
//       using namespace ovrin::json;
//       return externally_tagged<Transport>("Transport",
//           alt<Stdio>("Stdio"), alt<Http>("Http"), alt<std::string>("Named"));
//     }
//   };
//
//   // Untagged: the payload alone; reading tries the alternatives in order.
//   struct ResultContent : std::variant<std::string, std::vector<Part>> {
//     using variant::variant;
//     static constexpr auto json_enum() {
//       using namespace ovrin::json;
//       return untagged<ResultContent>("ResultContent",
//           alt<std::string>(), alt<std::vector<Part>>());
//     }
//   };
//
// Reading returns a fresh value or the first error; it never leaves a partial record behind.
// Errors from text carry their line and column.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/result.hpp"
#include "platform/json/codec_basic.hpp"
#include "platform/json/codec_record.hpp"
#include "platform/json/error.hpp"
#include "platform/json/reader.hpp"
#include "platform/json/schema.hpp"
#include "platform/json/value.hpp"
#include "platform/json/value_builder.hpp"
#include "platform/json/writer.hpp"

namespace ovrin::json {

// Writes v into a writer, for composing a larger document.
template <Encodable T>
void write(Writer& w, const T& v) {
  Codec<T>::write(w, v);
}

// Reads one value of T at the reader's position, for composing.
template <Encodable T>
[[nodiscard]] bool read(Reader& in, T& out) {
  return Codec<T>::read(in, out, Hint{});
}

// Compact text. A path that is not UTF-8 is written with U+FFFD in place of the bad bytes; use
// try_to_string() where records hold paths.
template <Encodable T>
std::string to_string(const T& v) {
  Writer w(Layout::Compact);
  Codec<T>::write(w, v);
  return std::move(w).take();
}

template <Encodable T>
std::string to_pretty(const T& v) {
  Writer w(Layout::Pretty);
  Codec<T>::write(w, v);
  return std::move(w).take();
}

template <Encodable T>
Value to_value(const T& v) {
  ValueBuilder b;
  Codec<T>::write(b, v);
  return std::move(b).take();
}

// The same, failing with "path contains invalid UTF-8 characters".
template <Encodable T>
Result<std::string, Error> try_to_string(const T& v, Layout layout = Layout::Compact) {
  Writer w(layout);
  Codec<T>::write(w, v);
  if (w.error()) return unexpected(*w.error());
  return std::move(w).take();
}

template <Encodable T>
Result<Value, Error> try_to_value(const T& v) {
  ValueBuilder b;
  Codec<T>::write(b, v);
  if (b.error()) return unexpected(*b.error());
  return std::move(b).take();
}

// A whole text holding one value of T, optionally surrounded by whitespace.
template <Encodable T>
Result<T, Error> from_str(std::string_view text) {
  Reader in(text);
  T out{};
  if (!Codec<T>::read(in, out, Hint{}) || !in.finish()) return unexpected(in.take_error());
  return out;
}

template <Encodable T>
Result<T, Error> from_value(const Value& v) {
  TreeIn t;
  T out{};
  if (!Codec<T>::read(v, out, t, Hint{})) return unexpected(std::move(t.error));
  return out;
}

}  // namespace ovrin::json
