// Test doubles for the tool framework's tests: a scripted tool that answers with a fixed outcome
// and records what it was called with, and a temporary workspace. Test-only; the scripted tool
// may be called from several threads.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/tools/schema.hpp"
#include "core/tools/tool.hpp"
#include "platform/fs/test_tree.hpp"

namespace ovrin::code::testing {

class ScriptedTool final : public Tool {
 public:
  explicit ScriptedTool(std::string name,
                        Result<ToolOutput, GeneralError> answer = ToolOutput::ok("ran"),
                        std::string description = "scripted")
      : name_(std::move(name)), description_(std::move(description)), answer_(std::move(answer)) {}

  std::string name() const override { return name_; }
  std::string description() const override { return description_; }
  json::Value parameters() const override {
    return tool_schema({{"path", schema_property("string", "Optional. Where.")}}, {},
                       {json::Value::object()});
  }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                     const ToolContext& ctx) const override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back(args);
      contexts_.push_back(ctx);
    }
    co_return answer_;
  }

  std::vector<json::Value> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::vector<ToolContext> contexts() const {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  size_t call_count() const { return calls().size(); }

 private:
  std::string name_;
  std::string description_;
  Result<ToolOutput, GeneralError> answer_;
  mutable std::mutex mu_;
  mutable std::vector<json::Value> calls_;
  mutable std::vector<ToolContext> contexts_;
};

inline std::shared_ptr<ScriptedTool> scripted(std::string name) {
  return std::make_shared<ScriptedTool>(std::move(name));
}
inline std::shared_ptr<ScriptedTool> scripted(std::string name,
                                              Result<ToolOutput, GeneralError> answer) {
  return std::make_shared<ScriptedTool>(std::move(name), std::move(answer));
}

// A workspace directory "ws" inside a temporary tree, with room for things beside it.
struct Workspace {
  ovrin::fs::testing::TempTree tree;
  std::filesystem::path ws = tree / "ws";
  Workspace() { tree.dir("ws"); }
  std::string str() const { return ws.string(); }
  std::filesystem::path canonical() const { return std::filesystem::canonical(ws); }
};

}  // namespace ovrin::code::testing
