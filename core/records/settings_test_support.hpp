// Test helpers of the records' tests: the text of a reading error, JSON inputs and golden files
// under $OVRIN_TEST_DATA/records. Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "platform/json/codec.hpp"

namespace ovrin::code::testing {

// A text that must fail to read, and the exact error it gives.
struct ErrorCase {
  std::string text;
  std::string error;
};

// The full error text (with its place) of reading `text` as T; "" when it reads.
template <class T>
std::string read_error(std::string_view text) {
  auto r = ovrin::json::from_str<T>(text);
  if (r) return "";
  return r.error().to_string();
}

template <class T>
std::string value_error(const ovrin::json::Value& v) {
  auto r = ovrin::json::from_value<T>(v);
  if (r) return "";
  return r.error().to_string();
}

// A value parsed from JSON text, for building inputs.
inline ovrin::json::Value parse(std::string_view text) {
  auto r = ovrin::json::from_str<ovrin::json::Value>(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().to_string());
  return r ? *r : ovrin::json::Value();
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

}  // namespace ovrin::code::testing
