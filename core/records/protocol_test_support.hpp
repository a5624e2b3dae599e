// Test helpers of the protocol records: golden case files under $OVRIN_TEST_DATA/records, each
// a JSON array of reading cases, run through a table of readers by record name.
// Test-only; not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "core/records/settings_test_support.hpp"
#include "platform/json/codec.hpp"

namespace ovrin::code::protocol_testing {

// What reading one case gave: the record converted back to a Value, or the error's full text.
struct Outcome {
  bool ok = false;
  std::string error;
  json::Value written;
};

// Reads a case's "text" (JSON text, errors with their place) or its "input" (a Value).
using CaseReader = std::function<Outcome(const json::Value& c)>;

template <class T>
Outcome read_case(const json::Value& c) {
  auto r = c.contains("text") ? json::from_str<T>(c["text"].as_string())
                              : json::from_value<T>(c["input"]);
  if (!r) return {false, r.error().to_string(), {}};
  return {true, {}, json::to_value(*r)};
}

// Each case is {"record", "text" or "input", then "error" (the exact text) or "written" (the
// record read, converted to a Value), and an optional "note"}. Returns the number of cases run.
inline size_t run_cases(std::string_view file, const std::map<std::string, CaseReader>& readers) {
  auto cases = json::parse(testing::golden(file));
  EXPECT_TRUE(cases) << file << ": " << (cases ? "" : cases.error().to_string());
  if (!cases || !cases->is_array()) return 0;
  size_t n = 0;
  for (const auto& c : cases->as_array()) {
    const std::string label = json::to_string(c);
    auto reader = readers.find(c["record"].as_string());
    if (reader == readers.end()) {
      ADD_FAILURE() << "no reader for " << label;
      continue;
    }
    Outcome got = reader->second(c);
    ++n;
    if (const json::Value* error = c.get("error")) {
      EXPECT_FALSE(got.ok) << label << "\n read as " << json::to_string(got.written);
      EXPECT_EQ(got.error, error->as_string()) << label;
    } else {
      EXPECT_TRUE(got.ok) << label << "\n failed: " << got.error;
      EXPECT_EQ(json::to_string(got.written), json::to_string(c["written"])) << label;
    }
  }
  return n;
}

}  // namespace ovrin::code::protocol_testing
