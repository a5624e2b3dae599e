// What both provider wire formats share: the tool definitions handed to a model, the base-URL
// normalisation of configured endpoints, the reading of a model's tool-argument text and the
// temperature number of request bodies. Pure functions and plain values; safe from any thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"
#include "platform/json/value.hpp"

namespace ovrin::code {

// The provider wire formats a message or tool definition is written in.
enum class WireFormat : uint8_t { OpenAiChat, Anthropic };

// A tool definition's entry text per wire format, written the first time a request carries the
// definition. A copy starts without texts, so a copy changed afterwards never sends an old one;
// the definition itself is not changed once in a request.
class ToolEntryTexts {
 public:
  ToolEntryTexts() noexcept = default;
  ToolEntryTexts(const ToolEntryTexts&) noexcept {}
  ToolEntryTexts& operator=(const ToolEntryTexts&) noexcept {
    clear();
    return *this;
  }
  ~ToolEntryTexts() { clear(); }

  // The text kept for `format`, or the one `write()` returns, then kept. Two threads writing at
  // once both write it; the first text is kept (they are equal).
  template <class Write>
  const std::string& get_or_write(WireFormat format, Write&& write) const {
    std::atomic<const std::string*>& slot = slots_[static_cast<size_t>(format)];
    if (const std::string* kept = slot.load(std::memory_order_acquire)) return *kept;
    auto fresh = std::make_unique<const std::string>(std::forward<Write>(write)());
    const std::string* expected = nullptr;
    if (!slot.compare_exchange_strong(expected, fresh.get(), std::memory_order_acq_rel)) return *expected;
    return *fresh.release();
  }

  bool operator==(const ToolEntryTexts&) const noexcept { return true; }

 private:
  void clear() noexcept {
    for (auto& slot : slots_) delete slot.exchange(nullptr, std::memory_order_acq_rel);
  }
  mutable std::array<std::atomic<const std::string*>, 2> slots_{};
};

// What a model is told of one tool. Request bodies copy it unchanged, in the order given.
struct ToolDefinition {
  std::string name;
  std::string description;
  json::Value parameters;  // the JSON schema of the arguments, as it is
  ToolEntryTexts entry_texts{};  // not part of the value

  bool operator==(const ToolDefinition&) const = default;
  static constexpr auto json_record() {
    using namespace ovrin::json;
    return record<ToolDefinition>("ToolDefinition", field("name", &ToolDefinition::name),
                                  field("description", &ToolDefinition::description),
                                  field("parameters", &ToolDefinition::parameters));
  }
};

// Which of the defined tools a request lets the model call; a request without one leaves the
// choice to the model. None: the tools are defined (so tool blocks in the conversation are
// accepted) but none may be called. Sent only beside tool definitions, since providers refuse
// a choice that names no tools.
enum class ToolChoice { None };

// Cuts trailing "/", then every trailing "/v1" (repeatedly), then trailing "/" again, so a base
// URL given with or without its version reaches the same endpoint. May return "".
std::string normalize_llm_base_url(std::string_view url);

// The JSON value of a tool call's argument text. Blank text gives {}; any JSON value is taken
// as it is; other text logs a warning and gives {"__parse_error": "Malformed tool arguments:
// <error>. Raw input: <text>"}, which the turn loop recognises. Never fails.
json::Value parse_tool_arguments(std::string_view tool_name, std::string_view arguments);

// A 32-bit temperature as a body member: widened to 64 bits (0.7f is 0.699999988079071), null
// when not finite.
json::Value temperature_value(float temperature);

}  // namespace ovrin::code
