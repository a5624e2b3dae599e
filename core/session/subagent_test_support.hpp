// Helpers of the sub-agent tests: streamed replies in the Anthropic event form for the fake
// provider (answers, tool calls, replies that hang or reset part-way), readers of its recorded
// requests, a hook executor that holds sub-agents before their model calls, the process groups
// of bash commands read from /proc, and a fixture of an agent on the fake provider. Test-only.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/hooks/hook_event.hpp"
#include "core/session/agent.hpp"
#include "core/session/setup_test_support.hpp"
#include "platform/json/codec.hpp"
#include "platform/runtime/cancel.hpp"
#include "platform/runtime/test_support.hpp"
#include "platform/runtime/time.hpp"
#include "tests/fixtures/fake_provider.hpp"

namespace ovrin::code::subagent_testing {

using setup_testing::body_of;

using json::Value;

inline std::string event_text(const Value& data) {
  return "event: " + data["type"].as_string() + "\ndata: " + json::to_string(data) + "\n\n";
}

// A streamed answer of `text` in one delta.
inline Value answer(const std::string& text) {
  return Value::object(
      {{"generate", Value::object({{"format", "anthropic"}, {"deltas", 1}, {"text", text}})}});
}

// A streamed answer whose body stops after its first text delta "partial" and stays open.
inline Value hanging_answer() {
  Value reply = answer("partial");
  reply.insert("hang_after_chunks", 3);
  return reply;
}

// A streamed answer whose connection is reset after `chunks` events (0: right after the head).
inline Value reset_answer(int chunks) {
  Value reply = answer("partial");
  reply.insert("reset_after_chunks", chunks);
  return reply;
}

// One streamed call of `tool` with `args`.
inline Value calls(const std::string& tool, const Value& args) {
  const Value usage = Value::object({{"input_tokens", 3}, {"output_tokens", 1}});
  std::vector<Value> events = {
      Value::object({{"type", "message_start"},
                     {"message", Value::object({{"id", "m"}, {"type", "message"},
                                                {"role", "assistant"}, {"model", "fake"},
                                                {"content", Value::array()},
                                                {"stop_reason", nullptr}, {"usage", usage}})}}),
      Value::object({{"type", "content_block_start"}, {"index", 0},
                     {"content_block", Value::object({{"type", "tool_use"}, {"id", "call_1"},
                                                      {"name", tool},
                                                      {"input", Value::object()}})}}),
      Value::object({{"type", "content_block_delta"}, {"index", 0},
                     {"delta", Value::object({{"type", "input_json_delta"},
                                              {"partial_json", json::to_string(args)}})}}),
      Value::object({{"type", "content_block_stop"}, {"index", 0}}),
      Value::object({{"type", "message_delta"},
                     {"delta", Value::object({{"stop_reason", "tool_use"}})},
                     {"usage", Value::object({{"output_tokens", 2}})}}),
      Value::object({{"type", "message_stop"}})};
  std::vector<Value> chunks;
  for (const Value& e : events) chunks.emplace_back(event_text(e));
  return Value::object({{"chunks", Value(std::move(chunks))}});
}

inline Value bash_call(const std::string& command) {
  return calls("bash", Value::object({{"command", command}}));
}

// A rule of the fake provider: requests whose last user text holds `match` get `reply`, `times`
// times (0: every time).
inline Value rule(const std::string& match, Value reply, int times = 0) {
  Value r = Value::object({{"match", match}, {"in", "user"}, {"reply", std::move(reply)}});
  if (times > 0) r.insert("times", times);
  return r;
}

inline std::vector<std::string> offered_tools(const Value& request) {
  std::vector<std::string> out;
  const Value body = body_of(request);
  for (const Value& t : body["tools"].as_array()) out.push_back(t["name"].as_string());
  return out;
}

// The text of the last tool result the request carries.
inline std::string last_tool_result(const Value& request) {
  std::string out;
  const Value body = body_of(request);
  for (const Value& m : body["messages"].as_array()) {
    if (!m["content"].is_array()) continue;
    for (const Value& block : m["content"].as_array()) {
      if (block["type"].as_string() != "tool_result") continue;
      out = block["content"].is_string() ? block["content"].as_string()
                                         : json::to_string(block["content"]);
    }
  }
  return out;
}

// The last user message with text, as the fake provider's rules read it.
inline std::string last_user_text(const Value& request) {
  std::string out;
  const Value body = body_of(request);
  for (const Value& m : body["messages"].as_array()) {
    if (m["role"].as_string() != "user") continue;
    std::string text;
    if (m["content"].is_string()) {
      text = m["content"].as_string();
    } else if (m["content"].is_array()) {
      for (const Value& block : m["content"].as_array())
        if (block["text"].is_string()) text += block["text"].as_string();
    }
    if (!text.empty()) out = std::move(text);
  }
  return out;
}

// Holds the model calls of sub-agent sessions (ids starting with `prefix`) before they are
// made, one per session, until released; the others pass.
class HoldModelCalls final : public HookExecutor {
 public:
  explicit HoldModelCalls(std::string prefix, std::size_t sessions = 1)
      : entered(sessions), prefix_(std::move(prefix)) {}

  mutable rt::testing::Gate entered;
  rt::CancellationToken release;
  mutable std::atomic<int> returned{0};

  rt::Task<HookResult> fire(const HookEvent& event) const override {
    if (event.event_type() == HookEventType::GenerateStart &&
        event.session_id().starts_with(prefix_) &&
        first_of(std::string(event.session_id()))) {
      entered.arrive();
      co_await release.cancelled();
      ++returned;
    }
    co_return HookResult::continue_();
  }
  std::string debug_text() const override { return "HoldModelCalls"; }

 private:
  bool first_of(const std::string& session) const {
    std::lock_guard lock(mu_);
    return held_.insert(session).second;
  }

  std::string prefix_;
  mutable std::mutex mu_;
  mutable std::set<std::string> held_;
};

// The state letter and process group of /proc/<pid>/stat; false when the process is gone.
inline bool read_stat(const std::string& pid, char* state, int* pgrp) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string line;
  if (!std::getline(in, line) || line.rfind(')') == std::string::npos) return false;
  // pid (comm) state ppid pgrp ...; comm may hold spaces, so read after its closing paren.
  std::istringstream rest(line.substr(line.rfind(')') + 1));
  int ppid = 0;
  return static_cast<bool>(rest >> *state >> ppid >> *pgrp);
}

// The process group of a live process; 0 when it is gone.
inline int process_group(int pid) {
  char state = 0;
  int pgrp = 0;
  return read_stat(std::to_string(pid), &state, &pgrp) ? pgrp : 0;
}

// Whether any process of the group is alive (zombies waiting to be reaped count as ended).
inline bool group_alive(int pgrp) {
  DIR* dir = ::opendir("/proc");
  if (dir == nullptr) return true;
  bool alive = false;
  while (dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    char state = 0;
    int group = 0;
    if (read_stat(name, &state, &group) && group == pgrp && state != 'Z' && state != 'X') {
      alive = true;
      break;
    }
  }
  ::closedir(dir);
  return alive;
}

// The pid a command wrote to `file`, once it has.
inline int written_pid(const std::string& file) {
  int pid = 0;
  if (!rt::testing::eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid) && pid > 0;
      }))
    return 0;
  return pid;
}

// Runs `task`, giving up at `deadline`: nothing when it did not end by then.
template <class T>
std::optional<T> run_within(std::chrono::milliseconds deadline, rt::Task<T> task) {
  auto r = rt::block_on(rt::timeout(deadline, std::move(task)));
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

// An agent whose one model is served by a fake provider of its own; sessions open in `ws_`.
class ProviderAgentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_.emplace(ovrin::testing::FakeProvider::start());
    auto agent = Agent::create_blocking(setup_testing::fake_model_hcl(fake_->base_url()));
    ASSERT_TRUE(agent) << agent.error().to_string();
    agent_ = *agent;
  }

  // Opened from a thread outside the runtime, as a host program's is.
  SessionHandle open(SessionOptions options = {}) {
    std::optional<Result<SessionHandle, CodeError>> s;
    setup_testing::on_plain_thread(
        [&] { s.emplace(agent_->session(ws_, std::move(options))); });
    EXPECT_TRUE(*s);
    return *s ? **s : nullptr;
  }

  std::optional<ovrin::testing::FakeProvider> fake_;
  AgentHandle agent_;
  std::string ws_;
};

}  // namespace ovrin::code::subagent_testing
