// Fuzz target for the JSON reader and the record codec: any input is read as a free value and as
// a small record holding tagged and untagged enumerations; whatever reads must write out and read
// back to the same thing, in both layouts and through a free value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/json/codec.hpp"

namespace {

using namespace ovrin::json;

enum class Mode { Fast, Slow };
constexpr auto json_enum(Mode) { return choice<Mode>("fast", "slow"); }

struct Text {
  std::string text;
  static constexpr auto json_record() { return record<Text>("Text", field("text", &Text::text)); }
};
struct Tool {
  std::string id;
  Value input;
  std::optional<bool> is_error;
  double score = 0;
  static constexpr auto json_record() {
    return record<Tool>("Tool", field("id", &Tool::id), field("input", &Tool::input),
                        field("is_error", &Tool::is_error).skip_if_absent().with_default(),
                        field("score", &Tool::score).with_default());
  }
};
struct Empty {
  static constexpr auto json_record() { return record<Empty>("Empty"); }
};
struct Block : std::variant<Text, Tool, Empty> {
  using variant::variant;
  static constexpr auto json_enum() {
    return internally_tagged<Block>("Block", "type", alt<Text>("text"), alt<Tool>("tool"),
                                    alt<Empty>("empty"));
  }
};
struct Body : std::variant<std::string, std::vector<Block>> {
  using variant::variant;
  static constexpr auto json_enum() {
    return untagged<Body>("Body", alt<std::string>(), alt<std::vector<Block>>());
  }
};
struct Doc {
  std::string name;
  std::optional<uint32_t> count;
  std::vector<Block> blocks;
  std::optional<Body> body;
  std::map<Mode, int64_t> modes;
  double ratio = 0;
  static constexpr auto json_record() {
    return record<Doc>(
        "Doc", field("name", &Doc::name).alias("title"), field("count", &Doc::count),
        field("blocks", &Doc::blocks).with_default(), field("body", &Doc::body).with_default(),
        field("modes", &Doc::modes).with_default(), field("ratio", &Doc::ratio).with_default());
  }
};

void check(bool ok) {
  if (!ok) std::abort();
}

void value_round_trip(std::string_view text) {
  auto v = parse(text);
  if (!v) {
    check(!v.error().to_string().empty());
    return;
  }
  for (const std::string& out : {to_string(*v), to_pretty(*v)}) {
    auto again = parse(out);
    check(again.has_value() && *again == *v);
  }
}

void record_round_trip(std::string_view text) {
  auto d = from_str<Doc>(text);
  // The value reader need not agree: a parsed value has already merged repeated keys.
  if (auto tree = parse(text)) {
    auto dv = from_value<Doc>(*tree);
    check(dv.has_value() || !dv.error().message.empty());
  }
  if (!d) {
    check(!d.error().to_string().empty());
    return;
  }
  std::string out = to_string(*d);
  for (const std::string& form : {out, to_pretty(*d), to_string(to_value(*d))}) {
    auto again = from_str<Doc>(form);
    check(again.has_value() && to_string(*again) == out);
  }
  auto via_value = from_value<Doc>(to_value(*d));
  check(via_value.has_value() && to_string(*via_value) == out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  value_round_trip(text);
  record_round_trip(text);
  return 0;
}
