// The `defaultParser`, `agenticSearch` and `agenticParse` sections of the configuration: the
// default document parser with its optional OCR, and the defaults of the two agentic tools.
// Plain values with their JSON descriptions; thread-safe as values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/json/schema.hpp"

namespace ovrin::code {

// Read from the configuration, a present but empty `ocr` section turns OCR on.
struct DefaultParserOcrConfig {
  bool enabled = true;
  std::optional<std::string> model;
  std::optional<std::string> prompt;
  uint64_t max_images = 8;  // per document
  uint32_t dpi = 144;

  bool operator==(const DefaultParserOcrConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = DefaultParserOcrConfig;
    return record<C>("DefaultParserOcrConfig", field("enabled", &C::enabled).with_default(),
                     field("model", &C::model).with_default(),
                     field("prompt", &C::prompt).with_default(),
                     field("maxImages", &C::max_images).with_default(),
                     field("dpi", &C::dpi).with_default());
  }
};

inline constexpr uint64_t kBytesPerMebibyte = 1024 * 1024;

struct DefaultParserConfig {
  bool enabled = true;  // registered beside the plain-text parser
  uint64_t max_file_size_mb = 50;
  std::optional<DefaultParserOcrConfig> ocr;  // absent: no OCR

  // The size limit in bytes; saturates instead of wrapping for absurd settings.
  uint64_t max_file_size_bytes() const;

  bool operator==(const DefaultParserConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = DefaultParserConfig;
    return record<C>("DefaultParserConfig", field("enabled", &C::enabled).with_default(),
                     field("maxFileSizeMb", &C::max_file_size_mb).with_default(),
                     field("ocr", &C::ocr).with_default());
  }
};

// The mode and strategy texts are free here; the tools interpret them.
struct AgenticSearchConfig {
  bool enabled = true;
  std::string default_mode = "fast";
  uint64_t max_results = 10;
  uint64_t context_lines = 2;

  bool operator==(const AgenticSearchConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = AgenticSearchConfig;
    return record<C>("AgenticSearchConfig", field("enabled", &C::enabled).with_default(),
                     field("defaultMode", &C::default_mode).with_default(),
                     field("maxResults", &C::max_results).with_default(),
                     field("contextLines", &C::context_lines).with_default());
  }
};

struct AgenticParseConfig {
  bool enabled = true;
  std::string default_strategy = "auto";
  uint64_t max_chars = 8000;

  bool operator==(const AgenticParseConfig&) const = default;

  static constexpr auto json_record() {
    using namespace ovrin::json;
    using C = AgenticParseConfig;
    return record<C>("AgenticParseConfig", field("enabled", &C::enabled).with_default(),
                     field("defaultStrategy", &C::default_strategy).with_default(),
                     field("maxChars", &C::max_chars).with_default());
  }
};

}  // namespace ovrin::code
