// Test helpers of the agent and session set-up tests: temporary directories, an agent
// configuration text, a scripted MCP manager and a tool that does nothing. Test-only.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/mcp/mcp_manager.hpp"
#include "core/tools/tool.hpp"
#include "platform/json/codec.hpp"
#include "platform/log/log.hpp"

namespace ovrin::code::setup_testing {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "ovrin-setup-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = fs::canonical(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const fs::path& path() const { return path_; }
  fs::path write(const std::string& name, const std::string& content) const {
    const fs::path p = path_ / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }

 private:
  fs::path path_;
};

// Runs `fn` on a thread of its own that belongs to no runtime, as a Python thread does.
inline void on_plain_thread(const std::function<void()>& fn) {
  std::thread t(fn);
  t.join();
}

// Two providers: openai (with a key; models gpt-4o and team/gpt-x) and anthropic (no key).
inline std::string providers_hcl() {
  return "providers {\n name = \"openai\"\n api_key = \"sk-test\"\n"
         " models { id = \"gpt-4o\" }\n models { id = \"team/gpt-x\" }\n}\n"
         "providers {\n name = \"anthropic\"\n models { id = \"claude-x\" }\n}\n";
}

// The providers with "openai/gpt-4o" as the default model, then `extra`.
inline std::string agent_hcl(const std::string& extra = "") {
  return "default_model = \"openai/gpt-4o\"\n" + providers_hcl() + extra;
}

// An agent whose one model "anthropic/claude-e2e" is served at `base_url` (the fake provider).
inline std::string fake_model_hcl(const std::string& base_url) {
  return "default_model = \"anthropic/claude-e2e\"\n"
         "providers {\n name = \"anthropic\"\n api_key = \"sk-e2e\"\n base_url = \"" +
         base_url + "\"\n models { id = \"claude-e2e\" }\n}\n";
}

inline std::string mcp_server_hcl(const std::string& name, bool enabled = true) {
  return "mcp_servers {\n name = \"" + name + "\"\n transport = \"stdio\"\n command = \"x\"\n" +
         (enabled ? "" : " enabled = false\n") + "}\n";
}

class NamedTool final : public Tool {
 public:
  explicit NamedTool(std::string name) : name_(std::move(name)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "test tool"; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value&,
                                                     const ToolContext&) const override {
    co_return ToolOutput::ok("");
  }

 private:
  std::string name_;
};

// What the tools of a FakeMcpManager were called with, "<tool> <args>" in order.
class McpCallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A wrapped tool of a FakeMcpManager: logs each call and answers "<tool> answered <args>".
class FakeMcpTool final : public Tool {
 public:
  FakeMcpTool(std::string name, std::shared_ptr<McpCallLog> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  std::string name() const override { return name_; }
  std::string description() const override { return "fake MCP tool"; }
  json::Value parameters() const override { return json::Value::object(); }
  rt::Task<Result<ToolOutput, GeneralError>> execute(const json::Value& args,
                                                     const ToolContext&) const override {
    const std::string call = name_ + " " + json::to_string(args);
    log_->add(call);
    co_return ToolOutput::ok(name_ + " answered " + json::to_string(args));
  }

 private:
  std::string name_;
  std::shared_ptr<McpCallLog> log_;
};

// Servers listed in `offered` connect and then list those tools; names in `failing` fail to
// connect with "unreachable: <name>". Every call is recorded in order.
class FakeMcpManager final : public McpManager {
 public:
  std::map<std::string, std::vector<std::string>> offered;
  std::set<std::string> failing;

  rt::Task<void> register_server(McpServerConfig config) override {
    std::lock_guard lock(mu_);
    calls_.push_back("register " + config.name);
    configs_[config.name] = std::move(config);
    co_return;
  }
  rt::Task<Result<void, GeneralError>> connect(std::string name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("connect " + name);
    if (failing.contains(name) || !configs_.contains(name))
      co_return unexpected(GeneralError("unreachable: " + name));
    connected_.insert(name);
    co_return Result<void, GeneralError>{};
  }
  rt::Task<void> disconnect_all() override {
    {
      std::lock_guard lock(mu_);
      calls_.push_back("disconnect_all");
      connected_.clear();
    }
    cv_.notify_all();
    co_return;
  }
  rt::Task<Result<void, GeneralError>> disconnect(std::string name) override {
    std::lock_guard lock(mu_);
    calls_.push_back("disconnect " + name);
    connected_.erase(name);
    co_return Result<void, GeneralError>{};
  }
  rt::Task<std::vector<McpTool>> get_server_tools(std::string name) const override {
    std::lock_guard lock(mu_);
    std::vector<McpTool> out;
    auto it = offered.find(name);
    if (connected_.contains(name) && it != offered.end())
      for (const std::string& tool : it->second) out.push_back(McpTool{tool, {}, {}});
    co_return out;
  }
  rt::Task<std::map<std::string, McpServerStatus>> get_status() const override {
    std::lock_guard lock(mu_);
    std::map<std::string, McpServerStatus> out;
    for (const auto& [name, c] : configs_) {
      auto it = offered.find(name);
      const bool up = connected_.contains(name);
      out[name] = McpServerStatus{name, up, c.enabled,
                                  up && it != offered.end() ? it->second.size() : 0,
                                  std::nullopt};
    }
    co_return out;
  }
  rt::Task<std::vector<McpServerConfig>> list_configs() const override {
    std::lock_guard lock(mu_);
    std::vector<McpServerConfig> out;
    for (const auto& [name, c] : configs_) out.push_back(c);
    co_return out;
  }
  rt::Task<McpServerTools> get_all_tools() const override {
    std::lock_guard lock(mu_);
    McpServerTools out;
    for (const std::string& server : connected_) {
      auto it = offered.find(server);
      if (it == offered.end()) continue;
      for (const std::string& tool : it->second) out.push_back({server, McpTool{tool, {}, {}}});
    }
    co_return out;
  }
  rt::Task<void> refresh_tools() override { co_return; }
  std::vector<ToolHandle> wrap_tools(const std::string& server,
                                     std::vector<McpTool> tools) override {
    std::vector<ToolHandle> out;
    for (const McpTool& t : tools)
      out.push_back(std::make_shared<FakeMcpTool>("mcp__" + server + "__" + t.name, tool_log_));
    return out;
  }
  // The calls of the wrapped tools.
  std::vector<std::string> tool_calls() const { return tool_log_->calls(); }

  // Adds a configuration without recording a call, as a caller filling the manager would.
  void add_config(const std::string& name) {
    std::lock_guard lock(mu_);
    configs_[name] = McpServerConfig{name, StdioTransportConfig{"x", {}}, true, {}, {}, 60};
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  std::set<std::string> config_names() const {
    std::lock_guard lock(mu_);
    std::set<std::string> out;
    for (const auto& [name, c] : configs_) out.insert(name);
    return out;
  }
  // Waits (at most `deadline`) until disconnect_all has been called.
  bool wait_disconnected(std::chrono::seconds deadline) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, deadline, [this] {
      for (const std::string& c : calls_)
        if (c == "disconnect_all") return true;
      return false;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, McpServerConfig> configs_;
  std::set<std::string> connected_;
  std::vector<std::string> calls_;
  std::shared_ptr<McpCallLog> tool_log_ = std::make_shared<McpCallLog>();
};

// The messages of the captured events of one level and target.
inline std::vector<std::string> messages_at(const log::CaptureSink& sink, log::Level level,
                                            std::string_view target) {
  std::vector<std::string> out;
  for (const log::Event& e : sink.events())
    if (e.level == level && e.target == target) out.push_back(e.message);
  return out;
}

// The JSON body of a request the fake model received.
inline json::Value body_of(const json::Value& request) {
  auto body = json::from_str<json::Value>(request["body"].as_string());
  if (!body) ADD_FAILURE() << "request body is not JSON";
  return body ? *body : json::Value();
}

}  // namespace ovrin::code::setup_testing
