// Test-only fixture for the file tools: a fresh workspace directory (with a sibling outside it)
// per test, small file helpers, and a way to run a tool call to its end from the test thread.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"
#include "platform/json/reader.hpp"
#include "platform/runtime/test_support.hpp"

namespace ovrin::code::testing {

// Arguments from JSON text; a broken literal fails the test.
inline json::Value json_args(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

class FileToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    root_ = std::filesystem::temp_directory_path() /
            ("ovrin-files-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "ws");
    std::filesystem::create_directories(root_ / "outside");
    ctx_ = ToolContext::create((root_ / "ws").string());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path ws() const { return ctx_.workspace; }
  std::filesystem::path outside() const { return std::filesystem::canonical(root_ / "outside"); }

  // Writes `bytes` to `rel` below the workspace, creating directories.
  std::filesystem::path put(std::string_view rel, std::string_view bytes) const {
    std::filesystem::path p = ws() / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return p;
  }

  static std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  // Runs one call to its end; a tool that completes with an error fails the test.
  ToolOutput call_with(const Tool& tool, const json::Value& a) const {
    auto r = rt::testing::run(tool.execute(a, ctx_));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().long_form());
    return r ? std::move(*r) : ToolOutput{};
  }
  ToolOutput call(const Tool& tool, std::string_view text) const {
    json::Value a = json_args(text);
    return call_with(tool, a);
  }

  std::filesystem::path root_;
  ToolContext ctx_;
};

}  // namespace ovrin::code::testing
