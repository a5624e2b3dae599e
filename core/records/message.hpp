// The conversation as the agent keeps it: messages made of content blocks, tool-result content,
// images, token counts, and the builders that create messages. Each record has one JSON
// description used for the history handed to Python, the session file and request bodies.
// Plain value types: copying copies everything (a message's written wire texts are shared by its
// copies, being immutable); thread-safety is that of the standard containers.
#pragma once

#include <array>
#include <atomic>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "core/records/wire_common.hpp"
#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// Names used below (C++ type            JSON tag / form):
//   ContentBlock::Text       TextBlock              "text"         {text}
//   ContentBlock::Image      ImageBlock             "image"        {source}
//   ContentBlock::ToolUse    ToolUseBlock           "tool_use"     {id, name, input}
//   ContentBlock::ToolResult ToolResultBlock        "tool_result"  {tool_use_id, content, is_error}
//   ContentBlock::Thinking   ThinkingBlock          "thinking"     {thinking, signature}
//   ContentBlock::RedactedThinking RedactedThinkingBlock "redacted_thinking" {data}
//   ToolResultContent::Text  TextBlock              "text"         {text}
//   ToolResultContent::Image ImageBlock             "image"        {source}
//   ToolResultContentField::Text  std::string       a JSON string
//   ToolResultContentField::Parts std::vector<ToolResultContent>  a JSON array of parts

// An encoded image. None of the texts is validated: the type need not be "base64".
struct ImageSource {
  std::string type;        // the encoding of data; the builders write "base64"
  std::string media_type;  // as supplied, never normalised
  std::string data;

  bool operator==(const ImageSource&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ImageSource>("ImageSource", field("type", &ImageSource::type),
                               field("media_type", &ImageSource::media_type),
                               field("data", &ImageSource::data));
  }
};

struct TextBlock {
  std::string text;

  bool operator==(const TextBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TextBlock>("Text", field("text", &TextBlock::text));
  }
};

struct ImageBlock {
  ImageSource source;

  bool operator==(const ImageBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ImageBlock>("Image", field("source", &ImageBlock::source));
  }
};

// A tool call asked for by the model; input may be any JSON value, null included.
struct ToolUseBlock {
  std::string id;
  std::string name;
  json::Value input;

  bool operator==(const ToolUseBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolUseBlock>("ToolUse", field("id", &ToolUseBlock::id),
                                field("name", &ToolUseBlock::name),
                                field("input", &ToolUseBlock::input));
  }
};

// One part of a tool result.
struct ToolResultContent : std::variant<TextBlock, ImageBlock> {
  using Text = TextBlock;
  using Image = ImageBlock;
  using variant::variant;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<ToolResultContent>("ToolResultContent", "type",
                                                alt<TextBlock>("text"), alt<ImageBlock>("image"));
  }
};

// The content of a tool result: text alone, or parts that may carry images. An empty parts
// list stays a list (written "[]").
struct ToolResultContentField : std::variant<std::string, std::vector<ToolResultContent>> {
  using Text = std::string;
  using Parts = std::vector<ToolResultContent>;
  using variant::variant;

  // The alternative held, or null.
  const std::string* text() const { return std::get_if<std::string>(this); }
  const Parts* parts() const { return std::get_if<Parts>(this); }

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return untagged<ToolResultContentField>("ToolResultContentField", alt<std::string>(),
                                            alt<Parts>());
  }
};

// The answer to the ToolUse block whose id equals tool_use_id. is_error is absent only when a
// stored or supplied conversation did not say; it is then written as null.
struct ToolResultBlock {
  std::string tool_use_id;
  ToolResultContentField content;
  std::optional<bool> is_error;

  bool operator==(const ToolResultBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolResultBlock>("ToolResult",
                                   field("tool_use_id", &ToolResultBlock::tool_use_id),
                                   field("content", &ToolResultBlock::content),
                                   field("is_error", &ToolResultBlock::is_error));
  }
};

// A model's visible reasoning with the signature it must be sent back with, unchanged.
struct ThinkingBlock {
  std::string thinking;
  std::string signature;

  bool operator==(const ThinkingBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ThinkingBlock>("Thinking", field("thinking", &ThinkingBlock::thinking),
                                 field("signature", &ThinkingBlock::signature));
  }
};

// Reasoning the provider returned encrypted; kept opaque and sent back unchanged.
struct RedactedThinkingBlock {
  std::string data;

  bool operator==(const RedactedThinkingBlock&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<RedactedThinkingBlock>("RedactedThinking",
                                         field("data", &RedactedThinkingBlock::data));
  }
};

struct ContentBlock : std::variant<TextBlock, ImageBlock, ToolUseBlock, ToolResultBlock,
                                   ThinkingBlock, RedactedThinkingBlock> {
  using Text = TextBlock;
  using Image = ImageBlock;
  using ToolUse = ToolUseBlock;
  using ToolResult = ToolResultBlock;
  using Thinking = ThinkingBlock;
  using RedactedThinking = RedactedThinkingBlock;
  using variant::variant;

  static constexpr auto json_enum() {
    using namespace ovrin::json;
    return internally_tagged<ContentBlock>(
        "ContentBlock", "type", alt<TextBlock>("text"), alt<ImageBlock>("image"),
        alt<ToolUseBlock>("tool_use"), alt<ToolResultBlock>("tool_result"),
        alt<ThinkingBlock>("thinking"), alt<RedactedThinkingBlock>("redacted_thinking"));
  }
};

// Token counts of one model call or of a sum of calls. total_tokens is kept as reported, never
// recomputed. The cache counts are absent when the provider reported none (written as null).
struct TokenUsage {
  uint64_t prompt_tokens = 0;
  uint64_t completion_tokens = 0;
  uint64_t total_tokens = 0;
  std::optional<uint64_t> cache_read_tokens;
  std::optional<uint64_t> cache_write_tokens;

  bool operator==(const TokenUsage&) const = default;

  // Adds the prompt, completion and total counts of `other` (saturating); the cache counts are
  // left as they are.
  void add_counts(const TokenUsage& other);

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<TokenUsage>(
        "TokenUsage", field("prompt_tokens", &TokenUsage::prompt_tokens).as_usize(),
        field("completion_tokens", &TokenUsage::completion_tokens).as_usize(),
        field("total_tokens", &TokenUsage::total_tokens).as_usize(),
        field("cache_read_tokens", &TokenUsage::cache_read_tokens).as_usize(),
        field("cache_write_tokens", &TokenUsage::cache_write_tokens).as_usize());
  }
};

// An image handed in from outside (a session attachment or a tool's output). Not a JSON record.
struct Attachment {
  std::string data;  // the raw image bytes
  std::string media_type;

  bool operator==(const Attachment&) const = default;
};

// The ImageSource of an attachment: "base64", the media type unchanged, the bytes in standard
// padded Base64.
ImageSource image_source_of(const Attachment& attachment);

// A stamp no field of the process has had before. Thread-safe.
std::uint64_t next_message_stamp() noexcept;

// A field of Message. It reads like its value; every change (assignment, an append, clear,
// moving the value out, edit() for a change in place) gives it a new stamp, unique in the
// process, so a wire text kept for the message as it was can never be taken for the message as
// it is (see WireTexts). A copy has the stamp of its source: same stamp, same value.
template <class T>
class MessageField {
 public:
  MessageField() = default;
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, MessageField> &&
             std::constructible_from<T, U &&>)
  MessageField(U&& value) : value_(std::forward<U>(value)), stamp_(next_message_stamp()) {}
  template <class V = T>
    requires std::constructible_from<V, std::initializer_list<typename V::value_type>>
  MessageField(std::initializer_list<typename V::value_type> list)
      : value_(list), stamp_(next_message_stamp()) {}
  MessageField(const MessageField&) = default;
  MessageField(MessageField&& other) noexcept
      : value_(std::move(other.value_)), stamp_(other.stamp_) {
    other.stamp_ = next_message_stamp();
  }
  MessageField& operator=(const MessageField& other) {
    value_ = other.value_;
    stamp_ = other.stamp_;
    return *this;
  }
  MessageField& operator=(MessageField&& other) noexcept {
    value_ = std::move(other.value_);
    stamp_ = other.stamp_;
    other.stamp_ = next_message_stamp();
    return *this;
  }
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, MessageField> &&
             std::assignable_from<T&, U &&>)
  MessageField& operator=(U&& value) {
    value_ = std::forward<U>(value);
    stamp_ = next_message_stamp();
    return *this;
  }

  const T& value() const& noexcept { return value_; }
  operator const T&() const& noexcept { return value_; }
  operator std::string_view() const noexcept requires std::same_as<T, std::string> {
    return value_;
  }
  // Of an optional field, its value, as the optional gives it.
  decltype(auto) operator*() const& noexcept {
    if constexpr (requires { value_.has_value(); }) {
      return *value_;
    } else {
      return (value_);
    }
  }
  auto operator->() const noexcept {
    if constexpr (requires { value_.has_value(); }) {
      return value_.operator->();
    } else {
      return &value_;
    }
  }
  // Moves the value out; the field is left changed.
  T take() {
    stamp_ = next_message_stamp();
    return std::move(value_);
  }
  // Changes the value in place through `change(T&)`; the new stamp is taken after it.
  template <class F>
  decltype(auto) edit(F&& change) {
    struct Restamp {
      std::uint64_t& stamp;
      ~Restamp() { stamp = next_message_stamp(); }
    } restamp{stamp_};
    return std::forward<F>(change)(value_);
  }
  std::uint64_t stamp() const noexcept { return stamp_; }

  // The value's reading members, for the types of Message's fields.
  bool empty() const requires requires(const T& v) { v.empty(); } { return value_.empty(); }
  auto size() const requires requires(const T& v) { v.size(); } { return value_.size(); }
  auto data() const requires requires(const T& v) { v.data(); } { return value_.data(); }
  auto begin() const requires requires(const T& v) { v.begin(); } { return value_.begin(); }
  auto end() const requires requires(const T& v) { v.end(); } { return value_.end(); }
  decltype(auto) operator[](std::size_t i) const requires requires(const T& v) { v[i]; } {
    return value_[i];
  }
  decltype(auto) at(std::size_t i) const requires requires(const T& v) { v.at(i); } {
    return value_.at(i);
  }
  decltype(auto) front() const requires requires(const T& v) { v.front(); } {
    return value_.front();
  }
  decltype(auto) back() const requires requires(const T& v) { v.back(); } { return value_.back(); }
  bool has_value() const requires requires(const T& v) { v.has_value(); } {
    return value_.has_value();
  }
  explicit operator bool() const requires requires(const T& v) { v.has_value(); } {
    return value_.has_value();
  }
  template <class D>
  auto value_or(D&& d) const requires requires(const T& v) { v.value_or(std::forward<D>(d)); } {
    return value_.value_or(std::forward<D>(d));
  }

  // The changing members of the value that the builders use.
  template <class... A>
  void emplace_back(A&&... args)
    requires requires(T& v) { v.emplace_back(std::forward<A>(args)...); }
  {
    value_.emplace_back(std::forward<A>(args)...);
    stamp_ = next_message_stamp();
  }
  template <class V = T>
  void push_back(typename V::value_type item) {
    value_.push_back(std::move(item));
    stamp_ = next_message_stamp();
  }
  void reserve(std::size_t n) requires requires(T& v) { v.reserve(n); } { value_.reserve(n); }
  void clear() requires requires(T& v) { v.clear(); } {
    value_.clear();
    stamp_ = next_message_stamp();
  }
  void reset() requires requires(T& v) { v.reset(); } {
    value_.reset();
    stamp_ = next_message_stamp();
  }

  // By value only: the stamp is no part of it.
  friend bool operator==(const MessageField& a, const MessageField& b) {
    return a.value_ == b.value_;
  }
  template <class U>
    requires(!std::same_as<std::remove_cvref_t<U>, MessageField> &&
             requires(const T& v, const U& u) { v == u; })
  friend bool operator==(const MessageField& a, const U& b) { return a.value_ == b; }

 private:
  T value_{};
  // 0: the default value, which every default-made field shares.
  std::uint64_t stamp_ = 0;
};

}  // namespace ovrin::code

namespace ovrin::json {

template <class T>
struct IsOptional<code::MessageField<std::optional<T>>> : std::true_type {};

// A message field reads and writes as its value.
template <Encodable T>
struct Codec<code::MessageField<T>> {
  template <class Out>
  static void write(Out& o, const code::MessageField<T>& v) {
    Codec<T>::write(o, v.value());
  }
  static bool read(Reader& in, code::MessageField<T>& out, Hint h) {
    return out.edit([&](T& v) { return Codec<T>::read(in, v, h); });
  }
  template <class N>
  static bool read(N& n, code::MessageField<T>& out, TreeIn& t, Hint h) {
    return out.edit([&](T& v) { return Codec<T>::read(n, v, t, h); });
  }
};

}  // namespace ovrin::json

namespace ovrin::code {

// The stamps of a message's fields together: equal stamps, equal fields.
struct MessageStamps {
  std::uint64_t role = 0;
  std::uint64_t content = 0;
  std::uint64_t reasoning_content = 0;

  bool operator==(const MessageStamps&) const = default;
};

// A message's text in each wire format, written by the request writers the first time a request
// carries the message and reused by every later request, so a long conversation is not
// serialised again each turn. Each text is kept with the stamps of the fields it was written
// from, and is given out only for those stamps: a message changed since is written again.
// Copies share the texts (counted); a moved-from message keeps none. Any thread may read or fill
// a slot of a message others only read; the first text kept for the stamps wins (writers of one
// message write the same text). A text that a newer one replaces stays until the message lets
// go of its texts, since another thread may still be reading it. A kept text lives as long as
// the message keeps it. Never part of the message's value: it compares equal and is not in the
// JSON forms.
class WireTexts {
 public:
  WireTexts() noexcept = default;
  WireTexts(const WireTexts& other) noexcept { share_from(other); }
  WireTexts(WireTexts&& other) noexcept { take_from(other); }
  WireTexts& operator=(const WireTexts& other) noexcept {
    if (this != &other) {
      clear();
      share_from(other);
    }
    return *this;
  }
  WireTexts& operator=(WireTexts&& other) noexcept {
    if (this != &other) {
      clear();
      take_from(other);
    }
    return *this;
  }
  ~WireTexts() { clear(); }

  // The text kept for `format` and the message with `stamps`, or null.
  const std::string* get(WireFormat format, const MessageStamps& stamps) const noexcept {
    const Kept* kept = slot(format).load(std::memory_order_acquire);
    return kept && kept->stamps == stamps ? &kept->text : nullptr;
  }
  // Keeps `text` for `format` and `stamps` unless a text is kept for them already; returns the
  // kept one.
  const std::string& put(WireFormat format, const MessageStamps& stamps, std::string text) const;
  // Lets go of every text; for a message that is not shared with other threads.
  void clear() noexcept;

  bool operator==(const WireTexts&) const noexcept { return true; }

 private:
  struct Kept {
    std::atomic<uint32_t> holders;
    MessageStamps stamps;
    std::string text;
    Kept* replaced;  // the text this one replaced, held by it
  };
  static constexpr size_t kFormats = 2;
  static void release(Kept* kept) noexcept;

  std::atomic<Kept*>& slot(WireFormat format) const noexcept {
    return slots_[static_cast<size_t>(format)];
  }
  void share_from(const WireTexts& other) noexcept {
    for (size_t i = 0; i < kFormats; ++i) {
      Kept* kept = other.slots_[i].load(std::memory_order_acquire);
      if (kept) kept->holders.fetch_add(1, std::memory_order_relaxed);
      slots_[i].store(kept, std::memory_order_release);
    }
  }
  void take_from(WireTexts& other) noexcept {
    for (size_t i = 0; i < kFormats; ++i) {
      slots_[i].store(other.slots_[i].exchange(nullptr, std::memory_order_acq_rel),
                      std::memory_order_release);
    }
  }

  mutable std::array<std::atomic<Kept*>, kFormats> slots_{};
};

struct Message {
  // Free text, not an enumeration: a message read back keeps whatever role it had. The
  // builders write "user"; provider clients write "assistant".
  MessageField<std::string> role;
  MessageField<std::vector<ContentBlock>> content;
  MessageField<std::optional<std::string>> reasoning_content;  // absent in every built message
  WireTexts wire_texts{};  // given out only while the fields above are as they were written from

  bool operator==(const Message&) const = default;

  MessageStamps stamps() const noexcept {
    return {role.stamp(), content.stamp(), reasoning_content.stamp()};
  }
  // The text kept in `format` for the message as it is now, or null.
  const std::string* wire_text(WireFormat format) const noexcept {
    return wire_texts.get(format, stamps());
  }

  // Role "user" with one Text block.
  static Message user(std::string_view text);
  // Role "user" with one ToolResult block holding the text.
  static Message tool_result(std::string_view tool_use_id, std::string_view result,
                             bool is_error);
  // Role "user" with one ToolResult block whose parts are the text, then one image per
  // attachment in order.
  static Message tool_result_with_images(std::string_view tool_use_id, std::string_view result,
                                         std::span<const Attachment> images, bool is_error);
  // Role "user": one Image block per attachment in order, then the Text block (always
  // present, even when empty).
  static Message user_with_attachments(std::string_view text,
                                       std::span<const Attachment> attachments);
  // Deep copies of every message; the copy shares nothing with the original but the immutable
  // wire texts.
  static std::vector<Message> clone_slice(std::span<const Message> messages);

  // The Text blocks' texts joined in block order with no separator; "" when there is none.
  std::string text() const;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<Message>("Message", field("role", &Message::role),
                           field("content", &Message::content),
                           field("reasoning_content", &Message::reasoning_content)
                               .skip_if_absent()
                               .with_default());
  }
};

}  // namespace ovrin::code
