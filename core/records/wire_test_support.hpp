// Test helpers of the provider wire records: reading errors as text, JSON inputs, golden files
// under $OVRIN_TEST_DATA/records, and Server-Sent-Events transcripts split into cases.
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/llm_response.hpp"
#include "core/records/message.hpp"
#include "core/records/settings_test_support.hpp"
#include "core/records/wire_common.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code::wire_testing {

using testing::golden;
using testing::parse;
using testing::read_error;
using testing::value_error;

inline std::vector<Message> conversation(std::string_view text) {
  auto r = json::from_str<std::vector<Message>>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : std::vector<Message>();
}

// The two tools of the golden conversation.
inline std::vector<ToolDefinition> sample_tools() {
  return {
      {"read", "Read a file of the workspace.",
       parse(R"({"type":"object","properties":{"path":{"type":"string"},)"
             R"("limit":{"type":"integer"}},"required":["path"]})")},
      {"bash", "Run a shell command.",
       parse(R"({"type":"object","properties":{"command":{"type":"string"}},)"
             R"("required":["command"]})")},
  };
}

// A reply as the records it carries.
inline json::Value llm_response_value(const LlmResponse& r) {
  json::Value v = json::Value::object({{"message", json::to_value(r.message)},
                                       {"usage", json::to_value(r.usage)},
                                       {"stop_reason", json::to_value(r.stop_reason)}});
  if (r.meta) v.insert("meta", json::to_value(*r.meta));
  return v;
}

// One data line of a transcript and what reading it must give: the record written back as
// compact text, or "error: " and the reading error's full text.
struct StreamCase {
  int line = 0;
  std::string payload;
  std::string expected;
};

// A transcript: "data: <payload>" lines, each followed by one "=> <expected>" line; other
// lines ("event: ...", blank lines, "# ..." notes) are passed over, as a client would.
inline std::vector<StreamCase> stream_cases(std::string_view name) {
  std::vector<StreamCase> out;
  std::istringstream in(golden(name));
  std::string line;
  int number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (line.starts_with("data: ")) {
      out.push_back({number, line.substr(6), ""});
    } else if (line.starts_with("=> ")) {
      EXPECT_FALSE(out.empty() || !out.back().expected.empty()) << name << ":" << number;
      if (!out.empty()) out.back().expected = line.substr(3);
    }
  }
  return out;
}

// How a transcript case reads as T.
template <class T>
std::string stream_outcome(std::string_view payload) {
  auto r = T::from_json_str(payload);
  return r ? json::to_string(*r) : "error: " + r.error().to_string();
}

}  // namespace ovrin::code::wire_testing
