// A scripted model for tests of whatever drives an LLM client: replies, failures, streams that
// end early or block until cancelled, answers chosen per request, and a record of what it was
// asked. Test-only; may be called from several runtime threads.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/llm/llm_client.hpp"
#include "platform/runtime/mpsc.hpp"

namespace ovrin::code::testing {

// One answer of the scripted model.
struct Step {
  enum class Kind {
    Reply,       // complete: the response; stream: the deltas, then Done
    Fail,        // either call fails with `error`
    FailSetup,   // complete_streaming fails; complete takes the next step
    NoDone,      // stream: the deltas, then the stream closes
    Block,       // stream: the deltas, then nothing until the receiver is dropped
  };
  Kind kind = Kind::Reply;
  LlmResponse response;
  std::vector<StreamEvent> deltas;
  std::string error;
};

inline LlmResponse text_reply(std::string text, uint64_t prompt_tokens = 10) {
  LlmResponse r;
  r.message.role = "assistant";
  r.message.content.push_back(TextBlock{std::move(text)});
  r.usage = {prompt_tokens, 5, prompt_tokens + 5, std::nullopt, std::nullopt};
  r.stop_reason = "end_turn";
  return r;
}

inline LlmResponse tool_reply(std::vector<ToolUseBlock> uses, uint64_t prompt_tokens = 10) {
  LlmResponse r;
  r.message.role = "assistant";
  for (ToolUseBlock& use : uses) r.message.content.push_back(std::move(use));
  r.usage = {prompt_tokens, 5, prompt_tokens + 5, std::nullopt, std::nullopt};
  r.stop_reason = "tool_use";
  return r;
}

inline ToolUseBlock use(std::string id, std::string name,
                        json::Value input = json::Value::object()) {
  return ToolUseBlock{std::move(id), std::move(name), std::move(input)};
}

inline Step reply(LlmResponse r) { return Step{Step::Kind::Reply, std::move(r), {}, {}}; }
inline Step fail(std::string error) { return Step{Step::Kind::Fail, {}, {}, std::move(error)}; }

// What the model was asked.
struct Request {
  std::vector<Message> messages;
  std::optional<std::string> system;
  std::vector<std::string> tools;
  bool streaming = false;
  std::optional<ToolChoice> tool_choice{};
};

class ScriptedLlm final : public LlmClient {
 public:
  explicit ScriptedLlm(std::vector<Step> steps = {}) : steps_(steps.begin(), steps.end()) {}

  // Answers `r` whenever the script has run out.
  void repeat(LlmResponse r) {
    std::lock_guard lock(mu_);
    fallback_ = std::move(r);
  }
  void push(Step step) {
    std::lock_guard lock(mu_);
    steps_.push_back(std::move(step));
  }
  // Answers by `fn` whenever the script has run out (before `repeat`); for runs whose requests
  // arrive in no fixed order, such as the steps of a parallel wave.
  using Responder = std::function<Step(const Request&)>;
  void respond(Responder fn) {
    std::lock_guard lock(mu_);
    responder_ = std::move(fn);
  }
  // Off: requests are not kept (a long run need not copy every conversation it sends).
  void record_requests(bool on) {
    std::lock_guard lock(mu_);
    recording_ = on;
  }
  std::vector<Request> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  rt::Task<Result<LlmResponse, GeneralError>> complete(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools,
      std::optional<ToolChoice> tool_choice = std::nullopt) const override {
    Step step = next(messages, system, tools, false, tool_choice);
    if (step.kind == Step::Kind::Fail) co_return unexpected(GeneralError(step.error));
    co_return step.response;
  }

  rt::Task<Result<rt::mpsc::Receiver<StreamEvent>, GeneralError>> complete_streaming(
      std::span<const Message> messages, std::optional<std::string> system,
      std::span<const ToolDefinition> tools, std::optional<ToolChoice> tool_choice = std::nullopt,
      std::optional<rt::CancellationToken> = std::nullopt) const override {
    Step step = next(messages, system, tools, true, tool_choice);
    if (step.kind == Step::Kind::Fail || step.kind == Step::Kind::FailSetup) {
      co_return unexpected(GeneralError(step.error));
    }
    auto [tx, rx] = rt::mpsc::channel<StreamEvent>(kStreamChannelCapacity);
    for (StreamEvent& item : step.deltas) (void)tx.try_send(std::move(item));
    if (step.kind == Step::Kind::Reply) {
      StreamEvent done = StreamDone{std::move(step.response)};
      (void)tx.try_send(std::move(done));
    }
    if (step.kind == Step::Kind::Block) {
      std::lock_guard lock(mu_);
      held_.push_back(std::move(tx));  // the stream stays open until the receiver goes
    }
    co_return std::move(rx);
  }

 private:
  Step next(std::span<const Message> messages, const std::optional<std::string>& system,
            std::span<const ToolDefinition> tools, bool streaming,
            std::optional<ToolChoice> tool_choice) const {
    std::lock_guard lock(mu_);
    std::optional<Request> req;
    if (recording_ || (steps_.empty() && responder_)) {
      req.emplace(
          Request{{messages.begin(), messages.end()}, system, {}, streaming, tool_choice});
      for (const ToolDefinition& t : tools) req->tools.push_back(t.name);
      if (recording_) requests_.push_back(*req);
    }
    if (!steps_.empty()) {
      Step step = std::move(steps_.front());
      steps_.pop_front();
      return step;
    }
    if (responder_) return responder_(*req);
    if (fallback_) return reply(*fallback_);
    return fail("script exhausted");
  }

  mutable std::mutex mu_;
  mutable std::deque<Step> steps_;
  mutable std::vector<Request> requests_;
  mutable std::vector<rt::mpsc::Sender<StreamEvent>> held_;
  std::optional<LlmResponse> fallback_;
  Responder responder_;
  bool recording_ = true;
};

// The text of the last user message of a request (the prompt a step's run appended).
inline std::string last_user_text(const Request& r) {
  for (auto it = r.messages.rbegin(); it != r.messages.rend(); ++it) {
    if (it->role == "user" && !it->text().empty()) return it->text();
  }
  return {};
}

}  // namespace ovrin::code::testing
