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

#include "core/records/message.hpp"
#include "core/records/wire_common.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code::wire_testing {

// The full error text (with its place) of reading `text` as T; "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::from_str<T>(text);
  return r ? std::string() : r.error().to_string();
}

template <class T>
std::string value_error(const json::Value& v) {
  auto r = json::from_value<T>(v);
  return r ? std::string() : r.error().to_string();
}

inline json::Value parse(std::string_view text) {
  auto r = json::from_str<json::Value>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : json::Value();
}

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

// The content of tests/data/records/<name>, without one final line feed.
inline std::string golden(std::string_view name) {
  const char* root = std::getenv("OVRIN_TEST_DATA");
  EXPECT_NE(root, nullptr) << "OVRIN_TEST_DATA is not set";
  if (!root) return "";
  std::ifstream in(std::string(root) + "/records/" + std::string(name), std::ios::binary);
  EXPECT_TRUE(in.good()) << name;
  std::stringstream ss;
  ss << in.rdbuf();
  std::string s = ss.str();
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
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
